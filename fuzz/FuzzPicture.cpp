// Picture files as bytes: decode, import into the buffer, sharpen once.
#include "filters/FastBlur.h"
#include "image/Cimage.h"
#include "platform/Picture.h"

#include <QtGlobal>

#include <cstddef>
#include <cstdint>

namespace {
void Quiet(QtMsgType, const QMessageLogContext&, const QString&) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = [] {
        qInstallMessageHandler(&Quiet);
        // Keep each run small: the limit itself is tested elsewhere. One
        // thread: under coverage instrumentation every extra core only adds
        // hand-out cost, and the threads are tested elsewhere.
        platform::SetMaxPicturePixels(std::int64_t(4) << 20);
        filters::SetThreadCount(1);
        return true;
    }();
    (void)ready;
    const platform::LoadResult loaded =
        platform::DecodePicture(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (loaded.picture) {
        Cimage image;
        if (image.LoadPictureFromStdPicture(loaded.picture))
            image.UnsharpMask(2.0f, 80, 1);
    }
    return 0;
}

// Picture files as bytes: decode, import into the buffer, sharpen once.
#include "codecs/Jpeg.h"
#include "files/Deep.h"
#include "filters/FastBlur.h"
#include "image/Cimage.h"
#include "platform/Picture.h"

#include <QBuffer>
#include <QImageReader>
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
        files::SetMaxPicturePixels(std::int64_t(4) << 20);
        filters::SetThreadCount(1);
        return true;
    }();
    (void)ready;
    QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const platform::LoadResult loaded = platform::DecodePicture(bytes);
    if (loaded.picture) {
        Cimage image;
        if (image.LoadPictureFromStdPicture(loaded.picture))
            image.UnsharpMask(2.0f, 80, 1);
    }
    // The command's reading at depth (TIFF, 16-bit PNG and anymaps).
    {
        files::DeepPicture deep;
        files::Failure failure;
        if (files::ReadDeep(bytes, deep, failure) && !failure)
            files::Orient(deep, 6);
    }
    // A JPEG's restarts and strips at any size (the load above takes them
    // only from a megapixel on, and only with threads to share them).
    if (size > 2 && data[0] == 0xFF && data[1] == 0xD8) {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        const QSize header = QImageReader(&buffer, "jpeg").size();
        if (header.isValid() && std::int64_t(header.width()) * header.height() <= (std::int64_t(4) << 20)) {
            filters::SetThreadCount(2);
            files::ReadJpegInStrips(bytes, header);
            filters::SetThreadCount(1);
        }
    }
    return 0;
}

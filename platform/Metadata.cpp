#include "platform/Metadata.h"

#include "platform/FileNames.h"

#include <exiv2/exiv2.hpp>

#include <mutex>

namespace platform {

namespace {

std::mutex xmpToolkit;

void LockXmp(void* mutex, bool lock)
{
    if (lock)
        static_cast<std::mutex*>(mutex)->lock();
    else
        static_cast<std::mutex*>(mutex)->unlock();
}

// exiv2 prints its warnings itself; what matters reaches the caller as a
// reason instead. Its XMP toolkit is set up once, with a lock, for
// pictures read and written on several threads at once.
void Quiet()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize(LockXmp, &xmpToolkit);
    });
}

}  // namespace

struct Metadata::Source {
    std::unique_ptr<Exiv2::Image> image;
};

namespace {

// exiv2 0.27 hands images out as std::auto_ptr; taken over at once.
std::unique_ptr<Exiv2::Image> Open(const std::string& path)
{
    return std::unique_ptr<Exiv2::Image>(Exiv2::ImageFactory::open(path).release());
}

}  // namespace

Metadata::Metadata() = default;
Metadata::~Metadata() = default;
Metadata::Metadata(Metadata&&) noexcept = default;
Metadata& Metadata::operator=(Metadata&&) noexcept = default;

bool FormatHoldsMetadata(const QByteArray& format)
{
    return format == "jpeg" || format == "png" || format == "tiff" || format == "webp";
}

Metadata Metadata::From(const QString& path)
{
    Quiet();
    Metadata metadata;
    try {
        auto source = std::make_unique<Source>();
        source->image = Open(EncodeFileName(path).toStdString());
        if (!source->image)
            return metadata;
        source->image->readMetadata();
        const bool any = !source->image->exifData().empty() || !source->image->xmpData().empty() ||
                         !source->image->iptcData().empty() || source->image->iccProfileDefined() ||
                         !source->image->comment().empty();
        if (any)
            metadata.image_ = std::move(source);
    } catch (const std::exception&) {
        // A type exiv2 does not know, or damaged metadata: nothing to carry.
    }
    return metadata;
}

bool Metadata::WriteInto(const QByteArray& path, QString* why) const
{
    if (!image_)
        return true;
    Quiet();
    try {
        const std::unique_ptr<Exiv2::Image> target = Open(path.toStdString());
        if (!target)
            return true;
        target->readMetadata();
        Exiv2::Image& source = *image_->image;  // exiv2's getters are not const
        target->setMetadata(source);
        if (source.iccProfileDefined()) {
            // Given over, not copied, by exiv2: a copy of our own goes.
            const Exiv2::DataBuf* icc = source.iccProfile();
            Exiv2::DataBuf profile(icc->pData_, icc->size_);
            target->setIccProfile(profile, false);
        }
        target->writeMetadata();
        return true;
    } catch (const std::exception& e) {
        if (why)
            *why = QStringLiteral("cannot copy the metadata (%1)").arg(QString::fromLocal8Bit(e.what()));
        return false;
    }
}

}  // namespace platform

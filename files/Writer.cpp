#include "files/Writer.h"

#include "files/AtomicFile.h"
#include "files/DescriptorWriter.h"
#include "files/Proof.h"

#include "codecs/Convert.h"
#include "codecs/FileStructure.h"
#include "files/Formats.h"
#include "files/MessageCapture.h"

#include <QImageWriter>
#include <QIODevice>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

namespace files {

namespace {

constexpr int kDotsPerMeter = 3780;  // 96 dots per inch

using Kind = Failure::Kind;

Failure WriteFailure(Kind kind, QString detail = {}) { return Failure::Writing(kind, std::move(detail)); }

Failure SystemFailure(int error) { return Failure::SystemError(Failure::Step::Write, error); }

Failure NoMemoryToEncode() { return WriteFailure(Kind::NoMemory); }

// The image in the form its writer takes without converting it itself: a
// conversion inside the writer that runs out of memory hands it a null
// image, which it writes as an empty picture.
QImage WriterInput(const QImage& image, const QByteArray& format)
{
    // Where the encoder converts a row at a time as it writes.
    const Codec* codec = FormatOrOther(format).codec;
    if (codec && codec->takesAsItIs && codec->takesAsItIs(image)) {
        // A view of its own over the same pixels, so that setting its
        // resolution copies nothing. The writer only reads them.
        QImage view(const_cast<uchar*>(image.constBits()), image.width(), image.height(), image.bytesPerLine(),
                    image.format());
        view.setDotsPerMeterX(kDotsPerMeter);
        view.setDotsPerMeterY(kDotsPerMeter);
        return view;
    }
    const bool alpha = image.hasAlphaChannel();
    QImage input = ConvertImage(image, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // One resolution wherever the file is written from (a new image's
    // default follows the screen, where there is one): 96 dots per inch.
    input.setDotsPerMeterX(kDotsPerMeter);
    input.setDotsPerMeterY(kDotsPerMeter);
    return input;
}

// Encodes into a descriptor, every write checked.
Failure Encode(const QImage& input, int fd, DescriptorWriter::Target target, const QByteArray& format,
              EncodeSettings settings, const MessageCapture& messages, std::int64_t* length = nullptr)
{
    DescriptorWriter device(fd, target);
    QImageWriter writer(&device, format);
    const Codec* codec = FormatOrOther(format).codec;
    if (settings.quality <= 0 && codec && codec->quality)
        settings.quality = codec->quality(input);
    if (settings.quality > 0)
        writer.setQuality(settings.quality);
    // What our own encoders met; a write's own error comes first.
    Failure failure;
    bool written = true;
    if (codec && codec->writes && codec->writes(input, settings)) {
        failure = codec->write(input, settings, device);
    } else {
        const QImage given = codec && codec->forQtWriter ? codec->forQtWriter(input) : input;
        if (given.isNull())
            return NoMemoryToEncode();
        written = writer.write(given);
    }
    if (const int error = device.Flush())
        return SystemFailure(error);
    if (length)
        *length = device.Extent();
    if (failure)
        return failure;
    if (!written)
        return WriteFailure(Kind::Encoder, messages.With(writer.errorString()));
    return {};
}

// Writes the encoder's file into a new file beside the target and proves
// it whole (the metadata carried in first) before it takes the target's place.
using EncodeInto = std::function<Failure(int fd, std::int64_t* length)>;
using ProveWhole = std::function<bool(int fd, std::int64_t length, QString* why)>;

Failure SaveWith(const QString& path, const QByteArray& format, const Metadata* metadata, QStringList* notices,
                 const MessageCapture& messages, const EncodeInto& encode, const ProveWhole& proves)
{
    AtomicFile file;
    if (Failure opened = file.Open(path))
        return opened;
    const int fd = file.Descriptor();

    std::int64_t length = 0;
    if (Failure encoded = encode(fd, &length))
        return encoded;
    QStringList left;  // the metadata left out
    if (metadata && FormatOrOther(format).metadata) {
        left = metadata->Notices();
        if (!metadata->Empty()) {
            // The metadata library rewrites the file in memory; what it
            // gives back is written here, every write checked.
            QByteArray bytes;
            int error = 0;
            if (!ReadWhole(fd, length, bytes, &error))
                return SystemFailure(error);
            QString why;
            if (!metadata->WriteInto(bytes, &left, &why))
                return WriteFailure(Kind::Metadata, why);
            if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
                return SystemFailure(errno);
            DescriptorWriter device(fd, DescriptorWriter::Target::File);
            device.write(bytes);
            if (const int written = device.Flush())
                return SystemFailure(written);
            length = bytes.size();
        }
    }
    if (QString why; !proves(fd, length, &why))
        return WriteFailure(Kind::Encoder, messages.With(why));
    if (Failure committed = file.Commit())
        return committed;
    if (notices)
        *notices = left;
    return {};
}

// An 8-bit picture for our own TIFF and PGM writers; PGM takes a grey one only.
Failure AsDeep(const QImage& image, const QByteArray& format, DeepPicture& picture)
{
    picture = FromImage(image);
    if (picture.samples.empty())
        return NoMemoryToEncode();
    if (const Format& f = FormatOrOther(format); f.greyOnly && !ReduceToGrey(picture))
        return WriteFailure(Kind::Encoder, QStringLiteral("a %1 holds grey pictures only; this one has colour").arg(QLatin1String(f.label)));
    return {};
}

// A deep picture: encoded at its depth, proved whole by reading it back.
Failure SaveDeep(const DeepPicture& picture, const QString& path, const QByteArray& format, const Metadata* metadata,
                 QStringList* notices, const MessageCapture& messages)
{
    return SaveWith(
        path, format, metadata, notices, messages,
        [&](int fd, std::int64_t* length) {
            DescriptorWriter device(fd, DescriptorWriter::Target::File);
            const Failure encoded = EncodeDeep(picture, format, device);
            if (const int error = device.Flush())
                return SystemFailure(error);
            *length = device.Extent();
            return encoded;
        },
        [&](int fd, std::int64_t length, QString* why) {
            struct stat st {};
            if (fstat(fd, &st) != 0 || std::int64_t(st.st_size) != length) {
                *why = QStringLiteral("the file does not hold the %1 bytes written").arg(length);
                return false;
            }
            // Read through the descriptor no further than the proof needs:
            // a PPM's header, a PNG's chunks, a TIFF whole.
            if (!DeepReadsBack(FileSource(fd, length), format, picture)) {
                *why = QStringLiteral("the encoder did not write a complete picture");
                return false;
            }
            return true;
        });
}

Failure Save(const QImage& image, const QString& path, const QByteArray& format, const EncodeSettings& settings,
             const Metadata* metadata, QStringList* notices)
{
    if (image.isNull())
        return WriteFailure(Kind::NoPicture);
    const MessageCapture messages;
    if (FormatOrOther(format).ownWriter) {
        // Our own writers, at the picture's 8 bits.
        DeepPicture picture;
        if (Failure failed = AsDeep(image, format, picture))
            return failed;
        return SaveDeep(picture, path, format, metadata, notices, messages);
    }
    const QImage input = WriterInput(image, format);
    if (input.isNull())
        return NoMemoryToEncode();
    return SaveWith(
        path, format, metadata, notices, messages,
        [&](int fd, std::int64_t* length) {
            return Encode(input, fd, DescriptorWriter::Target::File, format, settings, messages, length);
        },
        [&](int fd, std::int64_t length, QString* why) { return ProvesWhole(fd, format, image.size(), length, why); });
}

}  // namespace

Failure WritePicture(const QImage& image, int fd, const QByteArray& format, int quality)
{
    EncodeSettings settings;
    settings.quality = quality;
    return WritePicture(image, fd, format, settings);
}

Failure WritePicture(const QImage& image, int fd, const QByteArray& format, const EncodeSettings& settings)
{
    try {
        if (image.isNull())
            return WriteFailure(Kind::NoPicture);
        if (FormatOrOther(format).ownWriter) {
            DeepPicture picture;
            if (Failure failed = AsDeep(image, format, picture))
                return failed;
            return WriteDeepPicture(picture, fd, format);
        }
        const MessageCapture messages;
        const QImage input = WriterInput(image, format);
        if (input.isNull())
            return NoMemoryToEncode();
        return Encode(input, fd, DescriptorWriter::Target::Stream, format, settings, messages);
    } catch (const std::bad_alloc&) {
        return NoMemoryToEncode();
    }
}

Failure SaveDeepPicture(const DeepPicture& picture, const QString& path, const QByteArray& format,
                        const Metadata* metadata, QStringList* notices)
{
    try {
        if (picture.samples.empty())
            return WriteFailure(Kind::NoPicture);
        const MessageCapture messages;
        return SaveDeep(picture, path, format, metadata, notices, messages);
    } catch (const std::bad_alloc&) {
        return NoMemoryToEncode();
    }
}

Failure WriteDeepPicture(const DeepPicture& picture, int fd, const QByteArray& format)
{
    try {
        DescriptorWriter device(fd, DescriptorWriter::Target::Stream);
        const Failure encoded = EncodeDeep(picture, format, device);
        if (const int error = device.Flush())
            return SystemFailure(error);
        return encoded;
    } catch (const std::bad_alloc&) {
        return NoMemoryToEncode();
    }
}

Failure SavePicture(const QImage& image, const QString& path, const QByteArray& format, int quality,
                    const Metadata* metadata, QStringList* notices)
{
    EncodeSettings settings;
    settings.quality = quality;
    return SavePicture(image, path, format, settings, metadata, notices);
}

Failure SavePicture(const QImage& image, const QString& path, const QByteArray& format,
                    const EncodeSettings& settings, const Metadata* metadata, QStringList* notices)
{
    try {
        return Save(image, path, format, settings, metadata, notices);
    } catch (const std::bad_alloc&) {
        return NoMemoryToEncode();
    }
}

}  // namespace files

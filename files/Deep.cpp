#include "files/Deep.h"

#include "codecs/FileStructure.h"
#include "codecs/Limits.h"
#include "codecs/PngRead.h"
#include "codecs/PngWrite.h"
#include "codecs/Ppm.h"
#include "codecs/Tiff.h"
#include "files/Formats.h"

#include <new>

namespace files {

namespace {

using Kind = Failure::Kind;

// A 16-bit PNG, through our libpng decoder.
Failure ReadPng16(const QByteArray& file, DeepPicture& p)
{
    const MemorySource source(file);
    PngPixels png;
    if (Failure failed = DecodePng(source, png))
        return failed;
    if (!png.deep)
        return Failure::Reading(Kind::Undecodable, QStringLiteral("not a 16-bit PNG"));
    p = std::move(png.picture);
    return {};
}

}  // namespace

bool IsTiff(const QByteArray& file)
{
    // Classic TIFF, and BigTIFF (64-bit offsets).
    return file.startsWith(QByteArray("II*\0", 4)) || file.startsWith(QByteArray("MM\0*", 4)) ||
           file.startsWith(QByteArray("II+\0", 4)) || file.startsWith(QByteArray("MM\0+", 4));
}

namespace {

bool IsPng16(const QByteArray& file)
{
    return IsPng(file) && file.size() > 25 && file.mid(12, 4) == "IHDR" && file[24] == 16;
}

}  // namespace

QByteArray DeepHead(const ByteSource& source)
{
    const QByteArray head = Head(source, 1024);
    const bool anymap = head.size() > 1 && head[0] == 'P' && QByteArray("2356").contains(head[1]);
    // More only for a header whose numbers the kilobyte does not hold.
    std::int64_t numbers[3];
    qsizetype end = 0;
    const bool whole = ReadPnmNumbers(head, numbers, 3, &end) && end < head.size();
    return anymap && !whole && head.size() == 1024 ? Head(source, int(kMostPnmHeader)) : head;
}

bool NeedsDeepReader(const QByteArray& head, bool png16)
{
    std::int64_t numbers[3] = {};
    return IsTiff(head) || DeepPnmStart(head, numbers) > 0 || (png16 && IsPng16(head));
}

bool ReadDeep(const QByteArray& file, DeepPicture& picture, Failure& failure)
{
    try {
        std::int64_t numbers[3] = {};
        if (IsTiff(file)) {
            failure = DecodeTiff(file, picture);
        } else if (IsPng16(file)) {
            failure = ReadPng16(file, picture);
        } else if (const qsizetype start = DeepPnmStart(file, numbers); start > 0) {
            failure = ReadDeepPnm(file, numbers[0], numbers[1], numbers[2], start, picture);
        } else {
            return false;
        }
    } catch (const std::bad_alloc&) {
        failure = Failure::Reading(Kind::NoMemory);
    }
    if (failure)
        picture = DeepPicture();
    return true;
}

Failure EncodeDeep(const DeepPicture& picture, const QByteArray& format, QIODevice& device)
{
    try {
        switch (FormatOrOther(format).id) {
        case FormatId::Tiff: {
            QByteArray file;
            if (Failure failed = EncodeTiff(picture, file))
                return failed;
            device.write(file);
            return {};
        }
        case FormatId::Png: return EncodeDeepPng(picture, device);
        case FormatId::Ppm: return EncodeDeepPnm(picture, false, device);
        case FormatId::Pgm: return EncodeDeepPnm(picture, true, device);
        default:
            return Failure::Writing(Kind::Encoder,
                                    QStringLiteral("no writer of this depth for %1").arg(QString::fromLatin1(format)));
        }
    } catch (const std::bad_alloc&) {
        return Failure::Writing(Kind::NoMemory);
    }
}

bool DeepReadsBack(const QByteArray& file, const QByteArray& format, const DeepPicture& picture)
{
    switch (FormatOrOther(format).id) {
    case FormatId::Png: {
        // Walked to its end, its header compared: our own encoder wrote
        // the pixels, what is to be proved is that all of them arrived.
        const MemorySource source(file);
        QSize size;
        return PngEnd(source, &size) == file.size() && size == QSize(picture.width, picture.height) &&
               file.size() > 24 && int(static_cast<unsigned char>(file[24])) == picture.bits;
    }
    case FormatId::Tiff: {
        DeepPicture back;
        Failure failure;
        return ReadDeep(file, back, failure) && !failure && back.width == picture.width &&
               back.height == picture.height && back.bits == picture.bits;
    }
    default: {
        const std::optional<QSize> size = ReadPnmSize(file.left(1024));
        return size && *size == QSize(picture.width, picture.height);
    }
    }
}

}  // namespace files

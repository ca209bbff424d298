#include "files/Reader.h"

#include "files/Deep.h"

#include "codecs/Convert.h"
#include "codecs/FileStructure.h"
#include "codecs/Jpeg.h"
#include "codecs/PngRead.h"
#include "codecs/Ppm.h"
#include "files/FileNames.h"
#include "files/Formats.h"
#include "files/MessageCapture.h"
#include "files/Metadata.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>

namespace files {

namespace {

using Kind = Failure::Kind;

Loaded Refused(Kind kind, QString detail = {})
{
    Loaded result;
    result.failure = Failure::Reading(kind, std::move(detail));
    return result;
}

Loaded Refused(Failure failure)
{
    Loaded result;
    result.failure = std::move(failure);
    return result;
}

Loaded TooLarge(QSize size, double limit, bool side, QString detail)
{
    Loaded result = Refused(Kind::TooLarge, std::move(detail));
    result.failure.size = size;
    result.failure.limit = limit;
    result.failure.limitIsSide = side;
    return result;
}

Loaded SystemFailure(int error)
{
    Loaded result;
    result.failure = Failure::SystemError(Failure::Step::Read, error);
    return result;
}

QString Megapixels() { return QString::number(double(MaxPicturePixels()) / (1 << 20)); }

// What the reader may allocate for one picture, in MiB: the same 8 bytes a
// pixel, so that a 16-bit picture within the limit decodes.
int AllocationLimitMiB()
{
    return int(std::min<std::int64_t>((MaxPicturePixels() * 8 >> 20) + 64, std::numeric_limits<int>::max()));
}

// What the checks learn of a file before it is decoded: its format (from
// its content), its first bytes, and the size its header declares.
struct Sniffed {
    QByteArray format;  // Qt's reader's name for it
    FormatId id = FormatId::Other;
    QByteArray head;
    std::int64_t width = 0, height = 0;
    BmpFacts bmp;
    bool isBmp = false;
    std::int64_t jpegEnd = -1;  // where a JPEG's end-of-image marker ends
    QByteArray jpeg;            // a JPEG's bytes, read once for its decoders
    SizeCheck fits = nullptr;
};

// The size the header declares, read by our own walkers where Qt's reader
// would be slow: a JPEG's from our walk of its segments (Qt's
// reader keeps every comment and application segment in a list it appends
// to from its start, which takes a time that grows with their square).
// A failure when the picture is too large, or a BMP header is not one.
std::optional<Loaded> ReadDeclaredSize(const ByteSource& source, QImageReader& reader, Sniffed& f)
{
    QSize size;
    if (f.id == FormatId::Jpeg) {
        f.jpegEnd = JpegEnd(source, &size);
    } else {
        size = reader.size();
    }
    f.width = size.width();
    f.height = size.height();
    f.isBmp = f.id == FormatId::Bmp && ReadBmpFacts(f.head, f.bmp);
    if (f.isBmp && !f.bmp.headerKnown)
        return Refused(Kind::Damaged, QStringLiteral("not a valid BMP header"));
    if (f.isBmp) {
        f.width = f.bmp.width;
        f.height = f.bmp.height;
    }
    const bool anymap = f.id == FormatId::Pbm || f.id == FormatId::Pgm || f.id == FormatId::Ppm;
    if (const std::optional<QSize> pnm = anymap ? ReadPnmSize(f.head) : std::nullopt) {
        f.width = pnm->width();
        f.height = pnm->height();
    }
    if (f.width > 0 && f.height > 0 && (f.width * f.height > MaxPicturePixels() || (f.fits && !f.fits(f.width, f.height)))) {
        Loaded result;
        result.failure = PictureTooLarge(f.width, f.height);
        return result;
    }
    return std::nullopt;
}

// Whether the file holds all its header promises, walked by our own
// walkers: the decoders fill what is missing and call it a success.
std::optional<Loaded> CheckComplete(const ByteSource& source, const Sniffed& f)
{
    if (f.isBmp && f.bmp.bytesNeeded > source.Size())
        return Refused(Kind::Damaged, QStringLiteral("the file is truncated: %1 of %2 bytes")
                                               .arg(source.Size()).arg(f.bmp.bytesNeeded));
    if (f.isBmp && (f.bmp.compression == 1 || f.bmp.compression == 2) &&
        !BmpRunsComplete(source, f.bmp.offset, f.bmp.height, f.bmp.compression == 2))
        return Refused(Kind::Damaged, QStringLiteral("the run-length data ends before the last row"));
    if (f.id == FormatId::Jpeg && f.jpegEnd < 0)
        return Refused(Kind::Damaged, QStringLiteral("no end-of-image marker after the last scan"));
    return std::nullopt;
}

Loaded Decoded(QImage image)
{
    Loaded result;
    result.image = std::move(image);
    return result;
}

// 8-bit binary PPM, the format pipelines pass pictures in, read straight
// into place: Qt's reader is several times slower. Nothing when the
// file is another anymap.
std::optional<Loaded> ReadPpmDirectly(const ByteSource& source, const Sniffed& f)
{
    const qsizetype start = f.id == FormatId::Ppm ? BinaryPpmStart(f.head) : -1;
    if (start <= 0 || f.width <= 0 || f.height <= 0)
        return std::nullopt;
    const std::int64_t needed = start + 3 * f.width * f.height;
    if (source.Size() < needed)
        return Refused(Kind::Damaged,
                       QStringLiteral("the file is truncated: %1 of %2 bytes").arg(source.Size()).arg(needed));
    Loaded result;
    result.failure = ReadBinaryPpm(source, start, int(f.width), int(f.height), result.image);
    return result;
}

// A JPEG decoded here where it can be (see Jpeg.h): Qt's reader, which
// converts every row on its way, takes a third longer. Whether its data are
// damaged is told by libjpeg's own warnings, for those Qt's reader decodes
// too (their messages may be silenced). Nothing when Qt's reader is to
// decode it.
std::optional<Loaded> ReadJpegDirectly(const Sniffed& f)
{
    if (f.id != FormatId::Jpeg || f.width <= 0 || f.height <= 0)
        return std::nullopt;
    const QSize size(int(f.width), int(f.height));
    JpegRead decoded = ReadJpeg(f.jpeg, size);
    if (decoded.status == JpegRead::Status::NotHandled)
        decoded = CheckJpeg(f.jpeg, size);
    switch (decoded.status) {
    case JpegRead::Status::Damaged: return Refused(Kind::Damaged, decoded.why);
    case JpegRead::Status::NoMemory: return Refused(Kind::NoMemory);
    case JpegRead::Status::NotHandled: return std::nullopt;
    case JpegRead::Status::Decoded: break;
    }
    if (decoded.image.isNull())
        return std::nullopt;  // sound, and Qt's reader's to decode
    return Decoded(std::move(decoded.image));
}

Loaded FromDecoded(QImage image, Transparency transparency, int bits);

// Qt's reader, for what is not decoded here, with its messages. A JPEG goes
// to it without the segments that do not change its pixels (comments,
// application data but for the JFIF and Adobe headers), however many there
// are.
Loaded ReadWithQt(QImageReader& reader, const Sniffed& f, Transparency transparency, const MessageCapture& messages)
{
    QByteArray essential;
    QBuffer essentialDevice(&essential);
    std::optional<QImageReader> jpegReader;
    if (f.id == FormatId::Jpeg) {
        essential = JpegEssentials(f.jpeg);
        essentialDevice.open(QIODevice::ReadOnly);
        jpegReader.emplace(&essentialDevice, "jpeg");
        jpegReader->setAutoTransform(false);
        jpegReader->setAllocationLimit(AllocationLimitMiB());
    }
    QImageReader& qtReader = jpegReader ? *jpegReader : reader;
    QImage image = qtReader.read();
    if (messages.Said("out of memory"))
        return Refused(Kind::NoMemory);
    if (image.isNull()) {
        const bool decodable = qtReader.error() == QImageReader::InvalidDataError ||
                               qtReader.error() == QImageReader::UnknownError;
        return Refused(decodable ? Kind::Damaged : Kind::Undecodable, messages.With(qtReader.errorString()));
    }
    const int bits = image.depth() > 32 || image.format() == QImage::Format_Grayscale16 ? 16 : 8;
    return FromDecoded(std::move(image), transparency, bits);
}

// A decoded image in the reader's form: opaque 32-bit rows, the alpha apart
// where it is kept.
Loaded FromDecoded(QImage image, Transparency transparency, int bits)
{
    if (image.isNull())
        return Refused(Kind::NoMemory);
    Loaded result;
    if (transparency == Transparency::Keep && image.hasAlphaChannel()) {
        // The colours as stored (not premultiplied), and the alpha apart.
        const QImage straight = ConvertImage(image, QImage::Format_ARGB32);
        result.alpha = ConvertImage(straight, QImage::Format_Alpha8);
        image = ConvertImage(straight, QImage::Format_RGB32);
        if (result.alpha.isNull())
            return Refused(Kind::NoMemory);
    } else {
        image = OpaqueRgb32(image);
    }
    if (image.isNull())
        return Refused(Kind::NoMemory);
    result.image = std::move(image);
    result.bitsPerChannel = bits;
    return result;
}

// The checks in their order, then the fast paths, then Qt's reader.
Loaded DecodeAsStored(const ByteSource& source, QIODevice& device, Transparency transparency, SizeCheck fits,
                      Sniffed& f)
{
    if (source.Size() == 0)
        return Refused(Kind::Empty);
    if (source.Size() > MaxFileBytes())
        return TooLarge(QSize(), double(MaxPicturePixels()) / (1 << 20), false,
                        QStringLiteral("a file of %1 bytes, more than any picture of at most %2 megapixels needs")
                            .arg(source.Size()).arg(Megapixels()));
    const MessageCapture messages;
    // What Qt's readers do not read here (TIFF) or not at depth, through ours.
    if (NeedsDeepReader(DeepHead(source), false)) {
        DeepPicture deep;
        Failure failure;
        ReadDeep(source.All(), deep, failure);
        if (failure)
            return Refused(failure);
        if (fits && !fits(deep.width, deep.height))
            return Refused(PictureTooLarge(deep.width, deep.height));
        Loaded result = FromDecoded(ToImage(deep), transparency, deep.bits);
        result.pages = deep.pages;
        return result;
    }
    if (IsPng(Head(source, 8))) {
        PngPixels png;
        if (Failure failed = DecodePng(source, png, fits))
            return Refused(std::move(failed));
        return png.deep ? FromDecoded(ToImage(png.picture), transparency, 16)
                        : FromDecoded(std::move(png.image), transparency, 8);
    }
    QImageReader reader(&device);
    reader.setAutoTransform(false);
    reader.setAllocationLimit(AllocationLimitMiB());
    f.fits = fits;
    f.format = reader.format();
    f.id = FormatOrOther(f.format).id;
    if (f.format.isEmpty())
        return Refused(Kind::Undecodable, messages.With(reader.errorString()));
    f.head = Head(source, 1024);
    if (auto tooLarge = ReadDeclaredSize(source, reader, f))
        return *tooLarge;
    if (auto incomplete = CheckComplete(source, f))
        return *incomplete;
    if (auto ppm = ReadPpmDirectly(source, f))
        return *ppm;
    if (f.id == FormatId::Jpeg)
        f.jpeg = source.All();
    if (auto jpeg = ReadJpegDirectly(f))
        return *jpeg;
    return ReadWithQt(reader, f, transparency, messages);
}

// The checks, the decoders, then the orientation where it is to be applied:
// the picture and its alpha turned alike, the size checked again turned.
// `path`: the file's, when it is one (its metadata is read from it, not
// from a second copy of its bytes).
Loaded Decode(const ByteSource& source, QIODevice& device, Transparency transparency, SizeCheck fits,
              Orientation orientation, const QString* path = nullptr)
{
    Sniffed f;
    Loaded result = DecodeAsStored(source, device, transparency, fits, f);
    if (result.failure || orientation == Orientation::AsStored)
        return result;
    const int o = f.id == FormatId::Jpeg ? ReadOrientation(f.jpeg)
                  : path           ? ReadOrientation(*path)
                                   : ReadOrientation(source.All());
    if (o == 1)
        return result;
    result.image = Oriented(result.image, o);
    if (!result.alpha.isNull())
        result.alpha = Oriented(result.alpha, o);
    if (result.image.isNull())
        return Refused(Kind::NoMemory);
    if (fits && !fits(result.image.width(), result.image.height()))
        return Refused(Kind::TooLarge, QStringLiteral("%1 x %2 pixels turned upright, more than can be shown")
                                        .arg(result.image.width()).arg(result.image.height()));
    result.orientation = o;
    return result;
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Opens a regular file for reading. Never blocks: a pipe or a device is
// opened without waiting for a writer, and then refused.
Loaded OpenRegular(const QString& path, Descriptor& file, struct stat& st)
{
    const QByteArray name = EncodeFileName(path);
    if (name.isEmpty())
        return Refused(Kind::NotFound);
    file.fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file.fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return Refused(Kind::NotFound);
        return SystemFailure(error);
    }
    if (fstat(file.fd, &st) != 0)
        return SystemFailure(errno);
    if (S_ISDIR(st.st_mode))
        return Refused(Kind::Folder);
    if (!S_ISREG(st.st_mode))
        return Refused(Kind::NotRegular, FileKind(st.st_mode));
    return {};
}

}  // namespace

DeepLoaded ReadDeepFile(const QString& path)
{
    DeepLoaded result;
    try {
        Descriptor file{-1};
        struct stat st {};
        if (Loaded opened = OpenRegular(path, file, st); opened.failure) {
            result.failure = opened.failure;
            result.deep = true;  // the 24-bit reader would say the same
            return result;
        }
        const FileSource source(file.fd, std::int64_t(st.st_size));
        if (!NeedsDeepReader(DeepHead(source), true) || source.Size() > MaxFileBytes())
            return result;
        result.deep = ReadDeep(source.All(), result.picture, result.failure);
    } catch (const std::bad_alloc&) {
        result.deep = true;
        result.failure = Failure::Reading(Kind::NoMemory);
    }
    return result;
}

Loaded ReadFile(const QString& path, Transparency transparency, SizeCheck fits, Orientation orientation)
{
    try {
        Descriptor file{-1};
        struct stat st {};
        if (Loaded opened = OpenRegular(path, file, st); opened.failure)
            return opened;
        QFile device;
        if (!device.open(file.fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
            return Refused(Kind::System, device.errorString());
        const FileSource source(file.fd, std::int64_t(st.st_size));
        return Decode(source, device, transparency, fits, orientation, &path);
    } catch (const std::bad_alloc&) {
        return Refused(Kind::NoMemory);
    }
}

Loaded ReadBytes(QByteArray data, Transparency transparency, SizeCheck fits, Orientation orientation)
{
    try {
        const MemorySource source(data);
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        return Decode(source, buffer, transparency, fits, orientation);
    } catch (const std::bad_alloc&) {
        return Refused(Kind::NoMemory);
    }
}

Failure ReadStreamBytes(int fd, QByteArray& data)
{
    try {
        // Grown by doubling up to the limit and a chunk, no further: an
        // endless stream is refused with no more memory than that taken.
        const std::int64_t limit = MaxFileBytes();
        data.clear();
        char chunk[1 << 16];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A descriptor set not to block: wait until there is more.
                pollfd ready{fd, POLLIN, 0};
                if (poll(&ready, 1, -1) < 0 && errno != EINTR)
                    return SystemFailure(errno).failure;
                continue;
            }
            if (n < 0)
                return SystemFailure(errno).failure;
            if (n == 0)
                break;
            if (data.size() + n > limit)
                return TooLarge(QSize(), double(MaxPicturePixels()) / (1 << 20), false,
                                QStringLiteral("more bytes than any picture of at most %1 megapixels needs")
                                    .arg(Megapixels()))
                    .failure;
            if (data.size() + n > data.capacity())
                data.reserve(qsizetype(std::min<std::int64_t>(std::max<std::int64_t>(2 * data.capacity(), 1 << 20),
                                                              limit + qsizetype(sizeof chunk))));
            data.append(chunk, n);
        }
        return {};
    } catch (const std::bad_alloc&) {
        return Failure::Reading(Kind::NoMemory);
    }
}

Loaded ReadStream(int fd, Transparency transparency, SizeCheck fits, Orientation orientation)
{
    QByteArray data;
    if (Failure failed = ReadStreamBytes(fd, data))
        return Refused(std::move(failed));
    return ReadBytes(std::move(data), transparency, fits, orientation);
}

DeepLoaded ReadDeepBytes(const QByteArray& data)
{
    DeepLoaded result;
    if (NeedsDeepReader(DeepHead(MemorySource(data)), true))
        result.deep = ReadDeep(data, result.picture, result.failure);
    return result;
}

}  // namespace files

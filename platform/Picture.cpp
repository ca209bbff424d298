#include "platform/Picture.h"

#include "platform/Drawing.h"
#include "platform/FileNames.h"
#include "platform/FileStructure.h"
#include "platform/Jpeg.h"
#include "platform/MessageCapture.h"
#include "platform/Screen.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QtEndian>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>

namespace platform {

namespace {

// Saturates: a picture too wide to measure is refused before it gets here.
std::int32_t PixelsToHimetric(std::int64_t pixels, float twipsPerPixel)
{
    const double himetric = std::round(double(pixels) * double(twipsPerPixel) * 2540.0 / 1440.0);
    return himetric < double(std::numeric_limits<std::int32_t>::max()) ? static_cast<std::int32_t>(himetric)
                                                                          : std::numeric_limits<std::int32_t>::max();
}

bool Measurable(std::int64_t width, std::int64_t height)
{
    const double limit = double(std::numeric_limits<std::int32_t>::max());
    return double(width) * double(TwipsPerPixelX()) * 2540.0 / 1440.0 < limit &&
           double(height) * double(TwipsPerPixelY()) * 2540.0 / 1440.0 < limit;
}

// An 8-bit binary PPM read straight into 24-bit rows, which hold its bytes
// in the file's own order; bands of rows are read side by side. A null
// image when memory runs out (`noMemory` then says so) or a read fails. The
// caller has checked the size.
QImage ReadBinaryPpm(const ByteSource& source, qsizetype start, int width, int height, bool* noMemory)
{
    QImage image(width, height, QImage::Format_RGB888);
    *noMemory = image.isNull();
    if (image.isNull())
        return image;
    const qsizetype rowBytes = 3 * qsizetype(width);
    const qsizetype pitch = image.bytesPerLine();
    uchar* const bits = image.bits();
    // Some 256 KiB a band: enough bands to keep every thread busy.
    const int rows = int(std::clamp<qsizetype>((qsizetype(256) << 10) / rowBytes, 1, height));
    const bool ok = EveryBand((height + rows - 1) / rows, [&](std::int64_t b) {
        const int y = int(b) * rows;
        const int n = std::min(rows, height - y);
        if (pitch == rowBytes)  // rows without padding: the band in one read
            return source.ReadAt(start + y * rowBytes, reinterpret_cast<char*>(bits + y * pitch), rowBytes * n) ==
                   rowBytes * n;
        for (int r = y; r < y + n; ++r)
            if (source.ReadAt(start + r * rowBytes, reinterpret_cast<char*>(bits + r * pitch), rowBytes) != rowBytes)
                return false;
        return true;
    });
    return ok ? image : QImage();
}

// The size a portable anymap's header declares (P1 to P6), read here
// because the reader gives none for sizes it will not decode.
std::optional<QSize> ReadPnmSize(const QByteArray& head)
{
    std::int64_t numbers[2];
    qsizetype end = 0;
    if (head.size() < 3 || head[0] != 'P' || head[1] < '1' || head[1] > '6' || !ReadPnmNumbers(head, numbers, 2, &end) ||
        numbers[0] <= 0 || numbers[1] <= 0)
        return std::nullopt;
    const std::int64_t cap = std::numeric_limits<int>::max();
    return QSize(int(std::min(numbers[0], cap)), int(std::min(numbers[1], cap)));
}

}  // namespace

static std::int64_t maxPixels = kMaxPicturePixels;

Picture::Picture(QImage image)
    : image_(std::move(image)),
      width_(PixelsToHimetric(image_.width(), TwipsPerPixelX())),
      height_(PixelsToHimetric(image_.height(), TwipsPerPixelY()))
{
}

Picture::Picture(QImage image, std::int32_t himetricWidth, std::int32_t himetricHeight)
    : image_(std::move(image)), width_(himetricWidth), height_(himetricHeight)
{
}

bool Picture::Render(HDC dc, std::int32_t x, std::int32_t y, std::int32_t cx, std::int32_t cy,
                     std::int32_t xSrc, std::int32_t ySrc, std::int32_t cxSrc, std::int32_t cySrc,
                     const void* bounds) const
{
    QImage* target = dc ? dc->Surface() : nullptr;
    if (!target || target->isNull() || bounds || image_.isNull() || width_ <= 0 || height_ <= 0)
        return false;
    if (cx == 0 || cy == 0 || cxSrc == 0 || cySrc == 0)
        return true;
    // HIMETRIC with y up to the image's pixels with y down.
    const double sx = double(image_.width()) / width_;
    const double sy = double(image_.height()) / height_;
    QRectF source(xSrc * sx, (double(height_) - ySrc) * sy, cxSrc * sx, -double(cySrc) * sy);
    QImage image = image_;
    const bool flipX = source.width() < 0;
    const bool flipY = source.height() < 0;
    if (flipX || flipY) {
        image = image_.mirrored(flipX, flipY);
        source = source.normalized();
        if (flipX)
            source.moveLeft(image.width() - source.right());
        if (flipY)
            source.moveTop(image.height() - source.bottom());
    }
    return DrawImage(*target, QRectF(x, y, cx, cy), image, source);
}

QString LoadResult::Message(const QString& path) const
{
    QString reason;
    switch (error) {
    case LoadError::None: return QString();
    case LoadError::NotFound: reason = QStringLiteral("no such file"); break;
    case LoadError::IsFolder: reason = QStringLiteral("is a folder, not a picture file"); break;
    case LoadError::NotRegular: reason = QStringLiteral("is %1, not a picture file").arg(detail); break;
    case LoadError::Unreadable: reason = QStringLiteral("cannot be read (%1)").arg(detail); break;
    case LoadError::Empty: reason = QStringLiteral("the file is empty"); break;
    case LoadError::TooLarge: reason = QStringLiteral("the picture is too large: %1").arg(detail); break;
    case LoadError::NoMemory: reason = QStringLiteral("not enough memory to open it"); break;
    case LoadError::Undecodable: reason = QStringLiteral("not a picture this program can read (%1)").arg(detail); break;
    case LoadError::Damaged: reason = QStringLiteral("the picture data is damaged or truncated (%1)").arg(detail); break;
    }
    return QStringLiteral("%1: %2").arg(path, reason);
}

void SetMaxPicturePixels(std::int64_t pixels) { maxPixels = pixels; }

namespace {

LoadResult Failure(LoadError error, QString detail = {})
{
    LoadResult result;
    result.error = error;
    result.detail = std::move(detail);
    return result;
}

// The longest side of a PNG that libpng reads.
constexpr int kMostPngSide = 1000000;

QString Megapixels() { return QString::number(double(maxPixels) / (1 << 20)); }

// The largest file that a picture within the limit may need: 8 bytes a
// pixel (16-bit colour and alpha, uncompressed) and room for metadata.
std::int64_t MaxFileBytes() { return maxPixels * 8 + (std::int64_t(64) << 20); }

// What the reader may allocate for one picture, in MiB: the same 8 bytes a
// pixel, so that a 16-bit picture within the limit decodes.
int AllocationLimitMiB()
{
    return int(std::min<std::int64_t>((maxPixels * 8 >> 20) + 64, std::numeric_limits<int>::max()));
}

bool MemoryAvailable(std::int64_t bytes)
{
    void* probe = std::malloc(std::size_t(bytes));
    std::free(probe);
    return probe != nullptr;
}

// What the checks learn of a file before it is decoded: its format (from
// its content), its first bytes, and the size its header declares.
struct Sniffed {
    QByteArray format;
    QByteArray head;
    std::int64_t width = 0, height = 0;
    BmpFacts bmp;
    bool isBmp = false;
    std::int64_t jpegEnd = -1;  // where a JPEG's end-of-image marker ends
    QByteArray jpeg;            // a JPEG's bytes, read once for its decoders
};

// The size the header declares, read by our own walkers where Qt's reader
// would be slow or loud: a PNG's from its header (libpng prints its errors
// itself on standard error), a JPEG's from our walk of its segments (Qt's
// reader keeps every comment and application segment in a list it appends
// to from its start, which takes a time that grows with their square).
// A failure when the picture is too large, or a BMP header is not one.
std::optional<LoadResult> ReadDeclaredSize(const ByteSource& source, QImageReader& reader, Sniffed& f)
{
    QSize size;
    if (f.format == "png") {
        PngEnd(source, &size);
        if (size.width() > kMostPngSide || size.height() > kMostPngSide)
            return Failure(LoadError::TooLarge, QStringLiteral("%1 x %2 pixels, more than a PNG side of %3 that is read")
                                                    .arg(size.width()).arg(size.height()).arg(kMostPngSide));
    } else if (f.format == "jpeg") {
        f.jpegEnd = JpegEnd(source, &size);
    } else {
        size = reader.size();
    }
    f.width = size.width();
    f.height = size.height();
    f.isBmp = f.format == "bmp" && ReadBmpFacts(f.head, f.bmp);
    if (f.isBmp && !f.bmp.headerKnown)
        return Failure(LoadError::Damaged, QStringLiteral("not a valid BMP header"));
    if (f.isBmp) {
        f.width = f.bmp.width;
        f.height = f.bmp.height;
    }
    if (const std::optional<QSize> pnm = f.format == "pbm" || f.format == "pgm" || f.format == "ppm" ? ReadPnmSize(f.head)
                                                                                                     : std::nullopt) {
        f.width = pnm->width();
        f.height = pnm->height();
    }
    if (f.width > 0 && f.height > 0 && (f.width * f.height > maxPixels || !Measurable(f.width, f.height)))
        return Failure(LoadError::TooLarge, QStringLiteral("%1 x %2 pixels, more than the limit of %3 megapixels")
                                                .arg(f.width).arg(f.height).arg(Megapixels()));
    return std::nullopt;
}

// Whether the file holds all its header promises, walked by our own
// walkers: the decoders fill what is missing and call it a success.
std::optional<LoadResult> CheckComplete(const ByteSource& source, const Sniffed& f)
{
    if (f.isBmp && f.bmp.bytesNeeded > source.Size())
        return Failure(LoadError::Damaged, QStringLiteral("the file is truncated: %1 of %2 bytes")
                                               .arg(source.Size()).arg(f.bmp.bytesNeeded));
    if (f.isBmp && (f.bmp.compression == 1 || f.bmp.compression == 2) &&
        !BmpRunsComplete(source, f.bmp.offset, f.bmp.height, f.bmp.compression == 2))
        return Failure(LoadError::Damaged, QStringLiteral("the run-length data ends before the last row"));
    if (f.format == "png")
        if (QString why = PngDamage(source); !why.isEmpty())
            return Failure(LoadError::Damaged, why);
    if (f.format == "jpeg" && f.jpegEnd < 0)
        return Failure(LoadError::Damaged, QStringLiteral("no end-of-image marker after the last scan"));
    return std::nullopt;
}

LoadResult Loaded(QImage image)
{
    LoadResult result;
    result.picture = std::make_shared<const Picture>(std::move(image));
    return result;
}

// 8-bit binary PPM, the format pipelines pass pictures in, read straight
// into place: Qt's reader takes some three times as long. Nothing when the
// file is another anymap.
std::optional<LoadResult> ReadPpmDirectly(const ByteSource& source, const Sniffed& f)
{
    const qsizetype start = f.format == "ppm" ? BinaryPpmStart(f.head) : -1;
    if (start <= 0 || f.width <= 0 || f.height <= 0)
        return std::nullopt;
    const std::int64_t needed = start + 3 * f.width * f.height;
    if (source.Size() < needed)
        return Failure(LoadError::Damaged,
                       QStringLiteral("the file is truncated: %1 of %2 bytes").arg(source.Size()).arg(needed));
    bool noMemory = false;
    QImage image = ReadBinaryPpm(source, start, int(f.width), int(f.height), &noMemory);
    if (image.isNull())
        return noMemory ? Failure(LoadError::NoMemory) : Failure(LoadError::Unreadable, QStringLiteral("read error"));
    return Loaded(std::move(image));
}

// A JPEG decoded here where it can be (see Jpeg.h): Qt's reader, which
// converts every row on its way, takes a third longer. Whether its data are
// damaged is told by libjpeg's own warnings, for those Qt's reader decodes
// too (their messages may be silenced). Nothing when Qt's reader is to
// decode it.
std::optional<LoadResult> ReadJpegDirectly(const Sniffed& f)
{
    if (f.format != "jpeg" || f.width <= 0 || f.height <= 0)
        return std::nullopt;
    const QSize size(int(f.width), int(f.height));
    JpegRead decoded = ReadJpeg(f.jpeg, size);
    if (decoded.status == JpegRead::Status::NotHandled)
        decoded = CheckJpeg(f.jpeg, size);
    switch (decoded.status) {
    case JpegRead::Status::Damaged: return Failure(LoadError::Damaged, decoded.why);
    case JpegRead::Status::NoMemory: return Failure(LoadError::NoMemory);
    case JpegRead::Status::NotHandled: return std::nullopt;
    case JpegRead::Status::Decoded: break;
    }
    if (decoded.image.isNull())
        return std::nullopt;  // sound, and Qt's reader's to decode
    return Loaded(std::move(decoded.image));
}

// Qt's reader, for what is not decoded here, with its messages. A JPEG goes
// to it without the segments that do not change its pixels (comments,
// application data but for the JFIF and Adobe headers), however many there
// are.
LoadResult ReadWithQt(QImageReader& reader, const Sniffed& f, Transparency transparency, const MessageCapture& messages)
{
    QByteArray essential;
    QBuffer essentialDevice(&essential);
    std::optional<QImageReader> jpegReader;
    if (f.format == "jpeg") {
        essential = JpegEssentials(f.jpeg);
        essentialDevice.open(QIODevice::ReadOnly);
        jpegReader.emplace(&essentialDevice, "jpeg");
        jpegReader->setAutoTransform(false);
        jpegReader->setAllocationLimit(AllocationLimitMiB());
    }
    QImageReader& qtReader = jpegReader ? *jpegReader : reader;
    QImage image = qtReader.read();
    if (messages.Said("out of memory"))
        return Failure(LoadError::NoMemory);
    // A reader whose allocation failed may say only that it could not read:
    // whether memory for the picture can be had tells the two apart.
    if (image.isNull() && f.width > 0 && f.height > 0 && !MemoryAvailable(f.width * f.height * 4))
        return Failure(LoadError::NoMemory);
    if (image.isNull()) {
        const bool decodable = qtReader.error() == QImageReader::InvalidDataError ||
                               qtReader.error() == QImageReader::UnknownError;
        return Failure(decodable ? LoadError::Damaged : LoadError::Undecodable, messages.With(qtReader.errorString()));
    }
    const int bits = image.depth() > 32 || image.format() == QImage::Format_Grayscale16 ? 16 : 8;
    LoadResult result;
    if (transparency == Transparency::Keep && image.hasAlphaChannel()) {
        // The colours as stored (not premultiplied), and the alpha apart.
        const QImage straight = ConvertImage(image, QImage::Format_ARGB32);
        result.alpha = ConvertImage(straight, QImage::Format_Alpha8);
        image = ConvertImage(straight, QImage::Format_RGB32);
        if (result.alpha.isNull())
            return Failure(LoadError::NoMemory);
    } else {
        image = OpaqueRgb32(image);
    }
    if (image.isNull())
        return Failure(LoadError::NoMemory);
    result.picture = std::make_shared<const Picture>(std::move(image));
    result.bitsPerChannel = bits;
    return result;
}

// The checks in their order, then the fast paths, then Qt's reader.
LoadResult Decode(const ByteSource& source, QIODevice& device, Transparency transparency)
{
    if (source.Size() == 0)
        return Failure(LoadError::Empty);
    if (source.Size() > MaxFileBytes())
        return Failure(LoadError::TooLarge, QStringLiteral("a file of %1 bytes, more than any picture of at most %2 "
                                                           "megapixels needs").arg(source.Size()).arg(Megapixels()));
    const MessageCapture messages;
    QImageReader reader(&device);
    reader.setAutoTransform(false);
    reader.setAllocationLimit(AllocationLimitMiB());
    Sniffed f;
    f.format = reader.format();
    if (f.format.isEmpty())
        return Failure(LoadError::Undecodable, messages.With(reader.errorString()));
    f.head = Head(source, 1024);
    if (auto tooLarge = ReadDeclaredSize(source, reader, f))
        return *tooLarge;
    if (auto incomplete = CheckComplete(source, f))
        return *incomplete;
    if (auto ppm = ReadPpmDirectly(source, f))
        return *ppm;
    if (f.format == "jpeg")
        f.jpeg = source.All();
    if (auto jpeg = ReadJpegDirectly(f))
        return *jpeg;
    return ReadWithQt(reader, f, transparency, messages);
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

}  // namespace

LoadResult LoadPicture(const QString& path, Transparency transparency)
{
    try {
        const QByteArray name = EncodeFileName(path);
        if (name.isEmpty())
            return Failure(LoadError::NotFound);
        // Never blocks: a pipe or a device is opened without waiting for a
        // writer, and then refused.
        const Descriptor file{::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
        if (file.fd < 0) {
            const int error = errno;
            if (error == ENOENT || error == ENOTDIR)
                return Failure(LoadError::NotFound);
            LoadResult failure = Failure(LoadError::Unreadable, SystemReason(error));
            failure.systemError = error;
            return failure;
        }
        struct stat st {};
        if (fstat(file.fd, &st) != 0)
            return Failure(LoadError::Unreadable, SystemReason(errno));
        if (S_ISDIR(st.st_mode))
            return Failure(LoadError::IsFolder);
        if (!S_ISREG(st.st_mode))
            return Failure(LoadError::NotRegular, FileKind(st.st_mode));
        QFile device;
        if (!device.open(file.fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
            return Failure(LoadError::Unreadable, device.errorString());
        const FileSource source(file.fd, std::int64_t(st.st_size));
        return Decode(source, device, transparency);
    } catch (const std::bad_alloc&) {
        return Failure(LoadError::NoMemory);
    }
}

LoadResult DecodePicture(QByteArray data, Transparency transparency)
{
    try {
        const MemorySource source(data);
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        return Decode(source, buffer, transparency);
    } catch (const std::bad_alloc&) {
        return Failure(LoadError::NoMemory);
    }
}

LoadResult ReadPicture(int fd, Transparency transparency)
{
    try {
        // Grown by doubling up to the limit and a chunk, no further: an
        // endless stream is refused with no more memory than that taken.
        const std::int64_t limit = MaxFileBytes();
        QByteArray data;
        char chunk[1 << 16];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A descriptor set not to block: wait until there is more.
                pollfd ready{fd, POLLIN, 0};
                if (poll(&ready, 1, -1) < 0 && errno != EINTR) {
                    LoadResult failure = Failure(LoadError::Unreadable, SystemReason(errno));
                    failure.systemError = errno;
                    return failure;
                }
                continue;
            }
            if (n < 0) {
                LoadResult failure = Failure(LoadError::Unreadable, SystemReason(errno));
                failure.systemError = errno;
                return failure;
            }
            if (n == 0)
                break;
            if (data.size() + n > limit)
                return Failure(LoadError::TooLarge, QStringLiteral("more bytes than any picture of at most %1 "
                                                                   "megapixels needs").arg(Megapixels()));
            if (data.size() + n > data.capacity())
                data.reserve(qsizetype(std::min<std::int64_t>(std::max<std::int64_t>(2 * data.capacity(), 1 << 20),
                                                              limit + qsizetype(sizeof chunk))));
            data.append(chunk, n);
        }
        return DecodePicture(std::move(data), transparency);
    } catch (const std::bad_alloc&) {
        return Failure(LoadError::NoMemory);
    }
}

}  // namespace platform

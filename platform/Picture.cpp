#include "platform/Picture.h"

#include "platform/Screen.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QtEndian>

#include <cmath>
#include <limits>
#include <optional>

namespace platform {

namespace {

std::int32_t PixelsToHimetric(int pixels, float twipsPerPixel)
{
    return static_cast<std::int32_t>(std::llround(pixels * double(twipsPerPixel) * 2540.0 / 1440.0));
}

// Opaque 32-bit pixels, whatever the file held.
QImage Normalised(QImage image)
{
    if (image.format() == QImage::Format_RGB32)
        return image;
    if (!image.hasAlphaChannel())
        return image.convertToFormat(QImage::Format_RGB32);
    QImage flat(image.size(), QImage::Format_RGB32);
    if (flat.isNull())
        return flat;
    flat.fill(Qt::white);
    QPainter painter(&flat);
    painter.drawImage(0, 0, image);
    return flat;
}

// A JPEG is complete when an end-of-image marker follows its last scan; the
// decoder itself fills a truncated file with grey and calls it a success.
bool JpegLooksComplete(const QByteArray& data)
{
    const qsizetype scan = data.lastIndexOf(QByteArray("\xFF\xDA", 2));
    return scan >= 0 && data.indexOf(QByteArray("\xFF\xD9", 2), scan + 2) >= 0;
}

// What an uncompressed BMP's headers promise: its size, and how many bytes
// its pixels need. The reader accepts a short file and leaves the rest black.
struct BmpFacts {
    std::int64_t width = 0, height = 0;
    std::int64_t bytesNeeded = -1;  // -1: compressed or unknown, left to the reader
    bool headerKnown = true;
};

std::optional<BmpFacts> ReadBmpFacts(const QByteArray& data)
{
    if (data.size() < 26 || !data.startsWith("BM"))
        return std::nullopt;
    const auto* d = reinterpret_cast<const uchar*>(data.constData());
    const std::uint32_t offset = qFromLittleEndian<std::uint32_t>(d + 10);
    const std::uint32_t headerSize = qFromLittleEndian<std::uint32_t>(d + 14);
    BmpFacts facts;
    std::uint32_t bits = 0, compression = 0;
    if (headerSize == 12) {  // the oldest header: 16-bit sizes
        facts.width = qFromLittleEndian<std::uint16_t>(d + 18);
        facts.height = qFromLittleEndian<std::uint16_t>(d + 20);
        bits = qFromLittleEndian<std::uint16_t>(d + 24);
    } else if (headerSize >= 40 && data.size() >= 34) {
        facts.width = qFromLittleEndian<std::int32_t>(d + 18);
        facts.height = qFromLittleEndian<std::int32_t>(d + 22);
        bits = qFromLittleEndian<std::uint16_t>(d + 28);
        compression = qFromLittleEndian<std::uint32_t>(d + 30);
    } else {
        facts.headerKnown = false;
        return facts;
    }
    if (headerSize != 40 && headerSize != 52 && headerSize != 56 && headerSize != 64 && headerSize != 108 &&
        headerSize != 124)
        facts.headerKnown = false;
    if (facts.height < 0)
        facts.height = -facts.height;
    if (facts.width > 0 && facts.height > 0 && (compression == 0 || compression == 3) && bits > 0 && bits <= 32) {
        // Both sizes may be up to 2^31: a product past any file's size saturates.
        const std::int64_t row = ((facts.width * bits + 31) / 32) * 4;
        facts.bytesNeeded = facts.height > (std::numeric_limits<std::int64_t>::max() - offset) / row
                                ? std::numeric_limits<std::int64_t>::max()
                                : std::int64_t(offset) + row * facts.height;
    }
    return facts;
}

// Decoders report what went wrong as warnings; while a file is read they are
// kept for the error message instead of going to the terminal.
class DecoderMessages {
public:
    DecoderMessages() : previous_(qInstallMessageHandler(&DecoderMessages::Collect)) { active = this; }
    ~DecoderMessages()
    {
        qInstallMessageHandler(previous_);
        active = nullptr;
    }
    DecoderMessages(const DecoderMessages&) = delete;
    DecoderMessages& operator=(const DecoderMessages&) = delete;

    QString With(const QString& reason) const
    {
        return messages_.isEmpty() ? reason : reason + QStringLiteral("; ") + messages_.first();
    }

private:
    static void Collect(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        if (active)
            active->messages_.append(message);
    }
    static inline DecoderMessages* active = nullptr;
    QtMessageHandler previous_;
    QStringList messages_;
};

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
    QPainter painter(target);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    const QRectF dest(x, y, cx, cy);
    if (dest.size() == source.size() && source.topLeft() == source.toRect().topLeft()) {
        painter.drawImage(dest.topLeft(), image, source);  // one to one: an exact copy
    } else {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(dest, image, source);
    }
    return true;
}

QString LoadResult::Message(const QString& path) const
{
    QString reason;
    switch (error) {
    case LoadError::None: return QString();
    case LoadError::NotFound: reason = QStringLiteral("no such file"); break;
    case LoadError::IsFolder: reason = QStringLiteral("is a folder, not a picture file"); break;
    case LoadError::Unreadable: reason = QStringLiteral("cannot be read (%1)").arg(detail); break;
    case LoadError::Empty: reason = QStringLiteral("the file is empty"); break;
    case LoadError::TooLarge: reason = QStringLiteral("the picture is too large: %1").arg(detail); break;
    case LoadError::Undecodable: reason = QStringLiteral("not a picture this program can read (%1)").arg(detail); break;
    case LoadError::Damaged: reason = QStringLiteral("the picture data is damaged or truncated (%1)").arg(detail); break;
    }
    return QStringLiteral("%1: %2").arg(path, reason);
}

void SetMaxPicturePixels(std::int64_t pixels) { maxPixels = pixels; }

static LoadResult Failure(LoadError error, QString detail = {})
{
    LoadResult result;
    result.error = error;
    result.detail = std::move(detail);
    return result;
}

LoadResult LoadPicture(const QString& path)
{

    const QFileInfo info(path);
    if (!info.exists())
        return Failure(LoadError::NotFound);
    if (info.isDir())
        return Failure(LoadError::IsFolder);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Failure(LoadError::Unreadable, file.errorString());
    QByteArray data = file.readAll();
    if (data.isEmpty() && file.error() != QFileDevice::NoError)
        return Failure(LoadError::Unreadable, file.errorString());
    return DecodePicture(std::move(data));
}

LoadResult DecodePicture(QByteArray data)
{
    if (data.isEmpty())
        return Failure(LoadError::Empty);

    const DecoderMessages messages;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(false);
    reader.setAllocationLimit(int((maxPixels * 4) >> 20) + 64);  // in MiB
    const QByteArray format = reader.format();
    if (format.isEmpty())
        return Failure(LoadError::Undecodable, messages.With(reader.errorString()));
    std::int64_t width = reader.size().width(), height = reader.size().height();
    const std::optional<BmpFacts> bmp = format == "bmp" ? ReadBmpFacts(data) : std::nullopt;
    if (bmp && !bmp->headerKnown)
        return Failure(LoadError::Damaged, QStringLiteral("not a valid BMP header"));
    if (bmp) {
        width = bmp->width;
        height = bmp->height;
    }
    if (width > 0 && height > 0 && width * height > maxPixels)
        return Failure(LoadError::TooLarge, QStringLiteral("%1 x %2 pixels, more than the limit of %3 megapixels")
                                             .arg(width).arg(height).arg(double(maxPixels) / (1 << 20)));
    if (bmp && bmp->bytesNeeded > data.size())
        return Failure(LoadError::Damaged, QStringLiteral("the file is truncated: %1 of %2 bytes")
                                            .arg(data.size()).arg(bmp->bytesNeeded));
    if (format == "png" && data.lastIndexOf(QByteArray("IEND")) < data.size() - 8)
        return Failure(LoadError::Damaged, QStringLiteral("no end chunk: the file is truncated"));
    if (format == "jpeg" && !JpegLooksComplete(data))
        return Failure(LoadError::Damaged, QStringLiteral("no end-of-image marker after the last scan"));

    QImage image = reader.read();
    if (image.isNull()) {
        const bool decodable = reader.error() == QImageReader::InvalidDataError ||
                               reader.error() == QImageReader::UnknownError;
        return Failure(decodable ? LoadError::Damaged : LoadError::Undecodable, messages.With(reader.errorString()));
    }
    image = Normalised(std::move(image));
    if (image.isNull())
        return Failure(LoadError::TooLarge, QStringLiteral("not enough memory to hold it"));
    LoadResult result;
    result.picture = std::make_shared<const Picture>(std::move(image));
    return result;
}

}  // namespace platform

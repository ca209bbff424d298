#include "platform/Picture.h"

#include "platform/Screen.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>

#include <cmath>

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

}  // namespace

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

LoadResult LoadPicture(const QString& path)
{
    LoadResult result;
    auto fail = [&result](LoadError error, QString detail = {}) {
        result.error = error;
        result.detail = std::move(detail);
        return result;
    };

    const QFileInfo info(path);
    if (!info.exists())
        return fail(LoadError::NotFound);
    if (info.isDir())
        return fail(LoadError::IsFolder);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(LoadError::Unreadable, file.errorString());
    QByteArray data = file.readAll();
    if (data.isEmpty())
        return fail(file.error() == QFileDevice::NoError ? LoadError::Empty : LoadError::Unreadable,
                    file.errorString());

    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(false);
    reader.setAllocationLimit(int((kMaxPicturePixels * 4) >> 20) + 64);  // in MiB
    const QByteArray format = reader.format();
    if (format.isEmpty())
        return fail(LoadError::Undecodable, reader.errorString());
    const QSize size = reader.size();
    if (size.isValid() && std::int64_t(size.width()) * size.height() > kMaxPicturePixels)
        return fail(LoadError::TooLarge,
                    QStringLiteral("%1 x %2 pixels, more than the limit of %3 megapixels")
                        .arg(size.width()).arg(size.height()).arg(kMaxPicturePixels >> 20));
    if (format == "jpeg" && !JpegLooksComplete(data))
        return fail(LoadError::Damaged, QStringLiteral("no end-of-image marker after the last scan"));

    QImage image = reader.read();
    if (image.isNull()) {
        const bool decodable = reader.error() == QImageReader::InvalidDataError ||
                               reader.error() == QImageReader::UnknownError;
        return fail(decodable ? LoadError::Damaged : LoadError::Undecodable, reader.errorString());
    }
    image = Normalised(std::move(image));
    if (image.isNull())
        return fail(LoadError::TooLarge, QStringLiteral("not enough memory to hold it"));
    result.picture = std::make_shared<const Picture>(std::move(image));
    return result;
}

}  // namespace platform

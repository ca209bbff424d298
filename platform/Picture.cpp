/*
 * Turns decoded images into shared, read-only picture objects and draws parts of them into a
 * drawing context. The three loading functions differ only in their source: each hands the size
 * test to the reader and passes what comes back through the same conversion. A picture keeps its
 * image beside an extent in HIMETRIC, fixed at construction, and rendering uses the ratio of the
 * two to find the pixels asked for.
 */
#include "platform/Picture.h"

#include "platform/Drawing.h"
#include "platform/Screen.h"

#include <cmath>
#include <memory>
#include <new>
#include <limits>

namespace platform {

namespace {

// Saturates: a picture too wide to measure is refused before it gets here.
std::int32_t PixelsToHimetric(std::int64_t pixels, float twipsPerPixel)
{
    // 100 pixels at 15 twips each are 1500 twips or 2645.83 HIMETRIC, rounded to 2646.
    const double himetric = std::round(double(pixels) * double(twipsPerPixel) * 2540.0 / 1440.0);
    return himetric < double(std::numeric_limits<std::int32_t>::max()) ? static_cast<std::int32_t>(himetric)
                                                                          : std::numeric_limits<std::int32_t>::max();
}


// The picture object measures in HIMETRIC at the screen's resolution: a
// picture too wide or tall for that is refused before it is decoded.
bool Measurable(std::int64_t width, std::int64_t height)
{
    const double limit = double(std::numeric_limits<std::int32_t>::max());
    return double(width) * double(TwipsPerPixelX()) * 2540.0 / 1440.0 < limit &&
           double(height) * double(TwipsPerPixelY()) * 2540.0 / 1440.0 < limit;
}

LoadResult AsPicture(files::Loaded loaded)
{
    LoadResult result;
    result.failure = std::move(loaded.failure);
    result.bitsPerChannel = loaded.bitsPerChannel;
    result.alpha = std::move(loaded.alpha);
    result.orientation = loaded.orientation;
    result.pages = loaded.pages;
    if (!result.failure) {
        try {
            result.picture = std::make_shared<const Picture>(std::move(loaded.image));
        } catch (const std::bad_alloc&) {
            // The alpha already moved into the result goes too, as there is no picture left for it
            // to belong to.
            result.failure = files::Failure::Reading(files::Failure::Kind::NoMemory);
            result.alpha = QImage();
        }
    }
    return result;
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
    // The extents are divisors below, so zero has to be turned away here.
    if (!target || target->isNull() || bounds || image_.isNull() || width_ <= 0 || height_ <= 0)
        return false;
    if (cx == 0 || cy == 0 || cxSrc == 0 || cySrc == 0)
        return true;
    // HIMETRIC with y up to the image's pixels with y down.
    const double sx = double(image_.width()) / width_;
    const double sy = double(image_.height()) / height_;
    // Image rows count down from the top, so ySrc is taken from the height and cySrc changes sign.
    // ySrc = height_ with cySrc = -height_ gives top 0 and a positive height, the whole image
    // upright; ySrc = 0 with cySrc = height_ gives a negative height and draws it upside down.
    QRectF source(xSrc * sx, (double(height_) - ySrc) * sy, cxSrc * sx, -double(cySrc) * sy);
    QImage image = image_;
    const bool flipX = source.width() < 0;
    const bool flipY = source.height() < 0;
    // A negative extent becomes a mirrored copy with a positive rectangle. Mirroring moves the
    // span as well: in an image 10 rows high, rows 7 to 10 become 0 to 3, hence height minus
    // bottom.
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

LoadResult LoadPicture(const QString& path, Transparency transparency, Orientation orientation)
{
    return AsPicture(files::ReadFile(path, transparency, Measurable, orientation));
}

LoadResult DecodePicture(QByteArray data, Transparency transparency, Orientation orientation)
{
    return AsPicture(files::ReadBytes(std::move(data), transparency, Measurable, orientation));
}

LoadResult ReadPicture(int fd, Transparency transparency, Orientation orientation)
{
    return AsPicture(files::ReadStream(fd, transparency, Measurable, orientation));
}

}  // namespace platform

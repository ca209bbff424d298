/*
 * Keeps the process-wide pixel limit and derives from it the file size limit and the refusal of an
 * oversized picture. The limit is one plain variable: set it while no other thread reads it.
 */
#include "codecs/Limits.h"

#include <QSize>
#include <QString>

#include <algorithm>
#include <climits>

namespace files {

namespace {

std::int64_t maxPixels = kMaxPicturePixels;

}  // namespace

void SetMaxPicturePixels(std::int64_t pixels) { maxPixels = pixels; }
std::int64_t MaxPicturePixels() { return maxPixels; }
// At the default 2^28 pixels this gives 2 GiB + 64 MiB.
std::int64_t MaxFileBytes() { return maxPixels * 8 + (std::int64_t(64) << 20); }

Failure PictureTooLarge(std::int64_t width, std::int64_t height)
{
    Failure f = Failure::Reading(Failure::Kind::TooLarge,
                                 QStringLiteral("%1 x %2 pixels, more than the limit of %3 megapixels")
                                     .arg(width).arg(height).arg(double(maxPixels) / (1 << 20)));
    // QSize holds ints, so longer sides are clamped; the message keeps the true numbers.
    f.size = QSize(int(std::min<std::int64_t>(width, INT_MAX)), int(std::min<std::int64_t>(height, INT_MAX)));
    f.limit = double(maxPixels) / (1 << 20);
    return f;
}

}  // namespace files

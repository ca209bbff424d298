/*
 * Copies or scales part of one image into another, and makes half-size copies, working in
 * horizontal bands of rows. DrawImage clips the destination to the target, then either converts
 * pixels straight into place or lets QPainter scale them through a view of the target's own rows.
 * HalvedImage averages 2x2 blocks into a new image. Both split the work with the banding helpers
 * in files, and take the writable pixel pointer before the bands of a direct copy start.
 */
#include "platform/Drawing.h"

#include "codecs/Convert.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform {

namespace {

// The bound keeps the later conversion to int points in range, and also rejects infinities, which
// equal their own floor; NaN fails the first test.
bool Integral(double v) { return v == std::floor(v) && std::abs(v) < 1e9; }

}  // namespace

bool DrawImage(QImage& target, const QRectF& dest, const QImage& image, const QRectF& source)
{
    if (target.isNull())
        return false;
    // Nothing to draw counts as success; false is left for a null target or a failed band
    // conversion.
    if (image.isNull() || dest.isEmpty() || source.isEmpty())
        return true;
    // toAlignedRect rounds outwards, so partly covered edge pixels are included: x 1.5 with width
    // 2 covers columns 1 to 3.
    const QRect area = dest.toAlignedRect() & target.rect();
    if (area.isEmpty())
        return true;

    // One to one at whole pixels: converted band by band straight into place.
    const bool exact = dest.size() == source.size() && Integral(dest.x()) && Integral(dest.y()) &&
                       Integral(source.x()) && Integral(source.y()) && image.depth() >= 8 &&
                       !image.hasAlphaChannel() && target.depth() >= 8;
    if (exact) {
        // Target to source offset. With dest x -4 and source x 0 the shift is 4: target column 0
        // reads source column 4.
        const QPoint shift = source.topLeft().toPoint() - dest.topLeft().toPoint();
        const QRect from = area.translated(shift) & image.rect();
        if (from.isEmpty())
            return true;
        const QPoint to = from.topLeft() - shift;
        const int rows = files::RowsPerBand(from.width());
        const std::size_t pixelBytes = std::size_t(target.depth() / 8);
        uchar* const bits = target.bits();  // detached once, here, not in the bands
        const qsizetype pitch = target.bytesPerLine();
        return files::EveryBand((from.height() + rows - 1) / rows, [&](std::int64_t b) {
            const int y = int(b) * rows;
            const int n = std::min(rows, from.height() - y);
            const QImage part = files::Band(image, from.x(), from.y() + y, from.width(), n).convertToFormat(target.format());
            if (part.isNull())
                return false;
            for (int i = 0; i < n; ++i)
                std::memcpy(bits + (to.y() + y + i) * pitch + std::size_t(to.x()) * pixelBytes, part.constScanLine(i),
                            std::size_t(from.width()) * pixelBytes);
            return true;
        });
        return true;
    }

    // Scaled: the same transformation for every band, each clipped to its rows.
    for (int y = area.top(); y <= area.bottom(); y += files::kBandRows) {
        const int n = std::min(files::kBandRows, area.bottom() + 1 - y);
        // Wraps the target's rows without copying, so the painter's row 0 is target row y; hence
        // the -y translation below.
        QImage band(target.scanLine(y), target.width(), n, target.bytesPerLine(), target.format());
        QPainter painter(&band);
        // Source mode replaces the target's pixels, alpha included, instead of blending over them.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        if (dest.size() != source.size())
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(dest.translated(0, -y), image, source);
    }
    return true;
}

QImage HalvedImage(const QImage& image)
{
    // With alpha, premultiplied: the mean of the products is the product of the means.
    const QImage::Format format =
        image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    const QImage in = files::ConvertImage(image, format);
    if (in.isNull())
        return in;
    // An odd last row or column is dropped (5 wide gives 2), but a side of 1 stays 1.
    const int w = std::max(1, in.width() / 2), h = std::max(1, in.height() / 2);
    QImage out(w, h, format);
    if (out.isNull())
        return out;
    uchar* const bits = out.bits();  // detached once, here, not in the bands
    const qsizetype pitch = out.bytesPerLine();
    const int rows = files::RowsPerBand(w);
    files::EveryBand((h + rows - 1) / rows, [&](std::int64_t b) {
        for (int y = int(b) * rows; y < std::min(h, int(b + 1) * rows); ++y) {
            // The clamp matters only for a side of 1, where the same row or column is read twice.
            const auto* a = reinterpret_cast<const QRgb*>(in.constScanLine(std::min(2 * y, in.height() - 1)));
            const auto* c = reinterpret_cast<const QRgb*>(in.constScanLine(std::min(2 * y + 1, in.height() - 1)));
            auto* o = reinterpret_cast<QRgb*>(bits + y * pitch);
            for (int x = 0; x < w; ++x) {
                const int x0 = std::min(2 * x, in.width() - 1), x1 = std::min(2 * x + 1, in.width() - 1);
                const QRgb p[4] = {a[x0], a[x1], c[x0], c[x1]};
                const auto mean = [&](int (*channel)(QRgb)) {
                    // Adding 2 rounds to nearest: 1, 2, 2, 2 gives 9 / 4 = 2, not 1.
                    return (channel(p[0]) + channel(p[1]) + channel(p[2]) + channel(p[3]) + 2) / 4;
                };
                o[x] = qRgba(mean(qRed), mean(qGreen), mean(qBlue), format == QImage::Format_RGB32 ? 255 : mean(qAlpha));
            }
        }
        return true;
    });
    return out;
}

}  // namespace platform

/*
 * Converts, flattens and turns whole pictures, and gives a null image when memory runs out.
 * ConvertImage cuts a picture into bands of RowsPerBand rows and hands them to EveryBand, which
 * runs them on the process's pool. OpaqueRgb32 converts through ConvertImage and then blends row
 * by row, while WithAlpha and Oriented work without bands.
 */
#include "codecs/Convert.h"

#include "filters/FastBlur.h"
#include "filters/ThreadPool.h"

#include <QTransform>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>

namespace files {

namespace {

// Qt does a conversion on the calling thread below 2 x 65536 pixels.
constexpr int kBandPixels = 65536;

}  // namespace

// A width of 4000 gives 16 rows; 500 would give 131 and is held to 64; 100000 would give none and
// still gets 1. A width of 0 counts as 1, so the division is defined.
int RowsPerBand(int width) { return std::clamp(kBandPixels / std::max(width, 1), 1, kBandRows); }

QImage Band(const QImage& image, int x, int y, int width, int rows)
{
    // The column is turned into whole bytes, so pixels must have at least 8 bits.
    const uchar* bits = image.constScanLine(y) + std::ptrdiff_t(x) * (image.depth() / 8);
    // The band points into the pixels of `image`, which must outlive it; the full picture's pitch
    // makes each row start where it does there.
    QImage band(bits, width, rows, image.bytesPerLine(), image.format());
    if (image.format() == QImage::Format_Indexed8)
        band.setColorTable(image.colorTable());
    return band;
}

bool EveryBand(std::int64_t bands, const std::function<bool(std::int64_t)>& band, int bandsPerThread)
{
    // Never Qt's threads (see the header): the process's one pool.
    static std::mutex busy;
    // Shared by the threads: once a band fails, those not yet begun are passed over.
    std::atomic<bool> ok{true};
    const auto run = [&](std::int64_t i, int) {
        try {
            if (ok && !band(i))
                ok = false;
        } catch (const std::bad_alloc&) {
            // Caught here so that it does not leave through the pool; the caller sees it as a
            // failed band.
            ok = false;
        }
    };
    // 100 bands at 8 a thread allow 12 threads at most; fewer than 16 bands get one.
    const int threads = int(std::min<std::int64_t>(filters::ThreadCount(), std::max<std::int64_t>(1, bands / std::max(1, bandsPerThread))));
    // Tried, not waited for: a caller that finds the lock taken goes on with a thread count of 1.
    std::unique_lock<std::mutex> lock(busy, std::try_to_lock);
    filters::ProcessPool().Run(lock.owns_lock() ? threads : 1, bands, run);
    return ok;
}

QImage ConvertImage(const QImage& image, QImage::Format format)
{
    if (image.isNull() || image.format() == format)
        return image;
    QImage result(image.size(), format);
    if (result.isNull())
        return result;
    const bool whole = image.depth() < 8;  // sub-byte pixels: bands start on bytes anyway
    const int rows = RowsPerBand(image.width());
    uchar* const bits = result.bits();  // detached once, here, not in the bands
    const qsizetype pitch = result.bytesPerLine();
    // Rounded up, so 100 rows in bands of 64 make two bands, the last of 36 rows. Each band writes
    // rows of its own in `result`, so the copying needs no lock.
    const bool ok = EveryBand((image.height() + rows - 1) / rows, [&](std::int64_t b) {
        const int y = int(b) * rows;
        const int n = std::min(rows, image.height() - y);
        QImage band = whole ? QImage(image.constScanLine(y), image.width(), n, image.bytesPerLine(), image.format())
                            : Band(image, 0, y, image.width(), n);
        if (whole)
            band.setColorTable(image.colorTable());
        const QImage part = band.convertToFormat(format);
        if (part.isNull())
            return false;
        const qsizetype bytes = std::min(part.bytesPerLine(), pitch);
        for (int i = 0; i < n; ++i)
            std::memcpy(bits + (y + i) * pitch, part.constScanLine(i), std::size_t(bytes));
        return true;
    });
    if (!ok)
        return QImage();
    return result;
}

QImage WithAlpha(const QImage& colours, const QImage& alpha)
{
    QImage out(colours.size(), QImage::Format_ARGB32);
    if (out.isNull())
        return out;
    for (int y = 0; y < out.height(); ++y) {
        const uchar* c = colours.constScanLine(y);
        const uchar* a = alpha.constScanLine(y);
        auto* o = reinterpret_cast<QRgb*>(out.scanLine(y));
        // The colour bytes lie blue first, while qRgba takes red first. `alpha` is read over the
        // whole size of `colours`, so it must be as large.
        for (int x = 0; x < out.width(); ++x)
            o[x] = qRgba(c[3 * x + 2], c[3 * x + 1], c[3 * x], a[x]);
    }
    return out;
}

QImage OpaqueRgb32(const QImage& image)
{
    if (image.isNull() || !image.hasAlphaChannel())
        return ConvertImage(image, QImage::Format_RGB32);
    const QImage premultiplied = ConvertImage(image, QImage::Format_ARGB32_Premultiplied);
    if (premultiplied.isNull())
        return premultiplied;
    QImage result(image.size(), QImage::Format_RGB32);
    if (result.isNull())
        return result;
    // Over white: each premultiplied channel gains what the alpha leaves.
    for (int y = 0; y < image.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(premultiplied.constScanLine(y));
        auto* out = reinterpret_cast<QRgb*>(result.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // A premultiplied channel is no greater than its alpha, so the sum stays within 255:
            // red 200 at alpha 128 is held as 100, gains 127 and becomes 227.
            const int rest = 255 - qAlpha(in[x]);
            out[x] = qRgb(qRed(in[x]) + rest, qGreen(in[x]) + rest, qBlue(in[x]) + rest);
        }
    }
    return result;
}

QImage Oriented(const QImage& image, int orientation)
{
    if (image.isNull() || orientation <= 1 || orientation > 8)
        return image;
    // 2 and 4 mirror, 3 turns half round; 5 to 8 turn a quarter, 5 and 7
    // after a mirror.
    const bool mirror = orientation == 2 || orientation == 3 || orientation == 5 || orientation == 7;
    const bool flip = orientation == 3 || orientation == 4;
    QImage turned = mirror || flip ? image.mirrored(mirror, flip) : image;
    if (turned.isNull() || orientation < 5)
        return turned;
    // 6 turns 90 degrees clockwise and 8 turns 270; 7 and 5 do the same to the mirrored picture.
    // Width and height change places.
    const int degrees = orientation == 6 || orientation == 7 ? 90 : 270;
    return turned.transformed(QTransform().rotate(degrees));
}

}  // namespace files

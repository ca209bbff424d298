// Conversions of whole pictures that never wait on Qt's helper threads.
// Qt splits large conversions and draws over a thread pool and waits for
// the parts; when a helper thread cannot be created (a memory limit), the
// wait never ends. Done a band of rows at a time, each part is small enough
// that Qt does it on the calling thread.
#pragma once

#include <QImage>

#include <cstdint>
#include <functional>

namespace files {

// Runs band(i) for every i in [0, bands) on our own threads: as many as the
// filters use, but no more than one per `bandsPerThread` bands. False when
// any band returned false or ran out of memory. One caller at a time gets
// the threads; another meanwhile runs its bands itself.
bool EveryBand(std::int64_t bands, const std::function<bool(std::int64_t)>& band, int bandsPerThread = 8);

// The most rows in a band: Qt draws on the calling thread below 96.
constexpr int kBandRows = 64;
// Rows in a band of a picture `width` pixels wide: few enough that Qt
// converts and draws it on the calling thread.
int RowsPerBand(int width);
// Rows [y, y + rows) of `image`, from column x, without a copy.
QImage Band(const QImage& image, int x, int y, int width, int rows);

// `image` converted to `format`; a null image when memory ran out.
QImage ConvertImage(const QImage& image, QImage::Format format);

// `image` turned as EXIF orientation `orientation` (1 to 8) says the stored
// picture is to be shown: mirrored and rotated, pixel for pixel. A null
// image when memory ran out.
QImage Oriented(const QImage& image, int orientation);

// 24-bit blue-green-red colours (Format_BGR888, a buffer's bytes) with
// alpha bytes (Format_Alpha8) of the same size, unchanged: straight, not
// premultiplied 32-bit pixels (Format_ARGB32). A null image when memory ran out.
QImage WithAlpha(const QImage& colours, const QImage& alpha);

// Opaque 32-bit pixels (Format_RGB32), any transparency flattened onto
// white; a null image when memory ran out.
QImage OpaqueRgb32(const QImage& image);

}  // namespace files

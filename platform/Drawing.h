// Image drawing and conversion that never wait on Qt's helper threads.
// Qt splits large draws and conversions over a thread pool and waits for
// the parts; when a helper thread cannot be created (a memory limit), the
// wait never ends. Done a band of rows at a time, each part is small enough
// that Qt does it on the calling thread.
#pragma once

#include <QImage>
#include <QRectF>

#include <cstdint>
#include <functional>

namespace platform {

// Runs band(i) for every i in [0, bands) on our own threads: as many as the
// filters use, but no more than one per `bandsPerThread` bands. False when
// any band returned false or ran out of memory. One caller at a time gets
// the threads; another meanwhile runs its bands itself.
bool EveryBand(std::int64_t bands, const std::function<bool(std::int64_t)>& band, int bandsPerThread = 8);

// Draws `source` of `image` into `dest` of `target`, replacing what was
// there (composition Source), smoothly scaled when the sizes differ.
// Returns false when the target is null.
bool DrawImage(QImage& target, const QRectF& dest, const QImage& image, const QRectF& source);

// `image` converted to `format`; a null image when memory ran out.
QImage ConvertImage(const QImage& image, QImage::Format format);

// Opaque 32-bit pixels (Format_RGB32), any transparency flattened onto
// white; a null image when memory ran out.
QImage OpaqueRgb32(const QImage& image);

}  // namespace platform

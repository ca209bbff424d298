// Drawing that never waits on Qt's helper threads (see codecs/Convert.h):
// done a band of rows at a time.
#pragma once

#include <QImage>
#include <QRectF>

namespace platform {

// Draws `source` of `image` into `dest` of `target`, replacing what was
// there (composition Source), smoothly scaled when the sizes differ.
// Returns false when the target is null.
bool DrawImage(QImage& target, const QRectF& dest, const QImage& image, const QRectF& source);

// Half the size each way (rounded down, at least 1), each pixel the average
// of the 2 x 2 it covers: for showing a picture reduced. 32-bit pixels out
// (Format_RGB32); a null image when memory ran out.
QImage HalvedImage(const QImage& image);

}  // namespace platform

// Drawing that never waits on Qt's helper threads (see files/Convert.h):
// done a band of rows at a time.
#pragma once

#include <QImage>
#include <QRectF>

namespace platform {

// Draws `source` of `image` into `dest` of `target`, replacing what was
// there (composition Source), smoothly scaled when the sizes differ.
// Returns false when the target is null.
bool DrawImage(QImage& target, const QRectF& dest, const QImage& image, const QRectF& source);

}  // namespace platform

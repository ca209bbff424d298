// Operations on the samples of a picture at its own depth.
#pragma once

#include "codecs/DeepPicture.h"

#include <QImage>

namespace files {

// The picture as a QImage for the 24-bit path (a TIFF read by a program
// that writes 8 bits, say): 16-bit or 8-bit formats Qt converts from.
QImage ToImage(const DeepPicture& picture);
// An 8-bit QImage's pixels (RGB or with alpha) as a deep picture of 8 bits.
DeepPicture FromImage(const QImage& image);

// A picture whose every pixel has equal colours, as grey (with its alpha);
// false, unchanged, when one has colour.
bool ReduceToGrey(DeepPicture& picture);

// The picture turned upright from EXIF orientation `orientation` (1 to 8),
// as the 24-bit reader turns its pictures.
void Orient(DeepPicture& picture, int orientation);

// Alpha onto white at the samples' depth, for a format that holds none.
void FlattenAlpha(DeepPicture& picture);

}  // namespace files

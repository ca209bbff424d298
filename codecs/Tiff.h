// TIFF through libtiff, in memory: 8 and 16 bits a sample, grey or RGB,
// with alpha, stripped or tiled, any compression libtiff decodes; other
// kinds (a palette, CMYK, YCbCr, 1-bit) through libtiff's RGBA reading at
// 8 bits. Written deflated with the horizontal predictor.
#pragma once

#include "codecs/Codec.h"
#include "codecs/DeepPicture.h"
#include "codecs/Failure.h"

namespace files {

// Whether a file's first bytes are a TIFF's: classic, or BigTIFF.
bool IsTiff(const QByteArray& head);
Failure DecodeTiff(const QByteArray& file, DeepPicture& picture);
Failure EncodeTiff(const DeepPicture& picture, QByteArray& file);

// TIFF as the reader and the writer see it: always at its depth.
extern const Codec kTiffCodec;

}  // namespace files

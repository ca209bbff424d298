// PNG decoded by libpng under our own error, warning and memory functions:
// one pass over the file, its damage told by libpng itself, nothing printed.
#pragma once

#include "codecs/DeepPicture.h"
#include "codecs/Failure.h"
#include "codecs/FileStructure.h"
#include "codecs/Limits.h"

#include <QImage>

namespace files {

bool IsPng(const QByteArray& head);
// Whether a file's first bytes are a PNG's of 16 bits a sample.
bool IsPng16(const QByteArray& head);

// A PNG's pixels: a file of 8 bits a sample or fewer in `image`
// (Format_ARGB32 with straight colours when it has an alpha channel or a
// transparent colour, else Format_RGB32), a 16-bit file in `deep` at its
// depth (`deep` then true). A transparent colour (tRNS) becomes an alpha
// channel, transparent exactly where a pixel equals it.
struct PngPixels {
    bool deep = false;
    QImage image;
    DeepPicture picture;
};

// Decodes `source`, refusing before any pixel memory is taken a picture
// whose side passes kMostPngSide, whose pixels pass MaxPicturePixels(), or
// that `fits` refuses.
Failure DecodePng(const ByteSource& source, PngPixels& out, SizeCheck fits = nullptr);

// A 16-bit PNG at its depth; any other PNG is refused.
Failure ReadPng16(const ByteSource& file, DeepPicture& picture);

}  // namespace files

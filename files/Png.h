// PNG for large pictures on every core. Each row gets the filter that makes
// its bytes smallest (the usual encoder's own choice: the least sum of the
// bytes read as signed), the rows are filtered in bands side by side, and the
// filtered stream is compressed in pieces side by side, each with the 32 KiB
// before it as its dictionary, joined into one zlib stream. The file holds
// the same pixels as one written in one piece; only its compressed bytes
// differ.
#pragma once

#include "files/Failure.h"

#include <QImage>
#include <QIODevice>

namespace files {

// Whether `image` is written this way: opaque 32-bit rows (written as RGB)
// or 32-bit rows with alpha, not premultiplied (written as RGBA), of at least
// a megapixel or with a side longer than libpng writes (a million pixels).
// The pieces depend on the picture alone, so a picture always gives the
// same file.
bool PngInPieces(const QImage& image);

// Encodes at zlib level `level` with the resolution of `image` in a pHYs
// chunk, as Qt's writer does, and writes to `device`.
Failure WritePngInPieces(const QImage& image, int level, QIODevice& device);

}  // namespace files

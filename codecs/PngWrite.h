// PNG for large pictures on every core. Each row gets the filter that makes
// its bytes smallest (the usual encoder's own choice: the least sum of the
// bytes read as signed), the rows are filtered in bands side by side, and the
// filtered stream is compressed in pieces side by side, each with the 32 KiB
// before it as its dictionary, joined into one zlib stream. The file holds
// the same pixels as one written in one piece; only its compressed bytes
// differ.
#pragma once

#include "codecs/DeepPicture.h"
#include "codecs/Failure.h"

#include <QImage>
#include <QIODevice>

#include <functional>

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

// Any picture as PNG rows: its header's facts and each row's bytes as the
// file holds them (16-bit samples big-endian). Written in the same pieces.
struct PngRows {
    int width = 0, height = 0;
    int colourType = 2;  // 0 grey, 2 RGB, 4 grey + alpha, 6 RGBA
    int bitDepth = 8;    // 8 or 16
    int bytesPerPixel = 3;
    int dotsPerMeterX = 0, dotsPerMeterY = 0;  // 0: no pHYs chunk
    std::function<void(int y, uchar* out)> row;
};
Failure WritePngRows(const PngRows& picture, int level, QIODevice& device);

// A picture at its depth, grey kept grey, its alpha at its depth.
Failure EncodeDeepPng(const DeepPicture& picture, QIODevice& device);

}  // namespace files

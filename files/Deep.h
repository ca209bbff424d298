// Pictures at their own depth: 8 or 16 bits a sample, grey or colour, with
// or without alpha, as TIFF, PNG and the portable anymaps hold them. The
// programs' 24-bit buffer is for everything else.
#pragma once

#include "files/Failure.h"

#include <QByteArray>
#include <QImage>
#include <QIODevice>

#include <cstdint>
#include <vector>

namespace files {

struct DeepPicture {
    std::int32_t width = 0, height = 0;
    int channels = 0;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
    int bits = 16;     // per sample as the file held it: 8 or 16
    int pages = 1;     // in the file; only the first is read
    // Interleaved rows without padding; 8-bit samples hold 0 .. 255; colours
    // straight (a TIFF's associated alpha is undone on reading).
    std::vector<std::uint16_t> samples;

    bool Alpha() const { return channels == 2 || channels == 4; }
    bool Grey() const { return channels <= 2; }
    std::int64_t RowSamples() const { return std::int64_t(width) * channels; }
};

// Whether `file` (its first bytes at least) is a TIFF.
bool IsTiff(const QByteArray& file);
class ByteSource;
// The first bytes of a file that tell NeedsDeepReader: a kilobyte, or as
// much of an anymap as its header may take (comments make it long).
QByteArray DeepHead(const ByteSource& source);

// Whether a file with this head is read by ReadDeep: a TIFF, a PGM or PPM
// whose samples pass 255, and with `png16` a 16-bit PNG.
bool NeedsDeepReader(const QByteArray& head, bool png16);

// Reads a whole file in memory as a deep picture when it is one the 24-bit
// buffer would lose depth or channels of: a TIFF of any depth, a 16-bit PNG,
// a PGM or PPM whose samples pass 255. False (nothing read, no failure) for
// any other file; else true, with the picture or the failure.
bool ReadDeep(const QByteArray& file, DeepPicture& picture, Failure& failure);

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

// Writes the picture in `format` ("tiff", "png", "ppm" or "pgm") at its
// depth into `device`. PPM holds colour, PGM grey: grey written as PPM is
// repeated in the three channels, colour written as PGM is refused. Alpha
// goes where the format holds it (TIFF, PNG).
Failure EncodeDeep(const DeepPicture& picture, const QByteArray& format, QIODevice& device);

// Whether the written bytes read back as this picture's size and depth.
bool DeepReadsBack(const QByteArray& file, const QByteArray& format, const DeepPicture& picture);

}  // namespace files

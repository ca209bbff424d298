// Pictures at their own depth, read and written: which files are read so,
// by which codec, and the round trip that proves a written one. The
// programs' 24-bit buffer is for everything else.
#pragma once

#include "codecs/DeepPicture.h"
#include "codecs/Failure.h"
#include "files/DeepPixels.h"

#include <QByteArray>
#include <QImage>
#include <QIODevice>

#include <cstdint>
#include <vector>

namespace files {

class ByteSource;
// The first bytes of a file that tell NeedsDeepReader: a kilobyte, or as
// much of an anymap as its header may take (comments make it long).
QByteArray DeepHead(const ByteSource& source);

// Whether a file with this head is read by ReadDeep: a TIFF, a PGM or PPM
// whose samples pass 255, and with `png16` a 16-bit PNG.
bool NeedsDeepReader(const QByteArray& head, bool png16);

// Reads a file as a deep picture when it is one the 24-bit
// buffer would lose depth or channels of: a TIFF of any depth, a 16-bit PNG,
// a PGM or PPM whose samples pass 255. False (nothing read, no failure) for
// any other file; else true, with the picture or the failure.
bool ReadDeep(const ByteSource& file, DeepPicture& picture, Failure& failure);
bool ReadDeep(const QByteArray& file, DeepPicture& picture, Failure& failure);

// Writes the picture in `format` ("tiff", "png", "ppm" or "pgm") at its
// depth into `device`. PPM holds colour, PGM grey: grey written as PPM is
// repeated in the three channels, colour written as PGM is refused. Alpha
// goes where the format holds it (TIFF, PNG).
Failure EncodeDeep(const DeepPicture& picture, const QByteArray& format, QIODevice& device);

// Whether the written file reads back as this picture's size and depth
// (read no further than the proof needs).
bool DeepReadsBack(const ByteSource& file, const QByteArray& format, const DeepPicture& picture);

}  // namespace files

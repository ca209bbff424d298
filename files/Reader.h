// Reading picture files: every check that a file is whole and within the
// limits comes before it is decoded, and a failure leaves nothing behind,
// also when memory runs out.
#pragma once

#include "codecs/Failure.h"
#include "codecs/Limits.h"
#include "files/Deep.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>

namespace files {

// What becomes of a picture's transparency: flattened onto white (the
// picture is opaque), or kept apart in Loaded::alpha.
enum class Transparency { Flatten, Keep };

// Whether a picture comes as stored, or turned upright as its EXIF
// orientation says (Loaded::orientation then says what was applied).
enum class Orientation { AsStored, Upright };

struct Loaded {
    QImage image;  // opaque 32-bit rows, or the file's own 24-bit ones for a binary PPM
    Failure failure;
    int bitsPerChannel = 8;  // as the file held it (16 for a 16-bit PNG)
    // With Transparency::Keep, for a picture that has it: its alpha bytes
    // (Format_Alpha8), while `image` holds the colours as stored.
    QImage alpha;
    int orientation = 1;  // the EXIF orientation applied: 1 for none
    int pages = 1;        // in the file (a TIFF's); only the first is read
};

// Reads a picture file (BMP, JPEG, PNG, PPM, and whatever else Qt's reader
// knows) as the decoder needs it. Only regular files are read; a pipe or a
// device is refused without blocking.
Loaded ReadFile(const QString& path, Transparency transparency, SizeCheck fits = nullptr,
                Orientation orientation = Orientation::AsStored);
// The same for a file's bytes already in memory.
Loaded ReadBytes(QByteArray data, Transparency transparency, SizeCheck fits = nullptr,
                 Orientation orientation = Orientation::AsStored);
// The same for a stream (a pipe, standard input), read to its end; refused
// as soon as it passes what any picture within the limit needs.
Loaded ReadStream(int fd, Transparency transparency, SizeCheck fits = nullptr,
                  Orientation orientation = Orientation::AsStored);

// A picture file read at its own depth, when it is one the 24-bit reader
// would lose depth or channels of (a TIFF, a 16-bit PNG, a PGM or PPM whose
// samples pass 255): `deep` then says so, with the picture or the failure.
// Otherwise `deep` is false and nothing was decoded.
struct DeepLoaded {
    bool deep = false;
    DeepPicture picture;
    Failure failure;
};
DeepLoaded ReadDeepFile(const QString& path);
// The same for a file's bytes in memory.
DeepLoaded ReadDeepBytes(const QByteArray& data);
// A stream read to its end into `data`; refused as soon as it passes what
// any picture within the limit needs.
Failure ReadStreamBytes(int fd, QByteArray& data);

}  // namespace files

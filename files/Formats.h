// The picture formats this program knows, one row each: their names and
// extensions, what they hold, how a written file is proved whole, and our
// own codec's hooks (codecs/Codec.h). Readers, writers, the command's
// options and the window's dialogs ask this table; no other file compares
// format names. A new format is a codec in codecs/ and a row here.
#pragma once

#include "codecs/Codec.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringView>

namespace files {

enum class FormatId { Png, Jpeg, Bmp, Ppm, Pgm, Pbm, Tiff, WebP, Ico, Other };

// How a file just written is shown to be the whole of what was encoded.
enum class Proof {
    WalkPng,       // its chunks walked to the end chunk, its header's size compared
    WalkJpeg,      // its markers walked to the end of image, the frame's size compared
    PpmHeader,     // a binary PPM's header and length
    BmpHeader,     // the headers and the length the pixels need
    ReadBack,      // read back at its depth by our own decoder (our own encoders)
    QtReader,      // its size read back by Qt's reader (formats we do not walk)
};

struct Format {
    FormatId id;
    const char* name;   // the writer's name, as Qt's reader and writer call it
    const char* label;  // as a file dialog shows it
    QList<const char*> extensions;  // lower case; the first is the one written
    bool alpha;      // holds transparency; otherwise it is flattened onto white
    bool depth;      // holds 16-bit samples: a deep picture is written at its depth
    bool greyOnly;   // holds grey pictures only
    bool metadata;   // holds EXIF, XMP, IPTC and an ICC profile
    bool quality;    // takes a quality (1 to 100)
    bool pages;      // may hold several pictures, of which the first is read
    int mostSide;    // the longest side it holds, 0 for no limit of its own
    bool ownWriter;  // 8-bit pictures too are encoded by our deep writer, not Qt's
    bool writable;   // written by this program (where Qt has the writer, for Qt's)
    bool window;     // offered by the window's save dialog
    Proof proof;
    const Codec* codec = nullptr;  // our own encoders and decoders, if any
};

const QList<Format>& Formats();
// The row of a writer's or reader's name ("jpeg"), or null.
const Format* FormatNamed(QByteArrayView name);
// The same, or for a name not in the table a row of its own: a format Qt's
// reader and writer may know, which holds nothing beyond the pixels.
const Format& FormatOrOther(QByteArrayView name);
// The row of a file name's extension, any case ("JPG"), or null.
const Format* FormatOfExtension(QStringView extension);
// The rows this program writes here, in the table's order.
QList<const Format*> WritableFormats();

}  // namespace files

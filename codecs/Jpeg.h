// JPEG read and written with the library itself where that is faster than
// Qt's reader and writer and gives the same pixels.
//
// Writing, for large pictures, on every core: the picture is cut into strips
// of whole MCU rows; each strip is encoded on its own, and their entropy-coded
// data are joined under one header with a restart marker between strips.
// A restart resets what the coder carries from block to block, so each
// strip's data is what one encoding of the whole picture with that restart
// interval holds: the blocks, tables and sampling are the usual encoder's,
// and the file decodes to exactly the pixels of a file written in one piece.
#pragma once

#include "codecs/Codec.h"
#include "codecs/Failure.h"

#include <QImage>
#include <QIODevice>
#include <QString>

namespace files {

// JPEG as the reader and the writer see it.
extern const Codec kJpegCodec;

// Whether `image` is written in strips: 24-bit blue-green-red rows of at
// least a megapixel, which make two strips or more. The strips depend on
// the picture's size alone, never on the number of threads, so that a
// picture always gives the same file.
bool JpegInStrips(const QImage& image);

// The chroma sampling a quality asks for: full colour from 90 on, as photographic tools
// write it; quarter resolution below.
ChromaSampling SamplingFor(int quality);

// Encodes `image` (24-bit blue-green-red rows) at `quality` (1 to 100) with
// a JFIF header of `dotsPerInch` and the chroma sampled as `sampling`, and
// writes it to `device`: in strips side by side where the picture makes two
// or more, else in one pass.
Failure WriteJpegInStrips(const QImage& image, int quality, int dotsPerInch, QIODevice& device,
                          ChromaSampling sampling = ChromaSampling::Quarter420);

// What became of a JPEG given to libjpeg here.
struct JpegRead {
    enum class Status {
        Decoded,     // whole and sound (the image, where one was asked for)
        NotHandled,  // not a kind decoded here, or the decoder gave up: Qt's reader's
        Damaged,     // the decoder warned of damaged data: `why`, in its words
        NoMemory,
    };
    Status status = Status::NotHandled;
    QImage image;
    QString why;
};

// Decodes an 8-bit three-component (YCbCr) JPEG straight into 24-bit
// blue-green-red rows, with the decoder's usual settings: the pixels Qt's
// reader gives. `size` is the size its header was found to have, already
// checked against the limits; a file that says otherwise is not decoded.
// Damage is told from the decoder's own warnings, counted by their codes,
// the same for every thread count. A picture of a megapixel or more whose
// file has restart markers that start whole rows is decoded in strips side
// by side (ReadJpegInStrips): the same pixels.
JpegRead ReadJpeg(const QByteArray& file, QSize size);

// For a JPEG that ReadJpeg does not decode (grey, CMYK): decodes it to its
// end, dropping the rows, to tell whether its data are damaged (Damaged)
// or sound (Decoded, no image), before Qt's reader decodes it.
JpegRead CheckJpeg(const QByteArray& file, QSize size);

// Whether a message in libjpeg's words (as libtiff passes on those of a
// JPEG-compressed TIFF) is a warning of damaged data: the same verdict as
// for a JPEG file's warnings.
bool JpegMessageIsDamage(const char* text);

// The file without the segments before its first scan that do not change
// its pixels: comments and application segments, but for APP0 (JFIF) and
// APP14 (Adobe: the colour transform). The file as it is when its header
// cannot be walked.
QByteArray JpegEssentials(const QByteArray& file);

// The strips alone, at any size: a null image when the file is not a
// baseline three-component scan whose restarts start rows, or when a strip
// fails. Each strip is decoded from the restart that starts its first row,
// with the rows around it that smooth chroma upsampling reaches into.
QImage ReadJpegInStrips(const QByteArray& file, QSize size);

}  // namespace files

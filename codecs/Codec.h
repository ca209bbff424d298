// What one of our codecs does for its format, as the reader and the writer
// call it: each format's codec file defines its hooks, and the table of
// formats (files/Formats.cpp) names them in the format's row. A hook is null
// where Qt's reader or writer serves.
#pragma once

#include "codecs/DeepPicture.h"
#include "codecs/Failure.h"
#include "codecs/Limits.h"

#include <QByteArray>
#include <QImage>
#include <QIODevice>

#include <cstdint>
#include <optional>

namespace files {

class ByteSource;

// How a format that subsamples its colour (JPEG) samples the chroma: at
// full resolution, halved across, or halved both ways.
enum class ChromaSampling { Full444, Half422, Quarter420 };

// What an 8-bit picture is written with.
struct EncodeSettings {
    int quality = -1;  // 1 to 100 for the formats that have one; -1: the format's own
    std::optional<ChromaSampling> sampling;  // unset: as the quality asks
};

// What the reader learns of a file before it decodes it.
struct FileFacts {
    QByteArray head;  // its first kilobyte
    // The size its header declares, where a codec read it (sized).
    bool sized = false;
    std::int64_t width = 0, height = 0;
    std::int64_t end = -1;  // where its structure ends, where a codec walked it
    QByteArray bytes;       // all of it, where a codec read it whole
    void Size(std::int64_t w, std::int64_t h)
    {
        sized = true;
        width = w;
        height = h;
    }
    bool HasPixels() const { return sized && width > 0 && height > 0; }
};

// A picture one of our decoders gave the reader.
struct Decoded {
    bool handled = false;  // false: Qt's reader is to decode the file
    Failure failure;
    QImage image;          // 8 bits a sample or fewer
    bool ready = false;    // `image` is in the reader's form already (no alpha to split)
    bool deep = false;     // 16 bits a sample, in `picture`
    DeepPicture picture;

    static Decoded Refusal(Failure failure)
    {
        Decoded d;
        d.handled = true;
        d.failure = std::move(failure);
        return d;
    }
    // A picture in the reader's form already.
    static Decoded Ready(QImage image)
    {
        Decoded d;
        d.handled = true;
        d.image = std::move(image);
        d.ready = true;
        return d;
    }
};

// A format's own encoders and decoders (codecs/), as the reader and the
// writer call them; each hook is null where Qt's reader or writer serves.
struct Codec {
    // Reading: whether our decoder takes a file with this head outright,
    // before Qt's reader looks at it; otherwise, for a file Qt's reader
    // knows as this format, the size its header declares (a failure for a
    // header that is none), whether the file holds all the header promises,
    // our decoder (not handled: Qt's reader decodes it), and the bytes Qt's
    // reader is to be given instead of the file.
    bool (*recognises)(const QByteArray& head) = nullptr;
    Failure (*declare)(const ByteSource& source, FileFacts& facts) = nullptr;
    Failure (*complete)(const ByteSource& source, const FileFacts& facts) = nullptr;
    Decoded (*decode)(const ByteSource& source, FileFacts& facts, SizeCheck fits) = nullptr;
    QByteArray (*forQtReader)(const FileFacts& facts) = nullptr;
    // Pictures at their depth: whether a file with this head is read so
    // (`png16`: a 16-bit PNG too, where the 24-bit reader does not decode
    // it itself), reading the file (its head given), and writing one.
    bool (*readsDeep)(const QByteArray& head, bool png16) = nullptr;
    Failure (*readDeep)(const ByteSource& file, const QByteArray& head, DeepPicture& picture) = nullptr;
    Failure (*writeDeep)(const DeepPicture& picture, QIODevice& device) = nullptr;
    // Whether a file just written at depth holds the whole of `picture`,
    // reading of it no more than the proof needs.
    bool (*readsBack)(const ByteSource& file, const DeepPicture& picture) = nullptr;
    // 8-bit pictures, as the writer gets them: whether our encoder writes
    // this one, and writing it (a quality of 0 or less: the format's
    // default).
    bool (*writes)(const QImage& picture, const EncodeSettings& settings) = nullptr;
    Failure (*write)(const QImage& picture, const EncodeSettings& settings, QIODevice& device) = nullptr;
    // Whether the picture goes to the encoder as it is (a view, no copy in
    // 32-bit pixels): the encoder converts what it needs a row at a time.
    bool (*takesAsItIs)(const QImage& picture) = nullptr;
    // What Qt's writer is given instead of the picture (null: no memory).
    QImage (*forQtWriter)(const QImage& picture) = nullptr;
    // The quality a picture is written at when none is asked.
    int (*quality)(const QImage& picture) = nullptr;
};


}  // namespace files

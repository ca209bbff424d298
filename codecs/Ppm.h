// Portable anymaps: the sizes their headers declare, and 8-bit binary PPM
// (the format pipelines pass pictures in) read and written straight from
// and into 24-bit rows on every core.
#pragma once

#include "codecs/Codec.h"
#include "codecs/DeepPicture.h"
#include "codecs/Failure.h"

#include <QByteArray>
#include <QImage>
#include <QIODevice>
#include <QSize>

#include <cstdint>
#include <optional>

namespace files {

class ByteSource;

// The first `count` numbers of a portable anymap's header, after its two
// magic bytes, with blanks and comments between them; `end` is where the
// last one ends. False when the head holds fewer.
bool ReadPnmNumbers(const QByteArray& head, std::int64_t* numbers, int count, qsizetype* end);

// Where an 8-bit binary PPM's pixels start (after "P6", width, height,
// 255 and one blank, comments allowed), or -1 for any other anymap.
qsizetype BinaryPpmStart(const QByteArray& head);

// The size a portable anymap's header declares (P1 to P6); nothing when
// the head is not an anymap's.
std::optional<QSize> ReadPnmSize(const QByteArray& head);

// An 8-bit binary PPM's pixels, from `start`, read into 24-bit rows that
// hold its bytes in the file's own order; bands of rows are read side by
// side. The caller has checked the size and that the file holds it all.
Failure ReadBinaryPpm(const ByteSource& source, qsizetype start, int width, int height, QImage& image);

// Binary PPM from 24-bit blue-green-red rows, in the form Qt's writer gives
// it ("P6\nW H\n255\n", then red, green, blue), without a converted copy of
// the whole picture.
void WriteBinaryPpm(const QImage& image, QIODevice& device);

// How far into an anymap its header is looked for: comments may make it long.
inline constexpr qsizetype kMostPnmHeader = qsizetype(1) << 20;

// Where the samples of an anymap start, with its width, height and maximum
// in `numbers`: -1 when it is not a P2, P3, P5 or P6 whose maximum passes 255.
qsizetype DeepPnmStart(const QByteArray& file, std::int64_t numbers[3]);
// Such an anymap's samples from `start`, at 16 bits (scaled when its
// maximum is not 65535): binary or plain.
Failure ReadDeepPnm(const QByteArray& file, std::int64_t width, std::int64_t height, std::int64_t maximum,
                    qsizetype start, DeepPicture& p);
// The same for a binary one (P5, P6) of `channels` channels, read from the
// file straight into the picture's samples.
Failure ReadBinaryDeepPnm(const ByteSource& file, int channels, std::int64_t width, std::int64_t height,
                          std::int64_t maximum, qsizetype start, DeepPicture& p);
// A picture at its depth as a binary PGM (grey only) or PPM (grey repeated
// in three channels), its alpha left out.
Failure EncodeDeepPnm(const DeepPicture& p, bool grey, QIODevice& device);

// The anymaps as the reader and the writer see them.
extern const Codec kPpmCodec;
extern const Codec kPgmCodec;
extern const Codec kPbmCodec;

}  // namespace files

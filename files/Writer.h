// Writing a picture file so that nothing is lost: the picture is encoded
// into a new file beside the target, and only when every byte of it is
// written and on the disk does it replace the target. On any failure the
// target stays as it was and no partial file is left behind.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>

#include "codecs/Codec.h"
#include "codecs/Failure.h"
#include "files/AtomicFile.h"
#include "files/Deep.h"
#include "files/Metadata.h"

namespace files {

// Writes `image` to `path` in `format`, a writer's name ("png", "jpeg",
// "bmp", "ppm"); `quality` 1 to 100 for the formats that have one, or -1
// for the writer's own. A link is followed and the file it names is
// replaced; an existing target that is not a regular file is refused. A new
// file gets the permissions the user's umask gives, a replaced one keeps
// its own. `metadata`, where given and the format holds it, goes into the
// file before it takes the target's place; what of it was left out goes
// into `notices`, one line a block, with the reason.
Failure SavePicture(const QImage& image, const QString& path, const QByteArray& format, int quality = -1,
                    const Metadata* metadata = nullptr, QStringList* notices = nullptr);
// The same with the chroma sampling too (JPEG; unset: full colour from
// quality 90 on, quartered below).
Failure SavePicture(const QImage& image, const QString& path, const QByteArray& format,
                    const EncodeSettings& settings, const Metadata* metadata = nullptr,
                    QStringList* notices = nullptr);

// Writes `image` to a stream (standard output, a pipe) as it is encoded,
// every write checked; there is nothing to rename, so a failure may leave
// part of the picture in the stream.
Failure WritePicture(const QImage& image, int fd, const QByteArray& format, int quality = -1);
Failure WritePicture(const QImage& image, int fd, const QByteArray& format, const EncodeSettings& settings);

// The same for a picture at its own depth, in "tiff", "png", "ppm" or "pgm".
Failure SaveDeepPicture(const DeepPicture& picture, const QString& path, const QByteArray& format,
                        const Metadata* metadata = nullptr, QStringList* notices = nullptr);
Failure WriteDeepPicture(const DeepPicture& picture, int fd, const QByteArray& format);


}  // namespace files

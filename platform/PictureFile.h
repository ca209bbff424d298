// Writing a picture file so that nothing is lost: the picture is encoded
// into a new file beside the target, and only when every byte of it is
// written and on the disk does it replace the target. On any failure the
// target stays as it was and no partial file is left behind.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>

#include "platform/Metadata.h"

namespace platform {

enum class SaveError { None, NoPicture, NoName, NotRegular, Folder, NoMemory, Encoder, Metadata, System };

struct SaveResult {
    bool ok = false;
    SaveError error = SaveError::None;
    QString reason;       // in English, the system's own words where it gave them
    int systemError = 0;  // the errno, for SaveError::System
    QStringList notices;  // metadata that was left out, one line a block, with the reason

    // "PATH: cannot write (reason)", for the command line.
    QString Message(const QString& path) const;
};

// Writes `image` to `path` in `format`, a writer's name ("png", "jpeg",
// "bmp", "ppm"); `quality` 1 to 100 for the formats that have one, or -1
// for the writer's own. A link is followed and the file it names is
// replaced; an existing target that is not a regular file is refused. A new
// file gets the permissions the user's umask gives, a replaced one keeps
// its own. `metadata`, where given and the format holds it, goes into the
// file before it takes the target's place.
SaveResult SavePicture(const QImage& image, const QString& path, const QByteArray& format, int quality = -1,
                       const Metadata* metadata = nullptr);

// Writes `image` to a stream (standard output, a pipe) as it is encoded,
// every write checked; there is nothing to rename, so a failure may leave
// part of the picture in the stream.
SaveResult WritePicture(const QImage& image, int fd, const QByteArray& format, int quality = -1);

// Removes the files being written at this moment; safe in a signal handler.
void RemoveFilesInFlight();
// From now on SIGINT, SIGTERM and SIGHUP remove the files being written,
// then end the process as the signal would have.
void RemoveFilesInFlightOnSignals();

}  // namespace platform

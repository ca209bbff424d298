// A file replaced so that nothing is lost: written under a hidden name
// beside its target, which it takes the place of only once committed;
// removed otherwise, and on SIGINT, SIGTERM and SIGHUP.
#pragma once

#include "codecs/Failure.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace files {

class AtomicFile {
public:
    AtomicFile();
    ~AtomicFile();  // removes the hidden file unless it was committed
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // The hidden file beside the file `path` stands for (links followed):
    // an existing target must be a regular file, whose owner, group and
    // mode the new one takes; a new one gets the umask's permissions.
    Failure Open(const QString& path);
    int Descriptor() const;
    // Synced, closed and renamed into place.
    Failure Commit();

private:
    struct Hidden;
    std::unique_ptr<Hidden> hidden_;
    QByteArray target_;
};

// Removes the files being written at this moment; safe in a signal handler.
void RemoveFilesInFlight();
// From now on SIGINT, SIGTERM and SIGHUP remove the files being written,
// then end the process as the signal would have.
void RemoveFilesInFlightOnSignals();

}  // namespace files

/*
 * Checks a file just written through its still open descriptor, and reads its bytes back for later
 * use. ProvesWhole first compares the size on disk with the bytes produced, then lets the format's
 * row in the table choose the check: a structure walk, header arithmetic, or Qt's reader. The
 * descriptor stays the caller's and is not closed here; `why` and `error` are written without a
 * null test.
 */
#include "files/Proof.h"

#include "codecs/FileStructure.h"
#include "codecs/Ppm.h"
#include "files/FileNames.h"
#include "files/Formats.h"

#include <QFile>
#include <QImageReader>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace files {

namespace {

// Whether the written file reads back as a picture of the intended size,
// through Qt's reader: for the formats we have no walker of our own for.
bool ReadsBack(int fd, QSize size)
{
    // QFile takes over the descriptor at its current offset, which writing has left elsewhere.
    if (lseek(fd, 0, SEEK_SET) != 0)
        return false;
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return false;
    QImageReader reader(&file);
    // Only the size is asked for; read() is not called, so the pixels are not decoded here.
    return reader.size() == size;
}

}  // namespace

// Our own walkers, so that no reader's limits refuse a valid file.
bool ProvesWhole(int fd, const QByteArray& format, QSize size, std::int64_t length, QString* why)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *why = SystemReason(errno);
        return false;
    }
    if (std::int64_t(st.st_size) != length) {
        *why = QStringLiteral("the file holds %1 of the %2 bytes written").arg(std::int64_t(st.st_size)).arg(length);
        return false;
    }
    const FileSource source(fd, length);
    QSize declared;
    bool whole = false;
    switch (FormatOrOther(format).proof) {
    // The walk must stop exactly at `length`, so bytes after the picture's end fail too.
    case Proof::WalkJpeg: whole = JpegEnd(source, &declared) == length && declared == size; break;
    case Proof::WalkPng: whole = PngEnd(source, &declared) == length && declared == size; break;
    case Proof::PpmHeader:
        if (const QByteArray head = Head(source, 1024); head.startsWith("P6")) {
            std::int64_t numbers[3];
            qsizetype end = 0;
            const qsizetype start = BinaryPpmStart(head);
            // Three bytes a pixel after the header: 2 x 2 pixels behind an 11-byte header make 11
            // + 12 = 23 bytes.
            whole = start > 0 && ReadPnmNumbers(head, numbers, 3, &end) && numbers[0] == size.width() &&
                    numbers[1] == size.height() && start + 3 * numbers[0] * numbers[1] == length;
        } else {
            whole = ReadsBack(fd, size);
        }
        break;
    case Proof::BmpHeader:
        if (BmpFacts facts; ReadBmpFacts(Head(source, 1024), facts))
            whole = facts.width == size.width() && facts.height == size.height() && facts.bytesNeeded > 0 &&
                    facts.bytesNeeded <= length;
        else
            whole = ReadsBack(fd, size);
        break;
    case Proof::ReadBack:
    case Proof::QtReader: whole = ReadsBack(fd, size); break;
    }
    if (!whole)
        *why = QStringLiteral("the encoder did not write a complete picture");
    return whole;
}

// The whole of a file just written, read back for the metadata library.
bool ReadWhole(int fd, std::int64_t length, QByteArray& bytes, int* error)
{
    bytes = QByteArray(qsizetype(length), Qt::Uninitialized);
    for (std::int64_t done = 0; done < length;) {
        const ssize_t r = pread(fd, bytes.data() + done, std::size_t(length - done), off_t(done));
        if (r < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before `length`; read sets no errno then, so EIO stands in.
        if (r <= 0) {
            *error = r < 0 ? errno : EIO;
            return false;
        }
        done += r;
    }
    return true;
}

}  // namespace files

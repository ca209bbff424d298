// Why a picture file could not be read or written: one type for the reader
// and the writer, so that every caller tells the user the same way.
#pragma once

#include <QSize>
#include <QString>

namespace files {

struct Failure {
    enum class Kind {
        None,
        NotFound,     // reading: no such file
        Folder,       // the name is a folder's
        NotRegular,   // a pipe, a device, a socket: `detail` says which
        System,       // the system refused a call: `systemError`, in `detail` its words
        Empty,        // reading: a file of no bytes
        TooLarge,     // reading: beyond the limits, `detail` says how far
        NoMemory,
        Undecodable,  // reading: not a picture the readers know
        Damaged,      // reading: the data are damaged or cut short
        NoPicture,    // writing: nothing to write
        NoName,       // writing: an empty file name
        Encoder,      // writing: the encoder failed or wrote less than a whole picture
        Metadata,     // writing: the metadata library could not rewrite the file
    };
    enum class Step { Read, Write };

    Kind kind = Kind::None;
    Step step = Step::Read;
    QString detail;       // in English, the system's or the decoder's own words where they gave them
    int systemError = 0;  // the errno of the call that failed, for Kind::System
    // For Kind::TooLarge, the measures `detail` gives in words: the size the
    // picture declares (empty when the file's length was what passed), and
    // the limit it passed, in megapixels, or in pixels a side for a PNG.
    QSize size;
    double limit = 0;
    bool limitIsSide = false;

    explicit operator bool() const { return kind != Kind::None; }
    // "PATH: reason" for a read, "PATH: cannot write (reason)" for a write.
    QString Message(const QString& path) const;

    static Failure Reading(Kind kind, QString detail = {});
    static Failure Writing(Kind kind, QString detail = {});
    // The system's refusal of a call, with its errno: pass errno straight
    // from the call that failed, before anything else can change it.
    static Failure SystemError(Step step, int error);
};

// The system's own words for an errno value ("No space left on device").
QString SystemReason(int error);

}  // namespace files

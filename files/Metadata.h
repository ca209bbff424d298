// A picture file's metadata (EXIF with its orientation, camera and GPS
// tags; XMP; IPTC; the ICC colour profile; the comment), carried from the
// file a picture came from to the file written from it.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

namespace files {

class Metadata {
public:
    // What `path` holds; empty when it holds none, or is of a type that
    // cannot (PPM), or cannot be read. A block that cannot be read (a
    // damaged XMP packet) is left out, and Notices() says so.
    static Metadata From(const QString& path);

    bool Empty() const { return !image_; }
    // Carries it into `file`, a whole JPEG, PNG, TIFF or WebP file in
    // memory, which it rewrites there. A block the file cannot take (too
    // large for the format, damaged) is left out and named in `notices`
    // with the reason; the rest goes in. False, with the reason, only when
    // the file itself cannot be read or rewritten by the metadata library.
    bool WriteInto(QByteArray& file, QStringList* notices, QString* why) const;
    // What could not be read from the source, one line a block.
    const QStringList& Notices() const { return notices_; }
    // For a picture written upright (its stored orientation applied): the
    // orientation tags, EXIF's and XMP's, say 1 (as stored) from now on.
    void SetUpright();

    Metadata();
    ~Metadata();
    Metadata(Metadata&&) noexcept;
    Metadata& operator=(Metadata&&) noexcept;

private:
    struct Source;
    std::unique_ptr<Source> image_;
    QStringList notices_;
};

// A file's EXIF orientation, 1 to 8 (1: as stored); 1 when it has none or
// its metadata cannot be read.
int ReadOrientation(const QByteArray& file);
// The same for the file at `path`, read by the metadata library as it needs.
int ReadOrientation(const QString& path);

}  // namespace files

// A picture file's metadata (EXIF with its orientation, camera and GPS
// tags; XMP; IPTC; the ICC colour profile; the comment), carried from the
// file a picture came from to the file written from it.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace platform {

class Metadata {
public:
    // What `path` holds; empty when it holds none, or is of a type that
    // cannot (PPM), or cannot be read.
    static Metadata From(const QString& path);

    bool Empty() const { return !image_; }
    // Writes it into the file at `path` (JPEG, PNG, TIFF, WebP), which it
    // rewrites. Formats that hold no metadata (BMP, PPM) are left alone and
    // count as done. False, with the reason, when the file cannot take it.
    bool WriteInto(const QByteArray& path, QString* why) const;

    Metadata();
    ~Metadata();
    Metadata(Metadata&&) noexcept;
    Metadata& operator=(Metadata&&) noexcept;

private:
    struct Source;
    std::unique_ptr<Source> image_;
};

// Whether files of a writer's format ("jpeg", "png", ...) hold metadata.
bool FormatHoldsMetadata(const QByteArray& format);

}  // namespace platform

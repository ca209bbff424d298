// A decoded picture held by reference: measured in HIMETRIC (1/100 mm), able
// to render any part of itself, scaled, into a drawing context.
#pragma once

#include "files/Reader.h"
#include "platform/Gdi.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>
#include <memory>

namespace platform {

class Picture {
public:
    // Measures the image at the screen's current resolution, so that it
    // imports back at exactly its pixel size whatever its file says.
    explicit Picture(QImage image);
    // An explicit extent in HIMETRIC.
    Picture(QImage image, std::int32_t himetricWidth, std::int32_t himetricHeight);

    std::int32_t Width() const { return width_; }
    std::int32_t Height() const { return height_; }
    const QImage& Image() const { return image_; }

    // Draws the source rectangle (HIMETRIC, y axis up; a negative extent runs
    // down or left) into the destination rectangle (pixels). The bounds are
    // for metafiles and must be null.
    bool Render(HDC dc, std::int32_t x, std::int32_t y, std::int32_t cx, std::int32_t cy,
                std::int32_t xSrc, std::int32_t ySrc, std::int32_t cxSrc, std::int32_t cySrc,
                const void* bounds) const;

private:
    QImage image_;
    std::int32_t width_;
    std::int32_t height_;
};

// Shared between the picture boxes that show it; never drawn into.
using StdPicture = std::shared_ptr<const Picture>;

using files::Orientation;
using files::Transparency;

struct LoadResult {
    StdPicture picture;
    files::Failure failure;
    int bitsPerChannel = 8;  // as the file held it (16 for a 16-bit PNG)
    // With Transparency::Keep, for a picture that has it: its alpha bytes
    // (Format_Alpha8), while the picture holds the colours as stored.
    QImage alpha;
    int orientation = 1;  // the EXIF orientation applied: 1 for none
    int pages = 1;        // in the file (a TIFF's); only the first is read

    // "PATH: reason", in English, for the command line.
    QString Message(const QString& path) const { return failure.Message(path); }
};

// Loads a picture file through files::ReadFile, into a picture object
// measured at the screen's resolution; one too large to measure is refused
// before it is decoded. Alpha is flattened onto white unless kept.
LoadResult LoadPicture(const QString& path, Transparency transparency = Transparency::Flatten,
                       Orientation orientation = Orientation::AsStored);
// The same for a file's bytes already in memory.
LoadResult DecodePicture(QByteArray data, Transparency transparency = Transparency::Flatten,
                         Orientation orientation = Orientation::AsStored);
// The same for a stream (a pipe, standard input), read to its end; refused
// as soon as it passes what any picture within the limit needs.
LoadResult ReadPicture(int fd, Transparency transparency = Transparency::Flatten,
                       Orientation orientation = Orientation::AsStored);

}  // namespace platform

#include "files/Formats.h"

#include "codecs/Bmp.h"
#include "codecs/Jpeg.h"
#include "codecs/Png.h"
#include "codecs/Ppm.h"
#include "codecs/Tiff.h"

#include <QImageWriter>

namespace files {

const QList<Format>& Formats()
{
    // id, name, label, extensions, alpha, depth, grey only, metadata,
    // quality, pages, most side, own writer, writable, window, proof, codec
    static const QList<Format> formats{
        {FormatId::Png, "png", "PNG", {"png"}, true, true, false, true, false, false, 0, false, true, true,
         Proof::WalkPng, &kPngCodec},
        {FormatId::Jpeg, "jpeg", "JPEG", {"jpg", "jpeg"}, false, false, false, true, true, false, 0, false, true,
         true, Proof::WalkJpeg, &kJpegCodec},
        {FormatId::Bmp, "bmp", "BMP", {"bmp"}, false, false, false, false, false, false, 0, false, true, true,
         Proof::BmpHeader, &kBmpCodec},
        {FormatId::Ppm, "ppm", "PPM", {"ppm"}, false, true, false, false, false, false, 0, false, true, false,
         Proof::PpmHeader, &kPpmCodec},
        {FormatId::Tiff, "tiff", "TIFF", {"tiff", "tif"}, true, true, false, true, false, true, 0, true, true, true,
         Proof::ReadBack, &kTiffCodec},
        {FormatId::Pgm, "pgm", "PGM", {"pgm"}, false, true, true, false, false, false, 0, true, true, false,
         Proof::ReadBack, &kPgmCodec},
        {FormatId::WebP, "webp", "WebP", {"webp"}, true, false, false, true, false, false, 0, false, true, false,
         Proof::QtReader},
        // An icon holds at most 256 x 256 pixels.
        {FormatId::Ico, "ico", "ICO", {"ico"}, false, false, false, false, false, false, 256, false, true, false,
         Proof::QtReader},
        // Read only: Qt's writer would make the picture black and white.
        {FormatId::Pbm, "pbm", "PBM", {"pbm"}, false, false, false, false, false, false, 0, false, false, false,
         Proof::QtReader, &kPbmCodec},
    };
    return formats;
}

const Format* FormatNamed(QByteArrayView name)
{
    for (const Format& f : Formats())
        if (name == f.name)
            return &f;
    return nullptr;
}

const Format& FormatOrOther(QByteArrayView name)
{
    static const Format other{FormatId::Other, "", "", {}, false, false, false, false, false, false, 0, false, false,
                              false, Proof::QtReader};
    const Format* f = FormatNamed(name);
    return f ? *f : other;
}

const Format* FormatOfExtension(QStringView extension)
{
    const QString lower = extension.toString().toLower();
    for (const Format& f : Formats())
        for (const char* e : f.extensions)
            if (lower == QLatin1String(e))
                return &f;
    return nullptr;
}

QList<const Format*> WritableFormats()
{
    static const QList<const Format*> writable = [] {
        const QList<QByteArray> qt = QImageWriter::supportedImageFormats();
        QList<const Format*> out;
        for (const Format& f : Formats())
            if (f.writable && (f.ownWriter || qt.contains(f.name)))
                out << &f;
        return out;
    }();
    return writable;
}

}  // namespace files

#include "codecs/Png.h"

#include "codecs/FileStructure.h"
#include "codecs/PngRead.h"
#include "codecs/PngWrite.h"

#include <zlib.h>

#include <algorithm>

namespace files {

const Codec kPngCodec{
    .recognises = [](const QByteArray& head) { return IsPng(head); },
    .decode =
        [](const ByteSource& source, FileFacts&, SizeCheck fits) {
            PngPixels png;
            if (Failure failed = DecodePng(source, png, fits))
                return Decoded::Refusal(std::move(failed));
            Decoded d;
            d.handled = true;
            d.deep = png.deep;
            d.image = std::move(png.image);
            d.picture = std::move(png.picture);
            return d;
        },
    .readsDeep = [](const QByteArray& head, bool png16) { return png16 && IsPng16(head); },
    .readDeep = [](const ByteSource& file, const QByteArray&, DeepPicture& picture) { return ReadPng16(file, picture); },
    .writeDeep = &EncodeDeepPng,
    .readsBack =
        [](const ByteSource& file, const DeepPicture& picture) {
            // Walked to its end chunk, its header compared.
            QSize size;
            const QByteArray head = Head(file, 25);
            return PngEnd(file, &size) == file.Size() && size == QSize(picture.width, picture.height) &&
                   head.size() == 25 && int(static_cast<unsigned char>(head[24])) == picture.bits;
        },
    .writes = [](const QImage& picture, const EncodeSettings&) { return PngInPieces(picture); },
    .write =
        [](const QImage& picture, const EncodeSettings& settings, QIODevice& device) {
            // Qt's writer's zlib level for the quality: 0..100 onto 9..0.
            const int quality = settings.quality;
            const int level = quality > 0 ? (100 - std::min(quality, 100)) * 9 / 91 : Z_DEFAULT_COMPRESSION;
            return WritePngInPieces(picture, level, device);
        },
    // Large pictures at a fast level: a fraction of the default level's time
    // for a file about 1 % larger (docs/performance.md, "Choices in the code").
    // Small pictures keep the default: their time does not matter.
    .quality = [](const QImage& picture) {
        return std::int64_t(picture.width()) * picture.height() >= (std::int64_t(1) << 20) ? 80 : 0;
    },
};

}  // namespace files

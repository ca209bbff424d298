#include "codecs/Jpeg.h"

#include "codecs/FileStructure.h"

#include <algorithm>

namespace files {

namespace {

bool IsBgr(const QImage& picture) { return picture.format() == QImage::Format_BGR888; }

// Qt's writer's quality when none is asked.
int Quality(const EncodeSettings& settings) { return settings.quality > 0 ? std::min(settings.quality, 100) : 75; }

ChromaSampling Sampling(const EncodeSettings& settings)
{
    return settings.sampling ? *settings.sampling : SamplingFor(Quality(settings));
}

}  // namespace

const Codec kJpegCodec{
    // The size from our walk of its segments (Qt's reader keeps every
    // comment and application segment in a list it appends to from its
    // start, which takes a time that grows with their square).
    .declare =
        [](const ByteSource& source, FileFacts& facts) {
            QSize size;
            facts.end = JpegEnd(source, &size);
            facts.Size(size.width(), size.height());
            return Failure();
        },
    // The decoder fills a file that ends early with grey and calls it a success.
    .complete =
        [](const ByteSource&, const FileFacts& facts) {
            return facts.end < 0 ? Failure::Reading(Failure::Kind::Damaged,
                                                    QStringLiteral("no end-of-image marker after the last scan"))
                                 : Failure();
        },
    // Decoded here where it can be (see Jpeg.h): Qt's reader, which converts
    // every row on its way, takes a third longer. Whether its data are
    // damaged is told by libjpeg's own warnings, for those Qt's reader
    // decodes too (their messages may be silenced).
    .decode =
        [](const ByteSource& source, FileFacts& facts, SizeCheck) {
            facts.bytes = source.All();  // read once, for the decoders and the orientation
            if (!facts.HasPixels())
                return Decoded();
            const QSize size(int(facts.width), int(facts.height));
            JpegRead decoded = ReadJpeg(facts.bytes, size);
            if (decoded.status == JpegRead::Status::NotHandled)
                decoded = CheckJpeg(facts.bytes, size);
            switch (decoded.status) {
            case JpegRead::Status::Damaged: return Decoded::Refusal(Failure::Reading(Failure::Kind::Damaged, decoded.why));
            case JpegRead::Status::NoMemory: return Decoded::Refusal(Failure::Reading(Failure::Kind::NoMemory));
            case JpegRead::Status::NotHandled: return Decoded();
            case JpegRead::Status::Decoded: break;
            }
            if (decoded.image.isNull())
                return Decoded();  // sound, and Qt's reader's to decode
            return Decoded::Ready(std::move(decoded.image));
        },
    // Without the segments that do not change its pixels (comments,
    // application data but for the JFIF and Adobe headers), however many.
    .forQtReader = [](const FileFacts& facts) { return JpegEssentials(facts.bytes); },
    // Ours where the picture makes strips, and wherever the chroma is not
    // quartered (Qt's writer always quarters it); else Qt's, whose bytes
    // ours are then.
    .writes =
        [](const QImage& picture, const EncodeSettings& settings) {
            return JpegInStrips(picture) || (IsBgr(picture) && Sampling(settings) != ChromaSampling::Quarter420);
        },
    .write =
        [](const QImage& picture, const EncodeSettings& settings, QIODevice& device) {
            // The quality and resolution Qt's writer would use.
            return WriteJpegInStrips(picture, Quality(settings), qRound(picture.dotsPerMeterX() * 0.0254), device,
                                     Sampling(settings));
        },
    // Qt's JPEG writer converts a row at a time as it writes.
    .takesAsItIs = [](const QImage&) { return true; },
    // But a BGR picture it turns into RGB a row at a time, each row a new
    // image: far slower for a small photograph, and an allocation a row,
    // which pictures written side by side wait for. Converted first
    // (resolution and texts kept), the bytes are the same.
    .forQtWriter = [](const QImage& picture) {
        return IsBgr(picture) ? picture.convertToFormat(QImage::Format_RGB888) : picture;
    },
};

}  // namespace files

/*
 * Judges a BMP by its headers and leaves the decoding to Qt's reader. Both hooks parse the head
 * afresh with ReadBmpFacts and share no state; a head that is not a BMP's passes both without a
 * failure.
 */
#include "codecs/Bmp.h"

#include "codecs/FileStructure.h"

namespace files {

const Codec kBmpCodec{
    .declare =
        [](const ByteSource&, FileFacts& facts) {
            BmpFacts bmp;
            if (!ReadBmpFacts(facts.head, bmp))
                return Failure();
            if (!bmp.headerKnown)
                return Failure::Reading(Failure::Kind::Damaged, QStringLiteral("not a valid BMP header"));
            facts.Size(bmp.width, bmp.height);
            return Failure();
        },
    .complete =
        [](const ByteSource& source, const FileFacts& facts) {
            BmpFacts bmp;
            if (!ReadBmpFacts(facts.head, bmp))
                return Failure();
            // Stays -1 for compressed or unknown layouts, so they pass this test; the run-length
            // ones are walked below.
            if (bmp.bytesNeeded > source.Size())
                return Failure::Reading(Failure::Kind::Damaged, QStringLiteral("the file is truncated: %1 of %2 bytes")
                                                                    .arg(source.Size())
                                                                    .arg(bmp.bytesNeeded));
            // Compression 2 packs two pixels to a byte, which changes how far the walk skips over
            // literal pixels.
            if ((bmp.compression == 1 || bmp.compression == 2) &&
                !BmpRunsComplete(source, bmp.offset, bmp.height, bmp.compression == 2))
                return Failure::Reading(Failure::Kind::Damaged,
                                        QStringLiteral("the run-length data ends before the last row"));
            return Failure();
        },
};

}  // namespace files

/*
 * Finds where a PNG or JPEG ends and what a BMP's headers promise, without decoding pixels. PngEnd
 * jumps from chunk to chunk with ReadAt, while WalkJpeg and BmpRunsComplete each read forward
 * through a Scanner of their own; JpegEnd is WalkJpeg with a visitor that picks out the size.
 * ReadBmpFacts works on a head already read and yields the offset, height and compression that
 * BmpRunsComplete is called with.
 */
#include "codecs/FileStructure.h"

#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <memory>
#include <climits>
#include <limits>
#include <vector>

namespace files {

QByteArray Head(const ByteSource& source, int n)
{
    QByteArray head(n, Qt::Uninitialized);
    const std::int64_t r = source.ReadAt(0, head.data(), n);
    // A read error gives an empty head, a short source a shorter one.
    head.resize(r > 0 ? qsizetype(r) : 0);
    return head;
}

std::int64_t PngEnd(const ByteSource& source, QSize* size)
{
    char head[24];
    if (source.ReadAt(0, head, 24) != 24 || std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) != 0)
        return -1;
    // Sizes are held at INT_MAX, as larger ones would not fit QSize's int; `size` is left alone
    // when the first chunk is not IHDR.
    if (size && std::memcmp(head + 12, "IHDR", 4) == 0)
        *size = QSize(int(std::min<std::uint32_t>(qFromBigEndian<std::uint32_t>(head + 16), INT_MAX)),
                      int(std::min<std::uint32_t>(qFromBigEndian<std::uint32_t>(head + 20), INT_MAX)));
    std::int64_t at = 8;
    char chunk[8];
    while (source.ReadAt(at, chunk, 8) == 8) {
        const std::int64_t length = qFromBigEndian<std::uint32_t>(chunk);
        // The 12 are the length, type and checksum, four bytes each: an empty chunk at 1000 ends
        // at 1012. A length beyond the file makes the next read fall short, which ends the walk.
        at += 12 + length;
        if (std::memcmp(chunk + 4, "IEND", 4) == 0)
            return at <= source.Size() ? at : -1;
    }
    return -1;
}

std::int64_t WalkJpeg(const ByteSource& source, const std::function<bool(const JpegMarker&)>& visit)
{
    Scanner in(source, 0);
    if (in.Get() != 0xFF || in.Get() != 0xD8)
        return -1;
    bool inScan = false;
    for (;;) {
        JpegMarker m{};
        if (inScan) {
            // Coded data: runs to the next 0xFF that is not a stuffed zero.
            if (!in.SkipToFF())
                return -1;
        } else if (in.Get() != 0xFF) {
            return -1;
        }
        m.from = m.at = in.Position() - 1;
        m.code = in.Get();
        while (m.code == 0xFF) {  // fill bytes
            m.at = in.Position() - 1;
            m.code = in.Get();
        }
        if (m.code < 0)
            return -1;
        if (inScan && m.code == 0x00)
            continue;
        m.inScan = inScan;
        m.end = in.Position();
        if (m.code == 0xD9)
            return visit(m) ? m.end : -1;
        if (m.code == 0x01 || (m.code >= 0xD0 && m.code <= 0xD7)) {  // no length; a restart keeps the scan going
            if (!visit(m))
                return -1;
            continue;
        }
        const int hi = in.Get(), lo = in.Get();
        if (hi < 0 || lo < 0 || ((hi << 8) | lo) < 2)
            return -1;
        m.length = (hi << 8) | lo;
        // The length counts its own two bytes but not the marker's: at 100 with length 17 the
        // segment ends at 119. Those two are already read, so 15 are left to skip.
        m.end = m.at + 2 + m.length;
        if (m.end > source.Size() || !visit(m))
            return -1;
        in.Skip(m.length - 2);
        // Coded data follows a scan's header; any other segment ends that state until the next
        // scan.
        inScan = m.code == 0xDA;
    }
}

std::int64_t JpegEnd(const ByteSource& source, QSize* size)
{
    return WalkJpeg(source, [&](const JpegMarker& m) {
        // A frame header: precision, then the height and width.
        const bool frame = m.code >= 0xC0 && m.code <= 0xCF && m.code != 0xC4 && m.code != 0xC8 && m.code != 0xCC;
        // Seven bytes cover the length, the precision and both sizes; the sizes begin five bytes
        // after the marker's 0xFF, height first.
        unsigned char d[4];
        if (size && frame && m.length >= 7 && source.ReadAt(m.at + 5, reinterpret_cast<char*>(d), 4) == 4)
            *size = QSize((d[2] << 8) | d[3], (d[0] << 8) | d[1]);
        return true;
    });
}

bool BmpRunsComplete(const ByteSource& source, std::int64_t offset, std::int64_t height, bool fourBit)
{
    Scanner in(source, offset);
    std::int64_t y = 0;
    while (y < height) {
        const int count = in.Get(), code = in.Get();
        if (count < 0 || code < 0)
            return false;
        // Rows are counted by line ends and downward moves alone, so the pixels in a run are not
        // checked against the width.
        if (count > 0)
            continue;  // a run of one value
        if (code == 0) {
            ++y;  // end of line
        } else if (code == 1) {
            return true;  // end of bitmap
        } else if (code == 2) {
            // The sideways part of a move does not matter here; the downward part may pass several
            // rows at once.
            in.Get();
            const int dy = in.Get();
            if (dy < 0)
                return false;
            y += dy;
        } else {
            // Literal pixels are padded to an even number of bytes: five take 3 and 1 of padding
            // at 4 bits, 5 and 1 at 8 bits. A skip past the end shows at the next Get.
            const std::int64_t bytes = fourBit ? (code + 1) / 2 : code;
            in.Skip(bytes + (bytes & 1));
        }
    }
    return true;
}

bool ReadBmpFacts(const QByteArray& head, BmpFacts& facts)
{
    // 26 bytes reach just past the bit count of the oldest header; the longer ones need 34, up to
    // the end of the compression field.
    if (head.size() < 26 || !head.startsWith("BM"))
        return false;
    const auto* d = reinterpret_cast<const uchar*>(head.constData());
    const std::uint32_t offset = qFromLittleEndian<std::uint32_t>(d + 10);
    const std::uint32_t headerSize = qFromLittleEndian<std::uint32_t>(d + 14);
    facts.offset = offset;
    std::uint32_t bits = 0;
    if (headerSize == 12) {  // the oldest header: 16-bit sizes
        facts.width = qFromLittleEndian<std::uint16_t>(d + 18);
        facts.height = qFromLittleEndian<std::uint16_t>(d + 20);
        bits = qFromLittleEndian<std::uint16_t>(d + 24);
    } else if (headerSize >= 40 && head.size() >= 34) {
        facts.width = qFromLittleEndian<std::int32_t>(d + 18);
        facts.height = qFromLittleEndian<std::int32_t>(d + 22);
        bits = qFromLittleEndian<std::uint16_t>(d + 28);
        facts.compression = qFromLittleEndian<std::uint32_t>(d + 30);
    } else {
        facts.headerKnown = false;
        return true;
    }
    if (headerSize != 12 && headerSize != 40 && headerSize != 52 && headerSize != 56 && headerSize != 64 &&
        headerSize != 108 && headerSize != 124)
        facts.headerKnown = false;
    // A negative height marks rows stored from the top down. In 64 bits even -2^31 can be negated.
    if (facts.height < 0)
        facts.height = -facts.height;
    const std::uint32_t compression = facts.compression;
    if (facts.width > 0 && facts.height > 0 && (compression == 0 || compression == 3) && bits > 0 && bits <= 32) {
        // Both sizes may be up to 2^31: a product past any file's size saturates.
        const std::int64_t row = ((facts.width * bits + 31) / 32) * 4;
        // Rows are padded to four bytes: 10 pixels of 24 bits need 30 and take 32, so 100 rows
        // from offset 54 need 3254. `row` is at least 4 here, and dividing by it finds an overflow
        // before the product is made.
        facts.bytesNeeded = facts.height > (std::numeric_limits<std::int64_t>::max() - offset) / row
                                ? std::numeric_limits<std::int64_t>::max()
                                : std::int64_t(offset) + row * facts.height;
    }
    return true;
}

}  // namespace files

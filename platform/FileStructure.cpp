/*
 * Walks the byte structure of PNG, JPEG, BMP and PNM pictures without decoding a pixel, to learn
 * where a picture ends, its size and whether its data is all there. The PNG and JPEG walkers hop
 * from chunk to chunk or segment to segment through a ByteSource and give the offset just past the
 * end mark, or -1 when the chain breaks first. The BMP and PNM header readers work on leading
 * bytes already in memory, which Head can supply. For run-length BMP data the offset and height
 * found in the header are what BmpRunsComplete needs to walk the runs.
 */
#include "platform/FileStructure.h"

#include <QtEndian>

#include <algorithm>
#include <cctype>
#include <climits>
#include <limits>

namespace platform {

// A source shorter than n gives a shorter array and a failed read an empty one, so callers must
// check the size before indexing.
QByteArray Head(const ByteSource& source, int n)
{
    QByteArray head(n, Qt::Uninitialized);
    const std::int64_t r = source.ReadAt(0, head.data(), n);
    head.resize(r > 0 ? qsizetype(r) : 0);
    return head;
}

std::int64_t PngEnd(const ByteSource& source, QSize* size)
{
    char head[24];
    if (source.ReadAt(0, head, 24) != 24 || std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) != 0)
        return -1;
    // The size is set only when IHDR is the first chunk; otherwise *size keeps what it held. The
    // fields are unsigned 32-bit, so they are capped at INT_MAX to keep the ints from turning
    // negative.
    if (size && std::memcmp(head + 12, "IHDR", 4) == 0)
        *size = QSize(int(std::min<std::uint32_t>(qFromBigEndian<std::uint32_t>(head + 16), INT_MAX)),
                      int(std::min<std::uint32_t>(qFromBigEndian<std::uint32_t>(head + 20), INT_MAX)));
    std::int64_t at = 8;
    char chunk[8];
    while (source.ReadAt(at, chunk, 8) == 8) {
        const std::int64_t length = qFromBigEndian<std::uint32_t>(chunk);
        // A chunk is 4 bytes of length, 4 of type, the data and 4 of CRC: an IHDR of 13 data bytes
        // at 8 puts the next chunk at 33. The sum is 64-bit, so a huge length moves past the end
        // and the next read fails.
        at += 12 + length;
        if (std::memcmp(chunk + 4, "IEND", 4) == 0)
            return at <= source.Size() ? at : -1;
    }
    return -1;
}

std::int64_t JpegEnd(const ByteSource& source, QSize* size)
{
    Scanner in(source, 0);
    if (in.Get() != 0xFF || in.Get() != 0xD8)
        return -1;
    // Holds a marker code already read, or -1 when the next one must still be fetched. Scan data
    // ends only by reading into the following marker, which is handed to the next pass this way.
    int marker = -1;
    for (;;) {
        if (marker < 0) {
            if (in.Get() != 0xFF)
                return -1;
            // Extra 0xFF bytes may pad the space before a marker code.
            do
                marker = in.Get();
            while (marker == 0xFF);
        }
        if (marker < 0)
            return -1;
        if (marker == 0xD9)
            return in.Position();
        const int m = marker;
        marker = -1;
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7))
            continue;  // no length
        const int hi = in.Get(), lo = in.Get();
        // The length counts its own two bytes, so less than 2 is malformed and would make the skip
        // below negative.
        if (hi < 0 || lo < 0 || ((hi << 8) | lo) < 2)
            return -1;
        const int length = (hi << 8) | lo;
        // A frame header: precision, then the height and width.
        if (size && m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC && length >= 7) {
            // Length (2), precision (1) and the two sizes (4) make the 7 bytes taken off the skip.
            // C4, C8 and CC lie in the same range but are not frame headers.
            in.Get();
            const int h1 = in.Get(), h0 = in.Get(), w1 = in.Get(), w0 = in.Get();
            *size = QSize((w1 << 8) | w0, (h1 << 8) | h0);
            in.Skip(length - 7);
        } else {
            in.Skip(length - 2);
        }
        if (m != 0xDA)
            continue;
        // Entropy-coded data: runs to the next marker that is neither a
        // stuffed zero nor a restart.
        while (marker < 0) {
            if (!in.SkipToFF())
                return -1;
            int next = in.Get();
            while (next == 0xFF)
                next = in.Get();
            if (next < 0)
                return -1;
            // FF 00 and FF D3 stay in the loop; FF D9 leaves it, and the next pass returns the
            // position after it. Progressive files come through here once per scan.
            if (next != 0x00 && !(next >= 0xD0 && next <= 0xD7))
                marker = next;
        }
    }
}

// Follows the run-length codes, counting rows only. True at an end-of-bitmap code or once `height`
// rows have gone by; false when the data stops before either.
bool BmpRunsComplete(const ByteSource& source, std::int64_t offset, std::int64_t height, bool fourBit)
{
    Scanner in(source, offset);
    std::int64_t y = 0;
    while (y < height) {
        const int count = in.Get(), code = in.Get();
        if (count < 0 || code < 0)
            return false;
        if (count > 0)
            continue;  // a run of one value
        if (code == 0) {
            ++y;  // end of line
        } else if (code == 1) {
            return true;  // end of bitmap
        } else if (code == 2) {
            // The sideways part of a jump does not matter for counting rows.
            in.Get();
            const int dy = in.Get();
            if (dy < 0)
                return false;
            y += dy;
        } else {
            // `code` literal pixels follow, padded to an even byte count. With code 5, four-bit
            // pixels take 3 bytes and skip 4; eight-bit ones take 5 and skip 6.
            const std::int64_t bytes = fourBit ? (code + 1) / 2 : code;
            in.Skip(bytes + (bytes & 1));
        }
    }
    return true;
}

// False means too short or not a BMP at all. A header of unfamiliar size still returns true, with
// headerKnown cleared, so callers must look at both.
bool ReadBmpFacts(const QByteArray& head, BmpFacts& facts)
{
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
    // Sizes outside this list are flagged, yet the fields read above are kept.
    if (headerSize != 12 && headerSize != 40 && headerSize != 52 && headerSize != 56 && headerSize != 64 &&
        headerSize != 108 && headerSize != 124)
        facts.headerKnown = false;
    // A negative height only means that rows run top-down.
    if (facts.height < 0)
        facts.height = -facts.height;
    const std::uint32_t compression = facts.compression;
    // Only unpacked pixels have a size that follows from the header; for other compressions
    // bytesNeeded is left alone. Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits,
    // giving 16 bytes.
    if (facts.width > 0 && facts.height > 0 && (compression == 0 || compression == 3) && bits > 0 && bits <= 32) {
        // Both sizes may be up to 2^31: a product past any file's size saturates.
        const std::int64_t row = ((facts.width * bits + 31) / 32) * 4;
        facts.bytesNeeded = facts.height > (std::numeric_limits<std::int64_t>::max() - offset) / row
                                ? std::numeric_limits<std::int64_t>::max()
                                : std::int64_t(offset) + row * facts.height;
    }
    return true;
}

// Reads `count` decimal numbers after the two-byte magic. *end, set only on success, is the index
// just past the last digit taken.
bool ReadPnmNumbers(const QByteArray& head, std::int64_t* numbers, int count, qsizetype* end)
{
    qsizetype i = 2;
    for (int k = 0; k < count; ++k) {
        for (;;) {  // blanks and comments
            while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i])))
                ++i;
            if (i < head.size() && head[i] == '#') {
                while (i < head.size() && head[i] != '\n')
                    ++i;
                continue;
            }
            break;
        }
        if (i >= head.size() || !std::isdigit(static_cast<unsigned char>(head[i])))
            return false;
        std::int64_t n = 0;
        // The cap stops the digits long before n could overflow 64 bits.
        while (i < head.size() && std::isdigit(static_cast<unsigned char>(head[i])) && n < (std::int64_t(1) << 40))
            n = n * 10 + (head[i++] - '0');
        numbers[k] = n;
    }
    *end = i;
    return true;
}

// Exactly one blank separates the maximum value from the pixels, so "P6 4 2 255\n" gives 11.
// Requiring that blank also rejects a head cut off in the middle of the last number.
qsizetype BinaryPpmStart(const QByteArray& head)
{
    std::int64_t numbers[3];
    qsizetype i = 0;
    if (!head.startsWith("P6") || !ReadPnmNumbers(head, numbers, 3, &i) || numbers[2] != 255 ||
        i >= head.size() || !std::isspace(static_cast<unsigned char>(head[i])))
        return -1;
    return i + 1;
}

}  // namespace platform

/*
 * Checks PNG, JPEG and BMP files for completeness by walking their chunks, markers or run codes,
 * without building a picture. Everything but the BMP header check reads through a ByteSource, so
 * the same walk serves a descriptor or bytes in memory. PngEnd and JpegEnd find where the picture
 * ends and the size it declares; PngDamage goes further and inflates the image data, feeding it to
 * PngRows to count rows and check filter bytes. JpegEnd is a visitor on WalkJpeg. For bitmaps,
 * ReadBmpFacts works out the bytes that uncompressed pixels need, while BmpRunsComplete follows
 * run-length data.
 */
#include "files/FileStructure.h"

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
    head.resize(r > 0 ? qsizetype(r) : 0);
    return head;
}

std::int64_t PngEnd(const ByteSource& source, QSize* size)
{
    char head[24];
    if (source.ReadAt(0, head, 24) != 24 || std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) != 0)
        return -1;
    if (size && std::memcmp(head + 12, "IHDR", 4) == 0)
        *size = QSize(int(std::min<std::uint32_t>(qFromBigEndian<std::uint32_t>(head + 16), INT_MAX)),
                      int(std::min<std::uint32_t>(qFromBigEndian<std::uint32_t>(head + 20), INT_MAX)));
    std::int64_t at = 8;
    char chunk[8];
    while (source.ReadAt(at, chunk, 8) == 8) {
        const std::int64_t length = qFromBigEndian<std::uint32_t>(chunk);
        // A chunk is 4 bytes of length, 4 of type, its data and 4 of checksum, hence 12 more than
        // its length. The position is 64-bit, so a false length cannot wrap it, and each step is
        // at least 12, so the walk ends.
        at += 12 + length;
        if (std::memcmp(chunk + 4, "IEND", 4) == 0)
            return at <= source.Size() ? at : -1;
    }
    return -1;
}

namespace {

// The rows a PNG's image data hold, filter byte first, pass by pass
// (one pass, or Adam7's seven), and which of their bytes is next.
class PngRows {
public:
    PngRows(std::uint32_t width, std::uint32_t height, int bitsPerPixel, bool interlaced)
    {
        static const int x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
        static const int y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
        // An interlaced pass takes the columns x0, x0 + dx and so on, and its width is the count
        // of those inside the picture. At width 4, p = 1 starts at column 4 and has (4 + 7 - 4) /
        // 8 = 0 columns. Such a pass has no bytes in the stream and must not be listed, or
        // Complete would wait for rows that do not come.
        for (int p = 0; p < (interlaced ? 7 : 1); ++p) {
            const std::uint64_t w = interlaced ? (std::uint64_t(width) + dx[p] - 1 - x0[p]) / dx[p] : width;
            const std::uint64_t h = interlaced ? (std::uint64_t(height) + dy[p] - 1 - y0[p]) / dy[p] : height;
            if (w > 0 && h > 0)
                passes_.push_back({1 + (w * std::uint64_t(bitsPerPixel) + 7) / 8, h});
        }
    }
    // Takes decompressed bytes; false at a row with an unknown filter.
    bool Take(const unsigned char* data, std::size_t n)
    {
        // Rows may be split anywhere between calls; at_, row_ and pass_ carry the place over. Each
        // step takes the rest of the row or of the data, whichever is shorter.
        for (std::size_t i = 0; i < n;) {
            if (pass_ >= passes_.size())
                return true;  // more than the rows need: the reader only warns
            const Pass& p = passes_[pass_];
            if (at_ == 0 && data[i] > 4)
                return false;
            const std::uint64_t step = std::min<std::uint64_t>(p.rowBytes - at_, n - i);
            i += std::size_t(step);
            at_ += step;
            if (at_ == p.rowBytes) {
                at_ = 0;
                if (++row_ == p.rows) {
                    row_ = 0;
                    ++pass_;
                }
            }
        }
        return true;
    }
    bool Complete() const { return pass_ >= passes_.size(); }

private:
    struct Pass {
        // rowBytes counts the filter byte: 10 pixels of 1 bit take 1 + 17 / 8 = 3.
        std::uint64_t rowBytes, rows;
    };
    std::vector<Pass> passes_;
    std::size_t pass_ = 0;
    std::uint64_t row_ = 0, at_ = 0;
};

// Bits per pixel for a valid depth and colour type, or 0.
int PngBitsPerPixel(int depth, int colourType)
{
    const auto oneOf = [depth](std::initializer_list<int> depths) {
        return std::find(depths.begin(), depths.end(), depth) != depths.end();
    };
    // Type 6 at 16 bits gives 4 * 16 = 64. A depth not allowed for its type gives 0, which
    // PngDamage reports as an impossible header.
    switch (colourType) {
    case 0: return oneOf({1, 2, 4, 8, 16}) ? depth : 0;
    case 2: return oneOf({8, 16}) ? 3 * depth : 0;
    case 3: return oneOf({1, 2, 4, 8}) ? depth : 0;
    case 4: return oneOf({8, 16}) ? 2 * depth : 0;
    case 6: return oneOf({8, 16}) ? 4 * depth : 0;
    default: return 0;
    }
}

struct Inflater {
    z_stream z{};
    bool ready = false;
    Inflater() { ready = inflateInit(&z) == Z_OK; }
    ~Inflater()
    {
        if (ready)
            inflateEnd(&z);
    }
    // A copy would share zlib's inner state and end it twice.
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

}  // namespace

QString PngDamage(const ByteSource& source)
{
    std::int64_t at = 8;
    char head[8];
    std::vector<unsigned char> data(1 << 16), out(1 << 16);
    std::unique_ptr<PngRows> rows;
    Inflater inflater;
    if (!inflater.ready)
        return QStringLiteral("no memory to check the image data");
    bool ended = false, first = true, palette = false, sawPalette = false, sawData = false;
    while (source.ReadAt(at, head, 8) == 8) {
        const std::uint32_t length = qFromBigEndian<std::uint32_t>(head);
        const QByteArray type(head + 4, 4);
        // Bit 0x20 makes the first letter lower case, which marks a chunk that decoders may
        // ignore: IDAT is critical, tEXt is not.
        const bool critical = (head[4] & 0x20) == 0;
        for (const char c : type)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
                return QStringLiteral("a chunk of an invalid type");
        if (length > 0x7FFFFFFFu)
            return QStringLiteral("%1: a chunk's length is out of range").arg(QString::fromLatin1(type));
        if (first != (type == "IHDR"))
            return first ? QStringLiteral("the header chunk is missing") : QStringLiteral("IHDR: out of place");
        if (type == "PLTE" && (length == 0 || length % 3 != 0 || length > 3 * 256 || sawData))
            return QStringLiteral("PLTE: invalid");
        if (type == "PLTE")
            sawPalette = true;
        if (type == "IDAT" && palette && !sawPalette)
            return QStringLiteral("a palette picture without its palette");
        if (type == "IDAT")
            sawData = true;
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head + 4), 4);
        // The chunk's data in pieces: checksummed, and for image data inflated.
        for (std::uint32_t done = 0; done < length || (length == 0 && done == 0);) {
            const std::uint32_t n = std::min<std::uint32_t>(length - done, std::uint32_t(data.size()));
            if (n > 0 && source.ReadAt(at + 8 + done, reinterpret_cast<char*>(data.data()), n) != n)
                return QStringLiteral("the file is truncated");
            crc = crc32(crc, data.data(), n);
            // The first piece holds the whole header, as a piece is cut only at 65536 bytes. A
            // header shorter than 13 leaves rows null and is refused after the loop.
            if (first && length >= 13) {
                const std::uint32_t width = qFromBigEndian<std::uint32_t>(data.data());
                const std::uint32_t height = qFromBigEndian<std::uint32_t>(data.data() + 4);
                const int bits = PngBitsPerPixel(data[8], data[9]);
                if (length != 13 || width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu ||
                    bits == 0 || data[10] != 0 || data[11] != 0 || data[12] > 1)
                    return QStringLiteral("IHDR: impossible header values");
                rows = std::make_unique<PngRows>(width, height, bits, data[12] == 1);
                palette = data[9] == 3;
            }
            if (type == "IDAT" && n > 0 && rows) {
                if (ended)
                    return QStringLiteral("IDAT: image data after the end of the compressed stream");
                inflater.z.next_in = data.data();
                inflater.z.avail_in = n;
                // One piece of input can inflate to far more than the output buffer holds, so it
                // is drained in turns. The inflater keeps its state from chunk to chunk, as the
                // IDAT chunks together form one stream.
                while (inflater.z.avail_in > 0 && !ended) {
                    inflater.z.next_out = out.data();
                    inflater.z.avail_out = uInt(out.size());
                    const int r = inflate(&inflater.z, Z_NO_FLUSH);
                    if (r != Z_OK && r != Z_STREAM_END)
                        return QStringLiteral("IDAT: %1").arg(QString::fromLatin1(inflater.z.msg ? inflater.z.msg : "damaged compressed data"));
                    if (!rows->Take(out.data(), out.size() - inflater.z.avail_out))
                        return QStringLiteral("IDAT: a row with an unknown filter type");
                    ended = r == Z_STREAM_END;
                }
            }
            done += n;
            // An empty chunk enters the loop once and leaves done at 0, so without this break it
            // would not end.
            if (length == 0)
                break;
        }
        if (first && !rows)
            return QStringLiteral("IHDR: impossible header values");
        first = false;
        char stored[4];
        if (source.ReadAt(at + 8 + length, stored, 4) != 4)
            return QStringLiteral("the file is truncated");
        // The checksum covers type and data, not the length. A mismatch in an ancillary chunk is
        // let pass.
        if (critical && qFromBigEndian<std::uint32_t>(stored) != std::uint32_t(crc))
            return QStringLiteral("%1: CRC error").arg(QString::fromLatin1(type));
        if (critical && type != "IHDR" && type != "PLTE" && type != "IDAT" && type != "IEND")
            return QStringLiteral("%1: unknown critical chunk").arg(QString::fromLatin1(type));
        if (type == "IEND")
            return rows && rows->Complete() ? QString() : QStringLiteral("not enough image data");
        at += 12 + std::int64_t(length);
    }
    return QStringLiteral("no end chunk: the file is truncated");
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
        // FF 00 in coded data stands for a data byte of FF; the scan goes on and visit is not
        // called.
        if (inScan && m.code == 0x00)
            continue;
        m.inScan = inScan;
        m.end = in.Position();
        if (m.code == 0xD9)
            return visit(m) ? m.end : -1;
        if (m.code == 0x01 || (m.code >= 0xD0 && m.code <= 0xD7)) {  // no length; a restart keeps the scan going
            if (!visit(m))
                return -1;
            // Skips the line that sets inScan, so a restart inside a scan leaves it true.
            continue;
        }
        const int hi = in.Get(), lo = in.Get();
        // The length counts its own two bytes, so less than 2 is impossible and would make the
        // skip below negative.
        if (hi < 0 || lo < 0 || ((hi << 8) | lo) < 2)
            return -1;
        m.length = (hi << 8) | lo;
        m.end = m.at + 2 + m.length;
        if (m.end > source.Size() || !visit(m))
            return -1;
        in.Skip(m.length - 2);
        inScan = m.code == 0xDA;
    }
}

std::int64_t JpegEnd(const ByteSource& source, QSize* size)
{
    // The visitor lets every marker pass, so -1 comes only from the walk itself. Codes C4, C8 and
    // CC lie in the frame range but head no frame.
    return WalkJpeg(source, [&](const JpegMarker& m) {
        // A frame header: precision, then the height and width.
        const bool frame = m.code >= 0xC0 && m.code <= 0xCF && m.code != 0xC4 && m.code != 0xC8 && m.code != 0xCC;
        unsigned char d[4];
        // FF, the code, two length bytes and the precision come first, hence at + 5; a length of 7
        // just covers the two sizes, height before width.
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
        if (count > 0)
            continue;  // a run of one value
        if (code == 0) {
            ++y;  // end of line
        } else if (code == 1) {
            return true;  // end of bitmap
        } else if (code == 2) {
            // A move: the column offset does not matter for counting rows, but its byte must be
            // consumed.
            in.Get();
            const int dy = in.Get();
            if (dy < 0)
                return false;
            y += dy;
        } else {
            // Literal pixels, as many as code says, padded to an even number of bytes: 5 four-bit
            // pixels take 3 bytes and 1 of padding. A skip past the end is caught by the next Get.
            const std::int64_t bytes = fourBit ? (code + 1) / 2 : code;
            in.Skip(bytes + (bytes & 1));
        }
    }
    return true;
}

bool ReadBmpFacts(const QByteArray& head, BmpFacts& facts)
{
    // 26 bytes cover the 14-byte file header and the oldest 12-byte picture header; the longer
    // kinds need 34 to reach the end of the compression field.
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
    // A negative height means rows stored from the top down. The field is 64-bit, so negating the
    // lowest 32-bit value does not overflow.
    if (facts.height < 0)
        facts.height = -facts.height;
    const std::uint32_t compression = facts.compression;
    if (facts.width > 0 && facts.height > 0 && (compression == 0 || compression == 3) && bits > 0 && bits <= 32) {
        // Both sizes may be up to 2^31: a product past any file's size saturates.
        const std::int64_t row = ((facts.width * bits + 31) / 32) * 4;
        // Rows are padded to 4 bytes: 3 pixels of 24 bits make (72 + 31) / 32 * 4 = 12, so 2 rows
        // from offset 54 need 78. The test divides, so that it cannot overflow itself; row is at
        // least 4 here.
        facts.bytesNeeded = facts.height > (std::numeric_limits<std::int64_t>::max() - offset) / row
                                ? std::numeric_limits<std::int64_t>::max()
                                : std::int64_t(offset) + row * facts.height;
    }
    return true;
}

}  // namespace files

#include "codecs/PngWrite.h"

#include "codecs/Convert.h"

#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace files {

namespace {

constexpr qsizetype kWindow = qsizetype(1) << 15;  // deflate's window: a piece's dictionary
constexpr qsizetype kPiece = qsizetype(256) << 10;  // filtered bytes compressed as one piece

// Row y of a 32-bit image as the file's bytes: red, green, blue (and alpha).
void RawRow(const QImage& image, int y, int channels, uchar* out)
{
    const auto* in = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    const int width = image.width();
    for (int x = 0; x < width; ++x, out += channels) {
        out[0] = uchar(qRed(in[x]));
        out[1] = uchar(qGreen(in[x]));
        out[2] = uchar(qBlue(in[x]));
        if (channels == 4)
            out[3] = uchar(qAlpha(in[x]));
    }
}

int Paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// A filtered byte's size for the choice: its magnitude read as signed.
inline unsigned Magnitude(int v)
{
    const unsigned u = unsigned(v) & 0xFF;
    return u < 128 ? u : 256 - u;
}

// The row filtered the way whose bytes have the least sum of magnitudes
// (ties to the lower type), after its type byte: all five ways summed in
// one pass, the chosen one written in a second.
void FilterRow(const uchar* row, const uchar* above, qsizetype bytes, int bpp, uchar* out)
{
    std::uint64_t sums[5] = {};
    for (qsizetype i = 0; i < bytes; ++i) {
        const int x = row[i], b = above[i];
        const int a = i >= bpp ? row[i - bpp] : 0, c = i >= bpp ? above[i - bpp] : 0;
        sums[0] += Magnitude(x);
        sums[1] += Magnitude(x - a);
        sums[2] += Magnitude(x - b);
        sums[3] += Magnitude(x - (a + b) / 2);
        sums[4] += Magnitude(x - Paeth(a, b, c));
    }
    const int type = int(std::min_element(sums, sums + 5) - sums);
    out[0] = uchar(type);
    uchar* f = out + 1;
    for (qsizetype i = 0; i < bytes; ++i) {
        const int x = row[i], b = above[i];
        const int a = i >= bpp ? row[i - bpp] : 0, c = i >= bpp ? above[i - bpp] : 0;
        const int predicted = type == 0 ? 0 : type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : Paeth(a, b, c);
        f[i] = uchar(x - predicted);
    }
}

QByteArray BigEndian(quint32 v)
{
    QByteArray b(4, Qt::Uninitialized);
    qToBigEndian<quint32>(v, b.data());
    return b;
}

// A chunk's CRC covers its type and its data.
uLong ChunkCrc(const char* type, const uchar* data, qsizetype size)
{
    const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(type), 4);
    return crc32(crc, data, uInt(size));
}

QByteArray Chunk(const char* type, const QByteArray& body)
{
    const auto* data = reinterpret_cast<const uchar*>(body.constData());
    return BigEndian(quint32(body.size())) + QByteArray(type, 4) + body +
           BigEndian(quint32(ChunkCrc(type, data, body.size())));
}

// One piece of the filtered stream, compressed on its own into an IDAT
// chunk's data of its own (the first after the zlib header).
struct Piece {
    std::unique_ptr<uchar[]> out;  // not zero-filled: only what deflate writes is read
    qsizetype size = 0;
    uLong adler = 0;  // of its filtered bytes
    uLong crc = 0;    // of its chunk
};

bool Compress(const uchar* stream, qsizetype from, qsizetype to, bool last, int level, Piece& piece)
{
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    bool ok = true;
    // The bytes before the piece, as deflate would still see them in one stream.
    const qsizetype dictionary = std::min(kWindow, from);
    if (dictionary > 0)
        ok = deflateSetDictionary(&z, stream + from - dictionary, uInt(dictionary)) == Z_OK;
    const std::size_t header = from == 0 ? 2 : 0;
    const std::size_t room = header + deflateBound(&z, uLong(to - from)) + 16;
    piece.out.reset(new (std::nothrow) uchar[room]);
    ok = ok && piece.out;
    if (ok) {
        if (header) {
            // The zlib header: deflate with a 32 KiB window, the level's class.
            const int flevel = level < 0 || level == 6 ? 2 : level <= 1 ? 0 : level < 6 ? 1 : 3;
            int check = (0x78 << 8) | (flevel << 6);
            check += 31 - check % 31;
            piece.out[0] = uchar(check >> 8);
            piece.out[1] = uchar(check & 0xFF);
        }
        z.next_in = const_cast<Bytef*>(stream + from);
        z.avail_in = uInt(to - from);
        z.next_out = piece.out.get() + header;
        z.avail_out = uInt(room - header);
        // A sync flush ends the piece on a byte, so the next one follows on.
        const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
        ok = last ? result == Z_STREAM_END : (result == Z_OK && z.avail_in == 0);
        piece.size = qsizetype(room - z.avail_out);
        piece.adler = adler32(adler32(0, nullptr, 0), stream + from, uInt(to - from));
        piece.crc = ChunkCrc("IDAT", piece.out.get(), piece.size);
    }
    deflateEnd(&z);
    return ok;
}

}  // namespace

constexpr int kMostLibpngPixels = 1000000;

bool PngInPieces(const QImage& image)
{
    const bool format = image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32;
    // libpng writes no side longer than a million pixels.
    return format && (std::int64_t(image.width()) * image.height() >= (std::int64_t(1) << 20) ||
                      image.width() > kMostLibpngPixels || image.height() > kMostLibpngPixels);
}

namespace {

// The rows filtered into `stream` (a filter byte and the row's filtered
// bytes each), in bands of some 256 KiB side by side, each band with its
// own rows in raw form (and the one above its first). False without memory.
bool FilterRows(const PngRows& picture, uchar* stream)
{
    const qsizetype bytes = qsizetype(picture.width) * picture.bytesPerPixel;
    const qsizetype rowStride = bytes + 1;
    const int bandRows = int(std::max<qsizetype>(1, (qsizetype(256) << 10) / rowStride));
    const std::int64_t bands = (picture.height + bandRows - 1) / bandRows;
    return EveryBand(
        bands,
        [&](std::int64_t b) {
            const int first = int(b) * bandRows, last = std::min(picture.height, first + bandRows);
            std::vector<uchar> raw(std::size_t(2 * bytes));
            uchar* rows[2] = {raw.data(), raw.data() + bytes};
            if (first > 0)
                picture.row(first - 1, rows[0]);
            for (int y = first; y < last; ++y) {
                uchar* above = rows[(y - first) & 1];
                uchar* row = rows[(y - first + 1) & 1];
                picture.row(y, row);
                if (y == 0)
                    std::memset(above, 0, std::size_t(bytes));
                FilterRow(row, above, bytes, picture.bytesPerPixel, stream + y * rowStride);
            }
            return true;
        },
        1);
}

// The file: the signature, the header and resolution chunks, the zlib
// stream in IDAT chunks, one a piece, then one with the checksum of all the
// filtered bytes, and the end chunk.
void WriteChunks(const PngRows& picture, const std::vector<Piece>& pieces, qsizetype total, QIODevice& device)
{
    QByteArray head("\x89PNG\r\n\x1a\n", 8);
    // Deflate, adaptive filters, not interlaced.
    QByteArray ihdr = BigEndian(quint32(picture.width)) + BigEndian(quint32(picture.height));
    ihdr += char(picture.bitDepth);
    ihdr += char(picture.colourType);
    ihdr += QByteArray(3, '\0');
    head += Chunk("IHDR", ihdr);
    if (picture.dotsPerMeterX > 0 && picture.dotsPerMeterY > 0) {
        QByteArray phys = BigEndian(quint32(picture.dotsPerMeterX)) + BigEndian(quint32(picture.dotsPerMeterY));
        phys += char(1);  // per metre
        head += Chunk("pHYs", phys);
    }
    device.write(head);
    uLong adler = adler32(0, nullptr, 0);
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const Piece& p = pieces[k];
        device.write(BigEndian(quint32(p.size)) + "IDAT");
        device.write(reinterpret_cast<const char*>(p.out.get()), p.size);
        device.write(BigEndian(quint32(p.crc)));
        const qsizetype from = qsizetype(k) * kPiece;
        adler = adler32_combine(adler, p.adler, z_off_t(std::min(total, from + kPiece) - from));
    }
    device.write(Chunk("IDAT", BigEndian(quint32(adler))));
    device.write(Chunk("IEND", QByteArray()));
}

}  // namespace

Failure WritePngInPieces(const QImage& image, int level, QIODevice& device)
{
    PngRows rows;
    rows.width = image.width();
    rows.height = image.height();
    const bool alpha = image.format() == QImage::Format_ARGB32;
    rows.colourType = alpha ? 6 : 2;
    rows.bytesPerPixel = alpha ? 4 : 3;
    rows.dotsPerMeterX = image.dotsPerMeterX();
    rows.dotsPerMeterY = image.dotsPerMeterY();
    rows.row = [&image, channels = rows.bytesPerPixel](int y, uchar* out) { RawRow(image, y, channels, out); };
    return WritePngRows(rows, level, device);
}

Failure WritePngRows(const PngRows& picture, int level, QIODevice& device)
{
    try {
        const qsizetype total = (qsizetype(picture.width) * picture.bytesPerPixel + 1) * picture.height;
        const std::unique_ptr<uchar[]> stream(new uchar[std::size_t(total)]);
        if (!FilterRows(picture, stream.get()))
            return Failure::Writing(Failure::Kind::NoMemory);
        const std::int64_t count = (total + kPiece - 1) / kPiece;
        std::vector<Piece> pieces(static_cast<std::size_t>(count));
        const bool compressed = EveryBand(
            count,
            [&](std::int64_t k) {
                const qsizetype from = k * kPiece, to = std::min(total, from + kPiece);
                return Compress(stream.get(), from, to, k + 1 == count, level, pieces[std::size_t(k)]);
            },
            1);
        if (!compressed)
            return Failure::Writing(Failure::Kind::NoMemory);
        WriteChunks(picture, pieces, total, device);
        return {};
    } catch (const std::bad_alloc&) {
        return Failure::Writing(Failure::Kind::NoMemory);
    }
}

// Written at 96 dots per inch, as every writer here.
constexpr int kDotsPerMeter = 3780;

Failure EncodeDeepPng(const DeepPicture& p, QIODevice& device)
{
    PngRows rows;
    rows.width = p.width;
    rows.height = p.height;
    rows.colourType = (p.Grey() ? 0 : 2) | (p.Alpha() ? 4 : 0);
    rows.bitDepth = p.bits;
    rows.bytesPerPixel = p.channels * p.bits / 8;
    rows.dotsPerMeterX = rows.dotsPerMeterY = kDotsPerMeter;
    const std::size_t n = std::size_t(p.RowSamples());
    rows.row = [&p, n](int y, uchar* out) { BigEndianSamples(p.samples.data() + std::size_t(y) * n, n, p.bits, out); };
    // As for 8-bit pictures: a fast level from a megapixel on.
    const bool large = std::int64_t(p.width) * p.height >= (std::int64_t(1) << 20);
    return WritePngRows(rows, large ? 1 : Z_DEFAULT_COMPRESSION, device);
}

}  // namespace files

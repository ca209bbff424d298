/*
 * Reads and writes binary and plain anymaps, at 8 bits through QImage and at 16 bits through
 * DeepPicture. One header parser, ReadPnmNumbers, feeds the size check, the 8-bit path and the
 * deep path. A maximum of exactly 255 leads to the 8-bit reader, a larger one to the deep readers,
 * so the two never claim the same file. Readers compare the declared size with the bytes present
 * before they take memory for samples. The codec tables at the end tie these functions to the
 * reader and the writer, and the larger jobs are split into row bands that share no output.
 */
#include "codecs/Ppm.h"

#include "codecs/Limits.h"

#include <QtEndian>

#include "codecs/Convert.h"
#include "codecs/FileStructure.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <memory>

namespace files {

// Starts at byte 2 without looking at the magic, which the callers test themselves. `end` is set
// on success only, while `numbers` may already be partly filled when this returns false.
bool ReadPnmNumbers(const QByteArray& head, std::int64_t* numbers, int count, qsizetype* end)
{
    qsizetype i = 2;
    for (int k = 0; k < count; ++k) {
        // Goes round again after each comment, since more blanks or another comment may follow, as
        // in "P6 # a\n # b\n 4".
        for (;;) {  // blanks and comments
            while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i])))
                ++i;
            if (i < head.size() && head[i] == '#') {
                while (i < head.size() && head[i] != '\n')
                    ++i;
                // The newline that ended the comment is still unread; the next pass skips it as a
                // blank.
                continue;
            }
            break;
        }
        // A sign, a letter or the end of the head fails here, so every number stored is zero or
        // more.
        if (i >= head.size() || !std::isdigit(static_cast<unsigned char>(head[i])))
            return false;
        std::int64_t n = 0;
        // The bound keeps `n` below about 1.1e13, so a long run of digits cannot overflow 64 bits
        // and callers can still see that the value is too large.
        while (i < head.size() && std::isdigit(static_cast<unsigned char>(head[i])) && n < (std::int64_t(1) << 40))
            n = n * 10 + (head[i++] - '0');
        numbers[k] = n;
    }
    *end = i;
    return true;
}

// For "P6\n2 1\n255\n" the maximum ends at index 10, a blank stands there, and the pixels start at
// 11. Width and height are not judged here: zero passes, so the caller has to check them.
qsizetype BinaryPpmStart(const QByteArray& head)
{
    std::int64_t numbers[3];
    qsizetype i = 0;
    if (!head.startsWith("P6") || !ReadPnmNumbers(head, numbers, 3, &i) || numbers[2] != 255 ||
        i >= head.size() || !std::isspace(static_cast<unsigned char>(head[i])))
        return -1;
    // Exactly one blank is skipped, because a first pixel byte of 10 or 32 would look like a blank
    // too.
    return i + 1;
}

Failure ReadBinaryPpm(const ByteSource& source, qsizetype start, int width, int height, QImage& image)
{
    image = QImage(width, height, QImage::Format_RGB888);
    if (image.isNull())
        return Failure::Reading(Failure::Kind::NoMemory);
    const qsizetype rowBytes = 3 * qsizetype(width);
    // QImage aligns its rows to 4 bytes, so the pitch can exceed the row's bytes: 5 pixels take 15
    // bytes in a pitch of 16.
    const qsizetype pitch = image.bytesPerLine();
    // Taken once before the bands start, so that the threads share a plain pointer and none of
    // them calls the detaching bits().
    uchar* const bits = image.bits();
    // Some 256 KiB a band: enough bands to keep every thread busy.
    const int rows = int(std::clamp<qsizetype>((qsizetype(256) << 10) / rowBytes, 1, height));
    const bool ok = EveryBand((height + rows - 1) / rows, [&](std::int64_t b) {
        const int y = int(b) * rows;
        // The last band may be short. With 1000 by 1000 pixels a row is 3000 bytes and a band 87
        // rows, which makes 12 bands, the last holding the 43 rows from 957 on.
        const int n = std::min(rows, height - y);
        if (pitch == rowBytes)  // rows without padding: the band in one read
            return source.ReadAt(start + y * rowBytes, reinterpret_cast<char*>(bits + y * pitch), rowBytes * n) ==
                   rowBytes * n;
        // The file has no padding between rows but the image does, so each row is read to its own
        // offset.
        for (int r = y; r < y + n; ++r)
            if (source.ReadAt(start + r * rowBytes, reinterpret_cast<char*>(bits + r * pitch), rowBytes) != rowBytes)
                return false;
        return true;
    });
    if (ok)
        return {};
    // A half-read picture is dropped, so the caller gets either all the rows or a null image.
    image = QImage();
    return Failure::Reading(Failure::Kind::System, QStringLiteral("read error"));
}

std::optional<QSize> ReadPnmSize(const QByteArray& head)
{
    std::int64_t numbers[2];
    qsizetype end = 0;
    // Only two numbers are asked for, because P1 and P4 headers have no maximum after the size.
    if (head.size() < 3 || head[0] != 'P' || head[1] < '1' || head[1] > '6' || !ReadPnmNumbers(head, numbers, 2, &end) ||
        numbers[0] <= 0 || numbers[1] <= 0)
        return std::nullopt;
    // Clamped rather than cast: a width of 4294967297 would wrap to 1 and pass for a tiny picture.
    const std::int64_t cap = std::numeric_limits<int>::max();
    return QSize(int(std::min(numbers[0], cap)), int(std::min(numbers[1], cap)));
}

// Some 4 MiB at a time, each converted by bands side by side while the one
// before it is written.
void WriteBinaryPpm(const QImage& image, QIODevice& device)
{
    device.write(QByteArray("P6\n") + QByteArray::number(image.width()) + ' ' + QByteArray::number(image.height()) +
                 "\n255\n");
    const qsizetype rowBytes = 3 * qsizetype(image.width());
    // At least one row a chunk, however wide the picture. For 1000 pixels a row this gives chunks
    // of 1398 rows and, below, bands of 21.
    const int rows = int(std::clamp<qsizetype>((qsizetype(4) << 20) / rowBytes, 1, image.height()));
    const int bandRows = std::max(1, int((qsizetype(64) << 10) / rowBytes));
    const std::unique_ptr<uchar[]> chunks[2] = {std::unique_ptr<uchar[]>(new uchar[std::size_t(rowBytes * rows)]),
                                                std::unique_ptr<uchar[]>(new uchar[std::size_t(rowBytes * rows)])};
    qint64 pending = 0;  // bytes of the other chunk still to be written
    // The two chunks swap roles each pass, one being filled while the other is written. One pass
    // more than there are chunks is needed: at 3000 rows of 1000 pixels, `n` is 1398, 1398, 204
    // and then 0, and that last pass writes the 204 rows.
    for (int y = 0, k = 0;; y += rows, k ^= 1) {
        const int n = std::max(0, std::min(rows, image.height() - y));
        const std::int64_t bands = (n + bandRows - 1) / bandRows;
        // Band 0 writes the chunk before; the others convert this one.
        EveryBand(1 + bands, [&](std::int64_t b) {
            // Only this band touches the device, once a pass, which keeps the chunks in file
            // order.
            if (b == 0) {
                if (pending > 0)
                    device.write(reinterpret_cast<const char*>(chunks[k ^ 1].get()), pending);
                return true;
            }
            // Band 0 is the writer, so converting band `b` starts at row (b - 1) * bandRows of the
            // chunk.
            const int first = int(b - 1) * bandRows;
            for (int r = first; r < std::min(n, first + bandRows); ++r) {
                const uchar* in = image.constScanLine(y + r);
                uchar* out = chunks[k].get() + r * rowBytes;
                for (qsizetype x = 0; x < rowBytes; x += 3) {
                    // Blue, green, red in memory becomes red, green, blue in the file; the input
                    // must therefore be Format_BGR888, which IsBgr checks for the codec.
                    out[x] = in[x + 2];
                    out[x + 1] = in[x + 1];
                    out[x + 2] = in[x];
                }
            }
            return true;
        });
        if (n == 0)
            return;
        // Counts only the rows converted, since the last chunk is seldom full.
        pending = rowBytes * n;
    }
}

namespace {

using Kind = Failure::Kind;

// A sample of an anymap whose maximum is not 65535, scaled to 16 bits.
std::uint16_t Scaled(std::int64_t v, std::int64_t maximum)
{
    // A sample above the declared maximum counts as the maximum, so the result stays within 16
    // bits. Adding half the maximum rounds to nearest: 512 of 1023 gives 32800, where plain
    // division would give 32799.
    v = std::min(v, maximum);
    return std::uint16_t(maximum == 65535 ? v : (v * 65535 + maximum / 2) / maximum);
}

}  // namespace

// A PGM or PPM whose samples pass 255: binary (P5, P6: two bytes each, the
// most significant first) or plain (P2, P3: numbers in text), from `start`.
Failure ReadDeepPnm(const QByteArray& file, std::int64_t width, std::int64_t height, std::int64_t maximum,
                  qsizetype start, DeepPicture& p)
{
    // The division needs a positive height, which DeepPnmStart has made sure of.
    if (width > MaxPicturePixels() / height)  // the product itself may pass 64 bits
        return PictureTooLarge(width, height);
    const bool plain = file[1] == '2' || file[1] == '3';
    const int channels = file[1] == '5' || file[1] == '2' ? 1 : 3;
    const std::int64_t count = width * height * channels;
    // Checked before the samples are resized, so a short file that declares a large picture takes
    // no memory for it.
    if (!plain && file.size() - start < count * 2)
        return Failure::Reading(Kind::Damaged, QStringLiteral("the file holds %1 of the %2 bytes of its samples")
                                                   .arg(std::max<std::int64_t>(0, file.size() - start)).arg(count * 2));
    // A plain sample takes two characters at least: a digit and a blank.
    if (plain && file.size() - start < count * 2 - 1)
        return Failure::Reading(Kind::Damaged, QStringLiteral("the file holds fewer than the %1 numbers of its samples")
                                                   .arg(count));
    p.width = std::int32_t(width);
    p.height = std::int32_t(height);
    p.bits = 16;
    p.channels = channels;
    p.samples.resize(std::size_t(count));
    const auto* in = reinterpret_cast<const uchar*>(file.constData());
    if (!plain) {
        for (std::size_t i = 0; i < p.samples.size(); ++i)
            p.samples[i] = Scaled(qFromBigEndian<quint16>(in + start + 2 * qsizetype(i)), maximum);
        return {};
    }
    qsizetype at = start;
    for (std::size_t i = 0; i < p.samples.size(); ++i) {
        // Comments may stand between plain samples as well as in the header.
        while (at < file.size() && (std::isspace(in[at]) || in[at] == '#')) {
            if (in[at] == '#')
                while (at < file.size() && in[at] != '\n')
                    ++at;
            else
                ++at;
        }
        if (at >= file.size() || !std::isdigit(in[at]))
            return Failure::Reading(Kind::Damaged, QStringLiteral("sample %1 of %2 is not a number").arg(i + 1).arg(count));
        std::int64_t v = 0;
        while (at < file.size() && std::isdigit(in[at]) && v <= 65535)
            v = v * 10 + (in[at++] - '0');
        p.samples[i] = Scaled(v, maximum);
    }
    return {};
}

Failure ReadBinaryDeepPnm(const ByteSource& file, int channels, std::int64_t width, std::int64_t height,
                          std::int64_t maximum, qsizetype start, DeepPicture& p)
{
    if (width > MaxPicturePixels() / height)  // the product itself may pass 64 bits
        return PictureTooLarge(width, height);
    const std::int64_t count = width * height * channels;
    if (file.Size() - start < count * 2)
        return Failure::Reading(Kind::Damaged, QStringLiteral("the file holds %1 of the %2 bytes of its samples")
                                                   .arg(std::max<std::int64_t>(0, file.Size() - start))
                                                   .arg(count * 2));
    p.width = std::int32_t(width);
    p.height = std::int32_t(height);
    p.bits = 16;
    p.channels = channels;
    p.samples.resize(std::size_t(count));
    // The samples' bytes read straight into place, then put in the
    // machine's order (and scaled) a band of rows at a time on every core.
    if (file.ReadAt(start, reinterpret_cast<char*>(p.samples.data()), count * 2) != count * 2)
        return Failure::SystemError(Failure::Step::Read, EIO);
    // Samples, not bytes: bands are cut at whole rows, so no two threads touch the same sample.
    const std::int64_t perRow = width * channels;
    const std::int64_t bands = (height + kBandRows - 1) / kBandRows;
    EveryBand(bands, [&](std::int64_t band) {
        const std::int64_t from = band * kBandRows * perRow;
        const std::int64_t to = std::min(height, (band + 1) * kBandRows) * perRow;
        // Each sample is converted in its own slot, and must be converted just once. With a
        // maximum of 1023, the bytes 02 00 become 512 and then 32800.
        for (std::int64_t i = from; i < to; ++i)
            p.samples[std::size_t(i)] = Scaled(qFromBigEndian(p.samples[std::size_t(i)]), maximum);
        return true;
    });
    return {};
}

// Where an anymap's samples start, with its numbers: -1 when it is not a
// P2, P3, P5 or P6 whose maximum passes 255.
qsizetype DeepPnmStart(const QByteArray& file, std::int64_t numbers[3])
{
    if (file.size() < 2 || file[0] != 'P' || (file[1] != '2' && file[1] != '3' && file[1] != '5' && file[1] != '6'))
        return -1;
    qsizetype end = 0;
    const QByteArray head = file.left(kMostPnmHeader);
    // At least one byte must follow the maximum; otherwise a head cut inside "65535" could pass as
    // 655.
    if (!ReadPnmNumbers(head, numbers, 3, &end) || numbers[2] <= 255 || numbers[2] > 65535 || numbers[0] <= 0 ||
        numbers[1] <= 0 || end >= head.size())
        return -1;
    return end + 1;  // one blank after the maximum
}

Failure EncodeDeepPnm(const DeepPicture& p, bool grey, QIODevice& device)
{
    if (grey && !p.Grey())
        return Failure::Writing(Kind::Encoder, QStringLiteral("a PGM holds grey pictures only; this one has colour"));
    const int out = grey ? 1 : 3;
    device.write(QStringLiteral("%1\n%2 %3\n%4\n").arg(grey ? "P5" : "P6").arg(p.width).arg(p.height).arg(p.Max()).toLatin1());
    const int size = p.bits / 8;
    std::vector<std::uint16_t> row(std::size_t(p.width) * std::size_t(out));
    std::vector<uchar> bytes(row.size() * std::size_t(size));
    for (std::int32_t y = 0; y < p.height; ++y) {
        const std::uint16_t* in = p.samples.data() + std::size_t(y) * std::size_t(p.RowSamples());
        // Grey pictures give channel 0 to every output channel. `c` stays below the colour count,
        // so alpha is stepped over: in grey with alpha, pixel 3 reads index 6 each time.
        for (std::int32_t x = 0; x < p.width; ++x)
            for (int c = 0; c < out; ++c)
                row[std::size_t(x * out + c)] = in[x * p.channels + (p.Grey() ? 0 : c)];
        BigEndianSamples(row.data(), row.size(), p.bits, bytes.data());
        device.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
    }
    return {};
}

namespace {

bool IsBgr(const QImage& picture) { return picture.format() == QImage::Format_BGR888; }

// An anymap's size from its header, any kind.
Failure DeclareAnymap(const ByteSource&, FileFacts& facts)
{
    // A header that does not parse is no failure here; the facts are left as they were.
    if (const std::optional<QSize> size = ReadPnmSize(facts.head))
        facts.Size(size->width(), size->height());
    return Failure();
}

bool PnmReadsBack(const ByteSource& file, const DeepPicture& picture)
{
    // Compares only the declared size, not the samples. The headers written here carry no
    // comments, so 1024 bytes hold them whole.
    const std::optional<QSize> size = ReadPnmSize(Head(file, 1024));
    return size && *size == QSize(picture.width, picture.height);
}

}  // namespace

// Every anymap at depth (PGM and PPM, plain or binary, past 255) is read
// through the PPM row.
const Codec kPpmCodec{
    .declare = &DeclareAnymap,
    // 8-bit binary PPM, the format pipelines pass pictures in, read straight
    // into place: Qt's reader is several times slower. Not handled when the
    // file is another anymap.
    .decode =
        [](const ByteSource& source, FileFacts& facts, SizeCheck) {
            const qsizetype start = BinaryPpmStart(facts.head);
            if (start <= 0 || !facts.HasPixels())
                return Decoded();
            const std::int64_t width = facts.width, height = facts.height;
            // ReadBinaryPpm relies on this check of the whole length. A 2 by 1 picture with an
            // 11-byte header needs 17 bytes.
            const std::int64_t needed = start + 3 * width * height;
            if (source.Size() < needed)
                return Decoded::Refusal(Failure::Reading(
                    Failure::Kind::Damaged,
                    QStringLiteral("the file is truncated: %1 of %2 bytes").arg(source.Size()).arg(needed)));
            Decoded d;
            d.handled = true;
            d.ready = true;
            d.failure = ReadBinaryPpm(source, start, int(width), int(height), d.image);
            return d;
        },
    .readsDeep =
        [](const QByteArray& head, bool) {
            std::int64_t numbers[3] = {};
            return DeepPnmStart(head, numbers) > 0;
        },
    .readDeep =
        [](const ByteSource& file, const QByteArray& head, DeepPicture& picture) {
            std::int64_t numbers[3] = {};
            // The start is not tested for -1, so this must run only on a head that readsDeep
            // accepted.
            const qsizetype start = DeepPnmStart(head, numbers);
            if (head[1] == '5' || head[1] == '6')
                return ReadBinaryDeepPnm(file, head[1] == '5' ? 1 : 3, numbers[0], numbers[1], numbers[2], start,
                                         picture);
            // Plain samples vary in length, so their places cannot be computed and the whole text
            // is needed.
            const QByteArray bytes = file.All();
            return ReadDeepPnm(bytes, numbers[0], numbers[1], numbers[2], start, picture);
        },
    .writeDeep = [](const DeepPicture& picture, QIODevice& device) { return EncodeDeepPnm(picture, false, device); },
    .readsBack = &PnmReadsBack,
    // 24-bit rows, the form pipelines pass, written here: Qt's writer takes longer.
    .writes = [](const QImage& picture, const EncodeSettings&) { return IsBgr(picture); },
    .write =
        [](const QImage& picture, const EncodeSettings&, QIODevice& device) {
            WriteBinaryPpm(picture, device);
            return Failure();
        },
    .takesAsItIs = &IsBgr,
};

// Passing true makes EncodeDeepPnm refuse a colour picture instead of keeping just one channel of
// it.
const Codec kPgmCodec{
    .declare = &DeclareAnymap,
    .writeDeep = [](const DeepPicture& picture, QIODevice& device) { return EncodeDeepPnm(picture, true, device); },
    .readsBack = &PnmReadsBack,
};

const Codec kPbmCodec{.declare = &DeclareAnymap};

}  // namespace files

/*
 * Parses PNM headers, reads 8-bit binary PPM pixels straight into an image, and writes binary PPM
 * files. Both header functions use one number scanner. The offset BinaryPpmStart returns is the
 * start ReadBinaryPpm expects; from there each band of rows is read at its own offset. The writer
 * alternates two chunks, filling one while the other goes to the device.
 */
#include "files/codecs/Ppm.h"

#include "files/Convert.h"
#include "files/FileStructure.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>

namespace files {

// Scanning starts after the two-byte magic. On success `end` is just past the last digit, the
// blank after it not consumed; on failure `end` is untouched, though some numbers may already be
// set.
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
        // The bound keeps n from overflowing: it is below 2^40 when multiplied, so the result
        // stays below 2^44.
        while (i < head.size() && std::isdigit(static_cast<unsigned char>(head[i])) && n < (std::int64_t(1) << 40))
            n = n * 10 + (head[i++] - '0');
        numbers[k] = n;
    }
    *end = i;
    return true;
}

qsizetype BinaryPpmStart(const QByteArray& head)
{
    std::int64_t numbers[3];
    qsizetype i = 0;
    if (!head.startsWith("P6") || !ReadPnmNumbers(head, numbers, 3, &i) || numbers[2] != 255 ||
        i >= head.size() || !std::isspace(static_cast<unsigned char>(head[i])))
        return -1;
    // Just one blank ends the header, as pixel bytes may look like blanks too. For "P6\n2
    // 1\n255\n" i is 10 and the pixels start at 11.
    return i + 1;
}

Failure ReadBinaryPpm(const ByteSource& source, qsizetype start, int width, int height, QImage& image)
{
    image = QImage(width, height, QImage::Format_RGB888);
    // A zero width gives a null image too, so rowBytes is never zero in the division below.
    if (image.isNull())
        return Failure::Reading(Failure::Kind::NoMemory);
    const qsizetype rowBytes = 3 * qsizetype(width);
    const qsizetype pitch = image.bytesPerLine();
    uchar* const bits = image.bits();
    // Some 256 KiB a band: enough bands to keep every thread busy.
    const int rows = int(std::clamp<qsizetype>((qsizetype(256) << 10) / rowBytes, 1, height));
    const bool ok = EveryBand((height + rows - 1) / rows, [&](std::int64_t b) {
        const int y = int(b) * rows;
        const int n = std::min(rows, height - y);
        if (pitch == rowBytes)  // rows without padding: the band in one read
            return source.ReadAt(start + y * rowBytes, reinterpret_cast<char*>(bits + y * pitch), rowBytes * n) ==
                   rowBytes * n;
        // The file has no row padding, the image may: at width 5 a row is 15 bytes in the file and
        // 16 in memory.
        for (int r = y; r < y + n; ++r)
            if (source.ReadAt(start + r * rowBytes, reinterpret_cast<char*>(bits + r * pitch), rowBytes) != rowBytes)
                return false;
        return true;
    });
    if (ok)
        return {};
    // Some bands may have been filled; the caller gets no partial picture.
    image = QImage();
    return Failure::Reading(Failure::Kind::System, QStringLiteral("read error"));
}

std::optional<QSize> ReadPnmSize(const QByteArray& head)
{
    std::int64_t numbers[2];
    qsizetype end = 0;
    if (head.size() < 3 || head[0] != 'P' || head[1] < '1' || head[1] > '6' || !ReadPnmNumbers(head, numbers, 2, &end) ||
        numbers[0] <= 0 || numbers[1] <= 0)
        return std::nullopt;
    // Capped before the cast, as 4294967297 would otherwise wrap to 1.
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
    const int rows = int(std::clamp<qsizetype>((qsizetype(4) << 20) / rowBytes, 1, image.height()));
    const int bandRows = std::max(1, int((qsizetype(64) << 10) / rowBytes));
    const std::unique_ptr<uchar[]> chunks[2] = {std::unique_ptr<uchar[]>(new uchar[std::size_t(rowBytes * rows)]),
                                                std::unique_ptr<uchar[]>(new uchar[std::size_t(rowBytes * rows)])};
    qint64 pending = 0;  // bytes of the other chunk still to be written
    // One pass more than there are chunks: with 3000 rows of width 1000, rows is 1398, so n runs
    // 1398, 1398, 204, 0, and the last pass has only band 0, which writes the 204 rows left.
    for (int y = 0, k = 0;; y += rows, k ^= 1) {
        const int n = std::max(0, std::min(rows, image.height() - y));
        const std::int64_t bands = (n + bandRows - 1) / bandRows;
        // Band 0 writes the chunk before; the others convert this one.
        EveryBand(1 + bands, [&](std::int64_t b) {
            if (b == 0) {
                if (pending > 0)
                    device.write(reinterpret_cast<const char*>(chunks[k ^ 1].get()), pending);
                return true;
            }
            const int first = int(b - 1) * bandRows;
            for (int r = first; r < std::min(n, first + bandRows); ++r) {
                const uchar* in = image.constScanLine(y + r);
                uchar* out = chunks[k].get() + r * rowBytes;
                for (qsizetype x = 0; x < rowBytes; x += 3) {
                    out[x] = in[x + 2];
                    out[x + 1] = in[x + 1];
                    out[x + 2] = in[x];
                }
            }
            return true;
        });
        if (n == 0)
            return;
        // Set only after the bands are done, since band 0 reads the previous chunk's length from
        // it.
        pending = rowBytes * n;
    }
}

}  // namespace files

#include "files/Deep.h"

#include "files/FileStructure.h"
#include "files/Formats.h"
#include "files/codecs/PngWrite.h"
#include "files/codecs/PngRead.h"
#include "files/codecs/Ppm.h"
#include "files/Limits.h"
#include "files/codecs/Tiff.h"

#include <QBuffer>
#include <QRgba64>
#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <new>

namespace files {

namespace {

using Kind = Failure::Kind;

constexpr int kDotsPerMeter = 3780;  // 96 dots per inch, as every writer here

// A 16-bit PNG, through our libpng decoder.
Failure ReadPng16(const QByteArray& file, DeepPicture& p)
{
    const MemorySource source(file);
    PngPixels png;
    if (Failure failed = DecodePng(source, png))
        return failed;
    if (!png.deep)
        return Failure::Reading(Kind::Undecodable, QStringLiteral("not a 16-bit PNG"));
    p = std::move(png.picture);
    return {};
}

// How far into an anymap its header is looked for: comments may make it long.
constexpr qsizetype kMostPnmHeader = qsizetype(1) << 20;

// A sample of an anymap whose maximum is not 65535, scaled to 16 bits.
std::uint16_t Scaled(std::int64_t v, std::int64_t maximum)
{
    v = std::min(v, maximum);
    return std::uint16_t(maximum == 65535 ? v : (v * 65535 + maximum / 2) / maximum);
}

// A PGM or PPM whose samples pass 255: binary (P5, P6: two bytes each, the
// most significant first) or plain (P2, P3: numbers in text), from `start`.
Failure ReadPnm16(const QByteArray& file, std::int64_t width, std::int64_t height, std::int64_t maximum,
                  qsizetype start, DeepPicture& p)
{
    if (width > MaxPicturePixels() / height)  // the product itself may pass 64 bits
        return PictureTooLarge(width, height);
    const bool plain = file[1] == '2' || file[1] == '3';
    const int channels = file[1] == '5' || file[1] == '2' ? 1 : 3;
    const std::int64_t count = width * height * channels;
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

// Where an anymap's samples start, with its numbers: -1 when it is not a
// P2, P3, P5 or P6 whose maximum passes 255.
qsizetype Pnm16Start(const QByteArray& file, std::int64_t numbers[3])
{
    if (file.size() < 2 || file[0] != 'P' || (file[1] != '2' && file[1] != '3' && file[1] != '5' && file[1] != '6'))
        return -1;
    qsizetype end = 0;
    const QByteArray head = file.left(kMostPnmHeader);
    if (!ReadPnmNumbers(head, numbers, 3, &end) || numbers[2] <= 255 || numbers[2] > 65535 || numbers[0] <= 0 ||
        numbers[1] <= 0 || end >= head.size())
        return -1;
    return end + 1;  // one blank after the maximum
}

std::uint16_t Max(const DeepPicture& p) { return p.bits == 8 ? 255 : 65535; }

void BigEndianSamples(const std::uint16_t* in, std::size_t n, int bits, uchar* out)
{
    if (bits == 8) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = uchar(in[i]);
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        qToBigEndian<quint16>(in[i], out + 2 * i);
}

Failure EncodePng(const DeepPicture& p, QIODevice& device)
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

Failure EncodePnm(const DeepPicture& p, bool grey, QIODevice& device)
{
    if (grey && !p.Grey())
        return Failure::Writing(Kind::Encoder, QStringLiteral("a PGM holds grey pictures only; this one has colour"));
    const int out = grey ? 1 : 3;
    device.write(QStringLiteral("%1\n%2 %3\n%4\n").arg(grey ? "P5" : "P6").arg(p.width).arg(p.height).arg(Max(p)).toLatin1());
    const int size = p.bits / 8;
    std::vector<std::uint16_t> row(std::size_t(p.width) * std::size_t(out));
    std::vector<uchar> bytes(row.size() * std::size_t(size));
    for (std::int32_t y = 0; y < p.height; ++y) {
        const std::uint16_t* in = p.samples.data() + std::size_t(y) * std::size_t(p.RowSamples());
        for (std::int32_t x = 0; x < p.width; ++x)
            for (int c = 0; c < out; ++c)
                row[std::size_t(x * out + c)] = in[x * p.channels + (p.Grey() ? 0 : c)];
        BigEndianSamples(row.data(), row.size(), p.bits, bytes.data());
        device.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
    }
    return {};
}

}  // namespace

bool IsTiff(const QByteArray& file)
{
    // Classic TIFF, and BigTIFF (64-bit offsets).
    return file.startsWith(QByteArray("II*\0", 4)) || file.startsWith(QByteArray("MM\0*", 4)) ||
           file.startsWith(QByteArray("II+\0", 4)) || file.startsWith(QByteArray("MM\0+", 4));
}

namespace {

bool IsPng16(const QByteArray& file)
{
    return IsPng(file) && file.size() > 25 && file.mid(12, 4) == "IHDR" && file[24] == 16;
}

}  // namespace

QByteArray DeepHead(const ByteSource& source)
{
    const QByteArray head = Head(source, 1024);
    const bool anymap = head.size() > 1 && head[0] == 'P' && QByteArray("2356").contains(head[1]);
    return anymap && head.size() == 1024 ? Head(source, int(kMostPnmHeader)) : head;
}

bool NeedsDeepReader(const QByteArray& head, bool png16)
{
    std::int64_t numbers[3] = {};
    return IsTiff(head) || Pnm16Start(head, numbers) > 0 || (png16 && IsPng16(head));
}

bool ReadDeep(const QByteArray& file, DeepPicture& picture, Failure& failure)
{
    try {
        std::int64_t numbers[3] = {};
        if (IsTiff(file)) {
            failure = DecodeTiff(file, picture);
        } else if (IsPng16(file)) {
            failure = ReadPng16(file, picture);
        } else if (const qsizetype start = Pnm16Start(file, numbers); start > 0) {
            failure = ReadPnm16(file, numbers[0], numbers[1], numbers[2], start, picture);
        } else {
            return false;
        }
    } catch (const std::bad_alloc&) {
        failure = Failure::Reading(Kind::NoMemory);
    }
    if (failure)
        picture = DeepPicture();
    return true;
}

QImage ToImage(const DeepPicture& p)
{
    const bool sixteen = p.bits == 16;
    QImage image;
    if (p.Grey() && !p.Alpha()) {
        image = QImage(p.width, p.height, sixteen ? QImage::Format_Grayscale16 : QImage::Format_Grayscale8);
    } else {
        const QImage::Format wide = p.Alpha() ? QImage::Format_RGBA64 : QImage::Format_RGBX64;
        image = QImage(p.width, p.height, wide);
    }
    if (image.isNull())
        return image;
    for (int y = 0; y < p.height; ++y) {
        const std::uint16_t* in = p.samples.data() + std::size_t(y) * std::size_t(p.RowSamples());
        uchar* line = image.scanLine(y);
        for (int x = 0; x < p.width; ++x, in += p.channels) {
            if (p.Grey() && !p.Alpha()) {
                if (sixteen)
                    reinterpret_cast<quint16*>(line)[x] = in[0];
                else
                    line[x] = uchar(in[0]);
                continue;
            }
            const auto wide = [&](std::uint16_t v) { return sixteen ? v : std::uint16_t(v * 257); };
            const std::uint16_t r = wide(in[0]), g = wide(p.Grey() ? in[0] : in[1]), b = wide(p.Grey() ? in[0] : in[2]);
            const std::uint16_t a = p.Alpha() ? wide(in[p.channels - 1]) : 65535;
            reinterpret_cast<QRgba64*>(line)[x] = QRgba64::fromRgba64(r, g, b, a);
        }
    }
    return image;
}

DeepPicture FromImage(const QImage& image)
{
    DeepPicture p;
    const bool alpha = image.hasAlphaChannel();
    const QImage straight = image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    if (straight.isNull())
        return p;
    p.width = straight.width();
    p.height = straight.height();
    p.bits = 8;
    p.channels = alpha ? 4 : 3;
    p.samples.resize(std::size_t(p.RowSamples()) * std::size_t(p.height));
    for (int y = 0; y < p.height; ++y) {
        const uchar* in = straight.constScanLine(y);
        std::uint16_t* out = p.samples.data() + std::size_t(y) * std::size_t(p.RowSamples());
        for (std::int64_t i = 0; i < p.RowSamples(); ++i)
            out[i] = in[i];
    }
    return p;
}

bool ReduceToGrey(DeepPicture& p)
{
    if (p.Grey())
        return true;
    const std::size_t pixels = std::size_t(p.width) * std::size_t(p.height), n = std::size_t(p.channels);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint16_t* px = p.samples.data() + i * n;
        if (px[0] != px[1] || px[0] != px[2])
            return false;
    }
    const std::size_t out = n - 2;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint16_t* px = p.samples.data() + i * n;
        p.samples[i * out] = px[0];
        if (out == 2)
            p.samples[i * out + 1] = px[3];
    }
    p.samples.resize(pixels * out);
    p.channels = int(out);
    return true;
}

void Orient(DeepPicture& p, int o)
{
    if (o < 2 || o > 8)
        return;
    const bool swap = o >= 5;
    const std::int64_t W = p.width, H = p.height, n = p.channels;
    const std::int64_t w = swap ? H : W, h = swap ? W : H;
    std::vector<std::uint16_t> out(p.samples.size());
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            // The stored pixel that shows at (x, y) once upright.
            std::int64_t sx = x, sy = y;
            switch (o) {
            case 2: sx = W - 1 - x; break;
            case 3: sx = W - 1 - x; sy = H - 1 - y; break;
            case 4: sy = H - 1 - y; break;
            case 5: sx = y; sy = x; break;
            case 6: sx = y; sy = H - 1 - x; break;
            case 7: sx = W - 1 - y; sy = H - 1 - x; break;
            case 8: sx = W - 1 - y; sy = x; break;
            }
            std::copy_n(p.samples.data() + (sy * W + sx) * n, n, out.data() + (y * w + x) * n);
        }
    p.samples = std::move(out);
    p.width = std::int32_t(w);
    p.height = std::int32_t(h);
}

void FlattenAlpha(DeepPicture& p)
{
    if (!p.Alpha())
        return;
    const int colours = p.channels - 1;
    const std::int64_t top = Max(p);
    std::vector<std::uint16_t> out(std::size_t(std::int64_t(p.width) * p.height * colours));
    const std::size_t pixels = std::size_t(p.width) * std::size_t(p.height);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint16_t* in = p.samples.data() + i * std::size_t(p.channels);
        const std::int64_t a = in[colours];
        for (int c = 0; c < colours; ++c) {
            const std::int64_t v = in[c] * a;
            out[i * std::size_t(colours) + std::size_t(c)] = std::uint16_t((v + (top - a) * top + top / 2) / top);
        }
    }
    p.samples = std::move(out);
    p.channels = colours;
}

Failure EncodeDeep(const DeepPicture& picture, const QByteArray& format, QIODevice& device)
{
    try {
        switch (FormatOrOther(format).id) {
        case FormatId::Tiff: {
            QByteArray file;
            if (Failure failed = EncodeTiff(picture, file))
                return failed;
            device.write(file);
            return {};
        }
        case FormatId::Png: return EncodePng(picture, device);
        case FormatId::Ppm: return EncodePnm(picture, false, device);
        case FormatId::Pgm: return EncodePnm(picture, true, device);
        default:
            return Failure::Writing(Kind::Encoder,
                                    QStringLiteral("no writer of this depth for %1").arg(QString::fromLatin1(format)));
        }
    } catch (const std::bad_alloc&) {
        return Failure::Writing(Kind::NoMemory);
    }
}

bool DeepReadsBack(const QByteArray& file, const QByteArray& format, const DeepPicture& picture)
{
    switch (FormatOrOther(format).id) {
    case FormatId::Png: {
        // Walked to its end, its header compared: our own encoder wrote
        // the pixels, what is to be proved is that all of them arrived.
        const MemorySource source(file);
        QSize size;
        return PngEnd(source, &size) == file.size() && size == QSize(picture.width, picture.height) &&
               file.size() > 24 && int(static_cast<unsigned char>(file[24])) == picture.bits;
    }
    case FormatId::Tiff: {
        DeepPicture back;
        Failure failure;
        return ReadDeep(file, back, failure) && !failure && back.width == picture.width &&
               back.height == picture.height && back.bits == picture.bits;
    }
    default: {
        const std::optional<QSize> size = ReadPnmSize(file.left(1024));
        return size && *size == QSize(picture.width, picture.height);
    }
    }
}

}  // namespace files

// What the tests of reading pictures share: pictures made byte by byte, encoders, the fixture.
#pragma once

#include "LibjpegEncode.h"
#include "codecs/Convert.h"
#include "codecs/Jpeg.h"
#include "codecs/PngWrite.h"
#include "files/FileNames.h"
#include "files/Writer.h"
#include "filters/FastBlur.h"
#include "image/Cimage.h"
#include "platform/Drawing.h"
#include "platform/Picture.h"
#include "platform/Screen.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include <jpeglib.h>
#include <zlib.h>


// Restores the screen's own metrics when a test ends.
struct TwipsPerPixel {
    TwipsPerPixel(float x, float y) { platform::SetTwipsPerPixel(x, y); }
    ~TwipsPerPixel() { platform::SetTwipsPerPixel(0, 0); }
};

struct Rgb {
    int r, g, b;
};

// Four distinct corners on a grey field: shows orientation and mirroring.
inline constexpr int kW = 5, kH = 3;
inline Rgb CornerColour(int x, int y)
{
    if (x == 0 && y == 0) return {255, 0, 0};
    if (x == kW - 1 && y == 0) return {0, 255, 0};
    if (x == 0 && y == kH - 1) return {0, 0, 255};
    if (x == kW - 1 && y == kH - 1) return {255, 255, 0};
    return {40 + 10 * x, 90, 140 + 20 * y};
}

inline void Put32(QByteArray& a, std::uint32_t v)
{
    char b[4];
    qToLittleEndian(v, b);
    a.append(b, 4);
}
inline void Put16(QByteArray& a, std::uint16_t v)
{
    char b[2];
    qToLittleEndian(v, b);
    a.append(b, 2);
}

// A BMP written byte by byte, in the layouts old and new tools produce.
inline QByteArray MakeBmp(int bits, bool topDown, std::int32_t width = kW, std::int32_t height = kH, bool withPixels = true)
{
    QByteArray pixels;
    const int rowBytes = ((width * bits / 8) + 3) & ~3;
    // An 8-bit file indexes a palette whose entry i is the i-th pixel's colour.
    QByteArray palette;
    if (bits == 8) {
        for (int i = 0; i < 256; ++i) {
            const Rgb c = i < width * height ? CornerColour(i % width, i / width) : Rgb{0, 0, 0};
            palette.append(char(c.b)).append(char(c.g)).append(char(c.r)).append(char(0));
        }
    }
    for (int row = 0; withPixels && row < height; ++row) {
        const int y = topDown ? row : height - 1 - row;
        QByteArray line;
        for (int x = 0; x < width; ++x) {
            const Rgb c = CornerColour(x, y);
            if (bits == 8)
                line.append(char(y * width + x));
            else
                line.append(char(c.b)).append(char(c.g)).append(char(c.r));
            if (bits == 32)
                line.append(char(0));
        }
        line.append(QByteArray(rowBytes - line.size(), '\0'));
        pixels += line;
    }
    QByteArray file("BM");
    const std::uint32_t offset = 14 + 40 + std::uint32_t(palette.size());
    Put32(file, offset + std::uint32_t(pixels.size()));
    Put32(file, 0);
    Put32(file, offset);
    Put32(file, 40);
    Put32(file, std::uint32_t(width));
    Put32(file, std::uint32_t(topDown ? -height : height));
    Put16(file, 1);
    Put16(file, std::uint16_t(bits));
    Put32(file, 0);
    Put32(file, std::uint32_t(pixels.size()));
    Put32(file, 2835);
    Put32(file, 2835);
    Put32(file, bits == 8 ? 256 : 0);
    Put32(file, 0);
    return file + palette + pixels;
}

inline QByteArray EncodeJpeg(const QImage& image)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(100);
    EXPECT_TRUE(writer.write(image));
    return data;
}

// A JPEG with the sampling of its luma plane given (2 x 2 is what Qt's
// writer uses; 1 x 1 keeps the chroma whole), written by the library itself,
// with restart markers every `restartRows` MCU rows or `restartMcus` MCUs.
inline QByteArray EncodeJpegSampled(const QImage& image, int h, int v, bool progressive, int restartRows = 0,
                                    int restartMcus = 0)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    LibjpegSettings settings;
    settings.lumaH = h;
    settings.lumaV = v;
    settings.progressive = progressive;
    settings.restartRows = restartRows;
    settings.restartMcus = unsigned(restartMcus);
    return EncodeWithLibjpeg(rgb.constBits(), long(rgb.bytesPerLine()), rgb.width(), rgb.height(), settings);
}

// Four inks of noise written by the library, as CMYK (with the Adobe marker
// that says they are stored inverted) or YCCK.
inline QByteArray EncodeInkJpeg(int width, int height, J_COLOR_SPACE stored, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<unsigned char> inks(std::size_t(width) * height * 4);
    for (unsigned char& v : inks)
        v = static_cast<unsigned char>(rng());
    LibjpegSettings settings;
    settings.in = JCS_CMYK;
    settings.stored = stored;
    return EncodeWithLibjpeg(inks.data(), long(width) * 4, width, height, settings);
}

// Smooth colour with noise on it, which every sampling and coding step changes.
inline QImage NoisyPicture(int width, int height, unsigned seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int n = int(rng() % 41) - 20;
            image.setPixel(x, y, qRgb(std::clamp(40 + x * 180 / width + n, 0, 255), std::clamp(200 - y * 150 / height + n, 0, 255),
                                      std::clamp(int(rng() % 256), 0, 255)));
        }
    return image;
}

inline QString Write(const QTemporaryDir& dir, const char* name, const QByteArray& bytes)
{
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

// A PNG's IDAT data inflated by zlib itself, which checks the stream's own
// checksum (a reader may stop once it has the rows); empty on any error.
inline QByteArray InflatedPngData(const QByteArray& png)
{
    QByteArray data;
    for (qsizetype at = 8; at + 12 <= png.size();) {
        const qsizetype length = qFromBigEndian<quint32>(png.constData() + at);
        if (png.mid(at + 4, 4) == "IDAT")
            data += png.mid(at + 8, length);
        at += 12 + length;
    }
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return {};
    QByteArray out(64 << 20, Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int result = inflate(&z, Z_FINISH);
    out.resize(qsizetype(z.total_out));
    inflateEnd(&z);
    return result == Z_STREAM_END && z.avail_in == 0 ? out : QByteArray();
}

// What Qt's own reader makes of a file, as opaque 32-bit pixels.
// Qt's own JPEG of a picture at the resolution SavePicture gives it (96
// dpi); empty when Qt fails.
inline QByteArray QtJpegAt96Dpi(QImage picture, int quality)
{
    picture.setDotsPerMeterX(3780);
    picture.setDotsPerMeterY(3780);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    if (quality > 0)
        writer.setQuality(quality);
    return writer.write(picture) ? bytes : QByteArray();
}

inline QImage QtDecoded(const QByteArray& file)
{
    QByteArray copy = file;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    reader.setAutoTransform(false);
    return reader.read().convertToFormat(QImage::Format_RGB32);
}

inline QByteArray Png()
{
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(qRgb(1, 2, 3));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "png"));
    return png;
}

// An 8-bit RGB PNG made by hand from its rows' bytes (each a filter type
// and the row), compressed whole, with chunks whose checksums are right
// unless `badCrc`; `edit` may change the compressed data first.
inline QByteArray HandMadePng(int width, int height, const QByteArray& rows, bool badCrc = false,
                       void (*edit)(QByteArray&) = nullptr, bool interlaced = false)
{
    const auto chunk = [](const char* type, const QByteArray& data, bool wrong) {
        QByteArray c(4, '\0');
        qToBigEndian<std::uint32_t>(std::uint32_t(data.size()), c.data());
        c += QByteArray(type, 4) + data;
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.constData() + 4), uInt(c.size() - 4));
        QByteArray sum(4, '\0');
        qToBigEndian<std::uint32_t>(std::uint32_t(crc) ^ (wrong ? 1u : 0u), sum.data());
        return c + sum;
    };
    QByteArray header(13, '\0');
    qToBigEndian<std::uint32_t>(std::uint32_t(width), header.data());
    qToBigEndian<std::uint32_t>(std::uint32_t(height), header.data() + 4);
    header[8] = 8;
    header[9] = 2;
    header[12] = interlaced ? 1 : 0;
    QByteArray compressed(int(compressBound(uLong(rows.size()))), '\0');
    uLongf size = uLongf(compressed.size());
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(compressed.data()), &size,
                       reinterpret_cast<const Bytef*>(rows.constData()), uLong(rows.size())), Z_OK);
    compressed.resize(qsizetype(size));
    if (edit)
        edit(compressed);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header, false) + chunk("IDAT", compressed, badCrc) +
           chunk("IEND", QByteArray(), false);
}

// The rows of an interlaced one: Adam7's passes, each the pixels of the
// grid its pattern picks, found by walking the grid.
inline QByteArray InterlacedPngRows(int width, int height)
{
    const int x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
    const int y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    QByteArray rows;
    for (int p = 0; p < 7; ++p) {
        int columns = 0, lines = 0;
        for (int x = 0; x < width; ++x)
            columns += x % dx[p] == x0[p];
        for (int y = 0; y < height; ++y)
            lines += y % dy[p] == y0[p];
        if (columns > 0)
            for (int y = 0; y < lines; ++y)
                rows += '\0' + QByteArray(3 * columns, char(40 * p));
    }
    return rows;
}

// Rows of a picture `width` x `height` with the filter type given.
inline QByteArray PngRows(int width, int height, char filter)
{
    QByteArray rows;
    for (int y = 0; y < height; ++y)
        rows += filter + QByteArray(3 * width, char(y * 5));
    return rows;
}

// An OS/2 bitmap: the oldest, 12-byte header with 16-bit sizes, 24 bits.
inline QByteArray MakeOs2Bmp()
{
    const QByteArray modern = MakeBmp(24, false);
    const QByteArray pixels = modern.mid(54);
    QByteArray file("BM");
    Put32(file, 14 + 12 + std::uint32_t(pixels.size()));
    Put32(file, 0);
    Put32(file, 14 + 12);
    Put32(file, 12);
    Put16(file, kW);
    Put16(file, kH);
    Put16(file, 1);
    Put16(file, 24);
    return file + pixels;
}

// An 8-bit run-length coded bitmap: each row one run of palette entry y,
// then the end-of-bitmap code. `rows` rows of data are written.
inline QByteArray MakeRle8Bmp(int rows)
{
    QByteArray data;
    for (int row = 0; row < rows; ++row)
        data.append(char(kW)).append(char(kH - 1 - row)).append('\0').append('\0');
    if (rows == kH)
        data.append('\0').append('\1');
    QByteArray palette;
    for (int i = 0; i < 256; ++i)
        palette.append(char(10 * i)).append(char(20 * i)).append(char(30 * i)).append('\0');
    QByteArray file("BM");
    const std::uint32_t offset = 14 + 40 + 1024;
    Put32(file, offset + std::uint32_t(data.size()));
    Put32(file, 0);
    Put32(file, offset);
    Put32(file, 40);
    Put32(file, kW);
    Put32(file, kH);
    Put16(file, 1);
    Put16(file, 8);
    Put32(file, 1);  // RLE8
    Put32(file, std::uint32_t(data.size()));
    Put32(file, 2835);
    Put32(file, 2835);
    Put32(file, 256);
    Put32(file, 0);
    return file + palette + data;
}

// The JPEG with its frame's height (rows promised) set to `rows`.
inline QByteArray WithFrameHeight(QByteArray jpeg, std::uint16_t rows)
{
    const qsizetype sof = jpeg.indexOf(QByteArray("\xFF\xC0", 2));
    EXPECT_GT(sof, 0);
    qToBigEndian<std::uint16_t>(rows, jpeg.data() + sof + 5);
    return jpeg;
}

class Import : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString Write(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    platform::StdPicture Load(const QString& path)
    {
        const platform::LoadResult r = platform::LoadPicture(path);
        EXPECT_TRUE(r.picture) << r.Message(path).toStdString();
        return r.picture;
    }
    static Rgb PixelOf(const Cimage& img, int x, int y)
    {
        const std::uint8_t* p = img.Pointer() + y * img.Stride() + 3 * x;
        return {p[2], p[1], p[0]};
    }
    QTemporaryDir dir;
    TwipsPerPixel screen{15, 15};
};

// Picture objects from files and their import into the image buffer.
#include "filters/FastBlur.h"
#include "image/Cimage.h"
#include "files/Convert.h"
#include "platform/Drawing.h"
#include "files/FileNames.h"
#include "files/codecs/Jpeg.h"
#include "platform/Picture.h"
#include "files/Writer.h"
#include "files/codecs/PngWrite.h"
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

namespace {

// Restores the screen's own metrics when a test ends.
struct TwipsPerPixel {
    TwipsPerPixel(float x, float y) { platform::SetTwipsPerPixel(x, y); }
    ~TwipsPerPixel() { platform::SetTwipsPerPixel(0, 0); }
};

struct Rgb {
    int r, g, b;
};

// Four distinct corners on a grey field: shows orientation and mirroring.
constexpr int kW = 5, kH = 3;
Rgb CornerColour(int x, int y)
{
    if (x == 0 && y == 0) return {255, 0, 0};
    if (x == kW - 1 && y == 0) return {0, 255, 0};
    if (x == 0 && y == kH - 1) return {0, 0, 255};
    if (x == kW - 1 && y == kH - 1) return {255, 255, 0};
    return {40 + 10 * x, 90, 140 + 20 * y};
}

void Put32(QByteArray& a, std::uint32_t v)
{
    char b[4];
    qToLittleEndian(v, b);
    a.append(b, 4);
}
void Put16(QByteArray& a, std::uint16_t v)
{
    char b[2];
    qToLittleEndian(v, b);
    a.append(b, 2);
}

// A BMP written byte by byte, in the layouts old and new tools produce.
QByteArray MakeBmp(int bits, bool topDown, std::int32_t width = kW, std::int32_t height = kH, bool withPixels = true)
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

QByteArray EncodeJpeg(const QImage& image)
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
QByteArray EncodeJpegSampled(const QImage& image, int h, int v, bool progressive, int restartRows = 0,
                             int restartMcus = 0)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    jpeg_compress_struct c;
    jpeg_error_mgr errors;
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(rgb.width());
    c.image_height = JDIMENSION(rgb.height());
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    c.comp_info[0].h_samp_factor = h;
    c.comp_info[0].v_samp_factor = v;
    if (progressive)
        jpeg_simple_progression(&c);
    c.restart_in_rows = restartRows;
    c.restart_interval = unsigned(restartMcus);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.constScanLine(int(c.next_scanline)));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    const QByteArray data(reinterpret_cast<const char*>(out), qsizetype(size));
    std::free(out);
    return data;
}

// Four inks of noise written by the library, as CMYK (with the Adobe marker
// that says they are stored inverted) or YCCK.
QByteArray EncodeInkJpeg(int width, int height, J_COLOR_SPACE stored, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<unsigned char> inks(std::size_t(width) * height * 4);
    for (unsigned char& v : inks)
        v = static_cast<unsigned char>(rng());
    jpeg_compress_struct c;
    jpeg_error_mgr errors;
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, stored);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = inks.data() + std::size_t(c.next_scanline) * std::size_t(width) * 4;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    const QByteArray data(reinterpret_cast<const char*>(out), qsizetype(size));
    std::free(out);
    return data;
}

// Smooth colour with noise on it, which every sampling and coding step changes.
QImage NoisyPicture(int width, int height, unsigned seed)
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

QString Write(const QTemporaryDir& dir, const char* name, const QByteArray& bytes)
{
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

// A PNG's IDAT data inflated by zlib itself, which checks the stream's own
// checksum (a reader may stop once it has the rows); empty on any error.
QByteArray InflatedPngData(const QByteArray& png)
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
QByteArray QtJpegAt96Dpi(QImage picture, int quality)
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

QImage QtDecoded(const QByteArray& file)
{
    QByteArray copy = file;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    reader.setAutoTransform(false);
    return reader.read().convertToFormat(QImage::Format_RGB32);
}

QByteArray Png()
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
QByteArray HandMadePng(int width, int height, const QByteArray& rows, bool badCrc = false,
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
QByteArray InterlacedPngRows(int width, int height)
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
QByteArray PngRows(int width, int height, char filter)
{
    QByteArray rows;
    for (int y = 0; y < height; ++y)
        rows += filter + QByteArray(3 * width, char(y * 5));
    return rows;
}

// An OS/2 bitmap: the oldest, 12-byte header with 16-bit sizes, 24 bits.
QByteArray MakeOs2Bmp()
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
QByteArray MakeRle8Bmp(int rows)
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
QByteArray WithFrameHeight(QByteArray jpeg, std::uint16_t rows)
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

}  // namespace

TEST_F(Import, HimetricExtentsConvertAtTheScreensResolution)
{
    struct Case {
        float tppX, tppY;
        std::int32_t himetricW, himetricH;
        bool ok;
        std::int32_t w, h;
    };
    const std::vector<Case> cases{
        {15, 15, 13547, 10160, true, 512, 384},  // 512.0126 rounds to 512
        {12, 12, 13547, 10160, true, 640, 480},
        {15, 12, 13547, 10160, true, 512, 480},  // each direction with its own metric
        {12, 15, 13547, 10160, true, 640, 384},
        {15, 15, 14, 14, true, 1, 1},            // 0.5291
        {15, 15, 13, 100, false, 0, 0},          // 0.4913: nothing to import
        {15, 15, 0, 0, false, 0, 0},             // an empty picture
        {15, 15, 1491308, 30, true, 56364, 1},   // the largest extent whose x 1440 fits 32 bits
        {15, 15, 1491309, 30, true, 56364, 1},   // and the first past it
        {15, 15, 2000000, 30, true, 75591, 1},
        {10, 10, 127, 381, true, 7, 22},         // 7.2 and 21.6
        {16, 16, 127, 381, true, 4, 14},         // ties: 4.5 and 13.5 go to the even neighbour
    };
    for (const Case& c : cases) {
        TwipsPerPixel metrics(c.tppX, c.tppY);
        Cimage img;
        ASSERT_TRUE(img.CreateNewImage(3, 2));
        img.ImageData()[0] = 77;
        QImage source(16, 16, QImage::Format_RGB32);
        source.fill(qRgb(10, 20, 30));
        const auto picture = std::make_shared<const platform::Picture>(source, c.himetricW, c.himetricH);
        EXPECT_EQ(img.LoadPictureFromStdPicture(picture), c.ok) << c.himetricW;
        if (c.ok) {
            EXPECT_EQ(img.Width(), c.w);
            EXPECT_EQ(img.Height(), c.h);
            EXPECT_EQ(img.Stride(), (3 * c.w + 3) & ~3);
            EXPECT_EQ(PixelOf(img, c.w - 1, c.h - 1).r, 10);
        } else {
            EXPECT_EQ(img.Width(), 3);  // the previous image stays
            EXPECT_EQ(img.ImageData()[0], 77);
        }
    }
}

TEST_F(Import, NoPictureLeavesTheBufferAlone)
{
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(2, 2));
    platform::HDC before = img.hdc();
    EXPECT_FALSE(img.LoadPictureFromStdPicture(nullptr));
    EXPECT_EQ(img.hdc(), before);
    EXPECT_EQ(img.Width(), 2);
}

TEST_F(Import, PicturesImportAtTheirPixelSizeWhateverTheScreen)
{
    for (float tpp : {15.0f, 12.0f, 10.0f, 7.5f}) {
        TwipsPerPixel metrics(tpp, tpp);
        for (auto [w, h] : {std::pair{512, 384}, std::pair{1, 1}, std::pair{4000, 3}, std::pair{3, 11000}}) {
            QImage source(w, h, QImage::Format_RGB32);
            source.fill(qRgb(1, 2, 3));
            Cimage img;
            ASSERT_TRUE(img.LoadPictureFromStdPicture(std::make_shared<const platform::Picture>(source)));
            EXPECT_EQ(img.Width(), w) << tpp;
            EXPECT_EQ(img.Height(), h) << tpp;
        }
    }
    const platform::Picture sample(QImage(512, 384, QImage::Format_RGB32));
    EXPECT_EQ(sample.Width(), 13547);
    EXPECT_EQ(sample.Height(), 10160);
}

TEST_F(Import, BmpLayoutsLandUprightAndExact)
{
    struct Layout {
        const char* name;
        int bits;
        bool topDown;
    };
    for (const Layout l : {Layout{"bottom-up-24.bmp", 24, false}, Layout{"top-down-24.bmp", 24, true},
                           Layout{"palette-8.bmp", 8, false}, Layout{"rgb-32.bmp", 32, false}}) {
        const auto picture = Load(Write(l.name, MakeBmp(l.bits, l.topDown)));
        ASSERT_TRUE(picture);
        Cimage img;
        ASSERT_TRUE(img.LoadPictureFromStdPicture(picture));
        ASSERT_EQ(img.Width(), kW);
        ASSERT_EQ(img.Height(), kH);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const Rgb want = CornerColour(x, y);
                const Rgb got = PixelOf(img, x, y);
                EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b)
                    << l.name << " pixel " << x << "," << y << " got " << got.r << " " << got.g << " " << got.b;
            }
    }
}

TEST_F(Import, JpegLandsUpright)
{
    // 8 x 8 blocks, so the lossy coding keeps each corner's colour closely.
    QImage source(32, 24, QImage::Format_RGB32);
    source.fill(qRgb(128, 128, 128));
    const QRgb corners[4] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(255, 255, 255)};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            source.setPixel(x, y, corners[0]);
            source.setPixel(31 - x, y, corners[1]);
            source.setPixel(x, 23 - y, corners[2]);
            source.setPixel(31 - x, 23 - y, corners[3]);
        }
    const auto picture = Load(Write("blocks.jpg", EncodeJpeg(source)));
    ASSERT_TRUE(picture);
    Cimage img;
    ASSERT_TRUE(img.LoadPictureFromStdPicture(picture));
    ASSERT_EQ(img.Width(), 32);
    ASSERT_EQ(img.Height(), 24);
    const std::pair<int, int> at[4] = {{0, 0}, {31, 0}, {0, 23}, {31, 23}};
    for (int i = 0; i < 4; ++i) {
        const Rgb got = PixelOf(img, at[i].first, at[i].second);
        EXPECT_NEAR(got.r, qRed(corners[i]), 40) << i;
        EXPECT_NEAR(got.g, qGreen(corners[i]), 40) << i;
        EXPECT_NEAR(got.b, qBlue(corners[i]), 40) << i;
    }
}

TEST_F(Import, TransparencyIsFlattenedOntoWhite)
{
    QImage source(2, 1, QImage::Format_ARGB32);
    source.setPixel(0, 0, qRgba(0, 0, 0, 0));
    source.setPixel(1, 0, qRgba(10, 20, 30, 255));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(source.save(&buffer, "png"));
    Cimage img;
    ASSERT_TRUE(img.LoadPictureFromStdPicture(Load(Write("alpha.png", png))));
    const Rgb clear = PixelOf(img, 0, 0), solid = PixelOf(img, 1, 0);
    EXPECT_EQ(clear.r + clear.g + clear.b, 3 * 255);
    EXPECT_EQ(solid.r, 10);
    EXPECT_EQ(solid.b, 30);
}

TEST_F(Import, MislabelledPictureStillOpensByItsContent)
{
    const auto picture = Load(Write("really-a-bmp.jpg", MakeBmp(24, false)));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->Image().width(), kW);
}

TEST_F(Import, HostileFilesFailWithAReasonAndChangeNothing)
{
    QImage small(64, 48, QImage::Format_RGB32);
    small.fill(qRgb(90, 120, 150));
    const QByteArray jpeg = EncodeJpeg(small);
    const QByteArray bmp = MakeBmp(24, false);
    // A JPEG whose frame header claims 60000 x 60000 pixels.
    QByteArray hugeJpeg = WithFrameHeight(jpeg, 60000);
    qToBigEndian<std::uint16_t>(60000, hugeJpeg.data() + hugeJpeg.indexOf(QByteArray("\xFF\xC0", 2)) + 7);
    QDir(dir.path()).mkdir("a-folder.jpg");

    struct Case {
        QString name;
        QByteArray bytes;
        files::Failure::Kind error;
        const char* says;
    };
    const std::vector<Case> cases{
        {"random.bmp", QByteArray("BM\x01\x02garbage that is not a bitmap header", 40), files::Failure::Kind::Damaged, ""},
        {"text.jpg", "just some text", files::Failure::Kind::Undecodable, "not a picture"},
        {"empty.bmp", "", files::Failure::Kind::Empty, "the file is empty"},
        {"truncated.jpg", jpeg.left(jpeg.size() / 2), files::Failure::Kind::Damaged, "truncated"},
        {"truncated.png", Png().left(Png().size() - 5), files::Failure::Kind::Damaged, "truncated"},
        // PNGs whose library would refuse them, printing its error itself.
        {"bad-crc.png", HandMadePng(8, 6, PngRows(8, 6, 0), true), files::Failure::Kind::Damaged, "IDAT: CRC error"},
        {"bad-header-crc.png", Png().replace(29, 1, "\x55"), files::Failure::Kind::Damaged, "IHDR: CRC error"},
        {"bad-chunk-type.png", Png().replace(Png().indexOf("IDAT"), 4, "ID@T"), files::Failure::Kind::Damaged,
         "invalid chunk type"},
        {"bad-filter.png", HandMadePng(8, 6, PngRows(8, 6, 7)), files::Failure::Kind::Damaged, "bad adaptive filter value"},
        {"short-data.png", HandMadePng(8, 6, PngRows(8, 4, 1)), files::Failure::Kind::Damaged, "not enough image data"},
        {"bad-deflate.png", HandMadePng(8, 6, PngRows(8, 6, 0), false, [](QByteArray& z) { z[2] = char(0xFF); }),
         files::Failure::Kind::Damaged, "IDAT: "},
        {"truncated.bmp", bmp.left(bmp.size() - 20), files::Failure::Kind::Damaged, "truncated"},
        {"header-only.bmp", bmp.left(30), files::Failure::Kind::Damaged, ""},
        {"huge.bmp", MakeBmp(24, false, 60000, 60000, false), files::Failure::Kind::TooLarge, "60000 x 60000"},
        {"300-megapixels.bmp", MakeBmp(24, true, 20000, 15000, false), files::Failure::Kind::TooLarge, "20000 x 15000"},
        {"huge.jpg", hugeJpeg, files::Failure::Kind::TooLarge, "256 megapixels"},
        // Complete files whose data falls short of what their headers promise.
        {"frame-taller-than-scan.jpg", WithFrameHeight(jpeg, 96), files::Failure::Kind::Damaged, "Corrupt JPEG data"},
        {"runs-cut-short.bmp", MakeRle8Bmp(1), files::Failure::Kind::Damaged, "run-length"},
        {"huge.ppm", "P6\n100000 100000\n255\n", files::Failure::Kind::TooLarge, "100000 x 100000"},
        {"truncated.ppm", QByteArray("P6\n4 3\n255\n") + QByteArray(35, '\x40'), files::Failure::Kind::Damaged,
         "truncated: 46 of 47 bytes"},
    };
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(7, 5));
    img.ImageData()[17] = 170;
    const auto before = std::make_tuple(img.Width(), img.Height(), img.hdc(), img.Pointer());
    auto check = [&](const QString& path, files::Failure::Kind error, const char* says) {
        const platform::LoadResult r = platform::LoadPicture(path);
        EXPECT_FALSE(r.picture) << path.toStdString();
        EXPECT_EQ(int(r.failure.kind), int(error)) << r.Message(path).toStdString();
        const QString message = r.Message(path);
        EXPECT_TRUE(message.startsWith(path + ": ")) << message.toStdString();
        EXPECT_TRUE(message.contains(QLatin1String(says))) << message.toStdString();
        if (r.picture)
            img.LoadPictureFromStdPicture(r.picture);
        EXPECT_EQ(std::make_tuple(img.Width(), img.Height(), img.hdc(), img.Pointer()), before);
        EXPECT_EQ(img.ImageData()[17], 170);
    };
    for (const Case& c : cases)
        check(Write(c.name, c.bytes), c.error, c.says);
    // Sound files made the same way open, interlaced ones too.
    for (const auto& [width, height] : {std::pair{8, 6}, std::pair{5, 3}, std::pair{1, 1}, std::pair{13, 9}}) {
        EXPECT_TRUE(platform::DecodePicture(HandMadePng(width, height, PngRows(width, height, 0))).picture);
        const platform::LoadResult r =
            platform::DecodePicture(HandMadePng(width, height, InterlacedPngRows(width, height), false, nullptr, true));
        EXPECT_TRUE(r.picture) << width << " x " << height << " interlaced: " << r.Message("x").toStdString();
    }
    check(dir.filePath("a-folder.jpg"), files::Failure::Kind::Folder, "is a folder");
    check(dir.filePath("missing.bmp"), files::Failure::Kind::NotFound, "no such file");

    // What is not a regular file is refused before a byte is read, without
    // waiting: a pipe with no writer would block a reader for ever.
    const QByteArray fifo = QFile::encodeName(dir.filePath("pipe.jpg"));
    ASSERT_EQ(mkfifo(fifo.constData(), 0600), 0);
    check(dir.filePath("pipe.jpg"), files::Failure::Kind::NotRegular, "pipe");
    check(QStringLiteral("/dev/zero"), files::Failure::Kind::NotRegular, "device");
    // A file larger than any picture within the limit needs: refused by its size.
    QFile sparse(dir.filePath("sparse.bmp"));
    ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
    ASSERT_TRUE(sparse.resize(std::int64_t(100) << 30));
    sparse.close();
    check(sparse.fileName(), files::Failure::Kind::TooLarge, "a file of 107374182400 bytes");
    ASSERT_TRUE(QFile::link(dir.filePath("loop-b"), dir.filePath("loop-a")));
    ASSERT_TRUE(QFile::link(dir.filePath("loop-a"), dir.filePath("loop-b")));
    check(dir.filePath("loop-a"), files::Failure::Kind::System, "Too many levels of symbolic links");
    if (geteuid() != 0) {  // root reads every file
        const QString locked = Write("locked.bmp", bmp);
        QFile::setPermissions(locked, QFileDevice::WriteOwner);
        check(locked, files::Failure::Kind::System, "cannot be read");
    }
}

// JPEG is decoded by the library directly, into the buffer's own byte
// order; every kind of file gives the pixels Qt's reader gives.
TEST_F(Import, JpegDecodesToTheReadersPixels)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        bool direct;  // decoded directly, not handed on to Qt's reader
    };
    const QImage odd = NoisyPicture(37, 23, 1);
    QImage grey = NoisyPicture(33, 17, 2).convertToFormat(QImage::Format_Grayscale8);
    const std::vector<Case> cases{
        {"4:2:0, Qt's writer", EncodeJpeg(odd), true},
        {"4:4:4", EncodeJpegSampled(odd, 1, 1, false), true},
        {"4:2:2", EncodeJpegSampled(NoisyPicture(38, 21, 3), 2, 1, false), true},
        {"4:4:0", EncodeJpegSampled(NoisyPicture(19, 40, 4), 1, 2, false), true},
        {"progressive 4:2:0", EncodeJpegSampled(NoisyPicture(130, 97, 5), 2, 2, true), true},
        {"grey", EncodeJpeg(grey), true},
        {"CMYK", EncodeInkJpeg(29, 19, JCS_CMYK, 6), true},
        {"YCCK", EncodeInkJpeg(35, 18, JCS_YCCK, 7), true},
    };
    for (const Case& c : cases) {
        const QImage expected = QtDecoded(c.bytes);
        ASSERT_FALSE(expected.isNull()) << c.name;
        EXPECT_EQ(files::ReadJpeg(c.bytes, expected.size()).status == files::JpegRead::Status::Decoded, c.direct) << c.name;
        const platform::LoadResult r = platform::LoadPicture(Write(QStringLiteral("case.jpg"), c.bytes));
        ASSERT_TRUE(r.picture) << c.name << ": " << r.Message("case.jpg").toStdString();
        EXPECT_EQ(r.picture->Image().convertToFormat(QImage::Format_RGB32), expected) << c.name;
        Cimage img;
        ASSERT_TRUE(img.LoadPictureFromStdPicture(r.picture));
        int differing = 0;
        for (int y = 0; y < img.Height(); ++y)
            for (int x = 0; x < img.Width(); ++x) {
                const Rgb got = PixelOf(img, x, y);
                const QRgb want = expected.pixel(x, y);
                differing += got.r != qRed(want) || got.g != qGreen(want) || got.b != qBlue(want);
            }
        EXPECT_EQ(differing, 0) << c.name;
    }
}

// Large JPEGs are written in strips with restart markers between them; the
// file decodes to exactly the pixels of Qt's writer's file at the same
// quality, whatever the size's remainders against the 16-pixel blocks.
TEST(JpegStrips, DecodeToThePixelsOfOneEncoding)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        int width, height, quality;
    };
    const std::vector<Case> cases{
        {1203, 1009, 95},  // one block row a strip, the last rows short
        {300, 4000, 30},   // tall: several block rows a strip
        {4100, 260, -1},   // wide, at the writer's default quality
    };
    for (const Case& c : cases) {
        const std::string at = std::to_string(c.width) + " x " + std::to_string(c.height);
        const QImage picture = NoisyPicture(c.width, c.height, unsigned(c.width));
        const QImage rows = files::ConvertImage(picture, QImage::Format_BGR888);
        ASSERT_TRUE(files::JpegInStrips(rows)) << at;
        const QString path = dir.filePath(QStringLiteral("strips.jpg"));
        ASSERT_FALSE(files::SavePicture(rows, path, "jpeg", c.quality)) << at;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray ours = file.readAll();
        EXPECT_TRUE(ours.contains(QByteArray("\xFF\xDD\x00\x04", 4))) << at << ": no restart interval";

        const QByteArray reference = QtJpegAt96Dpi(picture, c.quality);
        ASSERT_FALSE(reference.isEmpty()) << at;
        EXPECT_FALSE(reference.contains(QByteArray("\xFF\xDD", 2))) << at;
        EXPECT_EQ(QtDecoded(ours), QtDecoded(reference)) << at;
        // The same header but for the restart interval.
        const qsizetype scan = reference.indexOf(QByteArray("\xFF\xDA", 2));
        EXPECT_EQ(ours.left(scan), reference.left(scan)) << at;
    }
    // Below a megapixel, or without two strips, Qt's writer writes it.
    EXPECT_FALSE(files::JpegInStrips(QImage(1000, 1000, QImage::Format_BGR888)));
    EXPECT_FALSE(files::JpegInStrips(QImage(70000, 16, QImage::Format_BGR888)));
    EXPECT_FALSE(files::JpegInStrips(QImage(1200, 1000, QImage::Format_RGB32)));
}

// Below the strips, a BGR picture is handed to Qt's writer as RGB, which is
// faster: the file must be the very one Qt writes from the picture itself,
// resolution included.
TEST(JpegWriter, SmallPicturesAreQtsOwnBytes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const int quality : {-1, 30, 95}) {
        const QImage rows = files::ConvertImage(NoisyPicture(641, 479, unsigned(quality + 2)), QImage::Format_BGR888);
        const QString path = dir.filePath(QStringLiteral("small.jpg"));
        ASSERT_FALSE(files::SavePicture(rows, path, "jpeg", quality));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray reference = QtJpegAt96Dpi(rows, quality);
        ASSERT_FALSE(reference.isEmpty());
        EXPECT_EQ(file.readAll(), reference) << "quality " << quality;
    }
}

// A file with restart markers is decoded in strips side by side, each from
// the restart that starts its first row: the pixels Qt's reader gives,
// whatever the sampling and wherever the restarts fall in a row.
TEST(JpegStrips, FilesWithRestartsDecodeInStripsToTheReadersPixels)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QImage rows = files::ConvertImage(NoisyPicture(1203, 1009, 7), QImage::Format_BGR888);
    ASSERT_FALSE(files::SavePicture(rows, dir.filePath(QStringLiteral("ours.jpg")), "jpeg", 90));
    QFile ours(dir.filePath(QStringLiteral("ours.jpg")));
    ASSERT_TRUE(ours.open(QIODevice::ReadOnly));
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const std::vector<Case> cases{
        {"4:2:0, a restart each row", EncodeJpegSampled(NoisyPicture(1500, 1000, 8), 2, 2, false, 1)},
        {"4:2:0, every 7 MCUs", EncodeJpegSampled(NoisyPicture(1500, 1000, 9), 2, 2, false, 0, 7)},
        {"4:2:2, every 2 rows", EncodeJpegSampled(NoisyPicture(1203, 1001, 10), 2, 1, false, 2)},
        {"4:4:0, every 3 rows", EncodeJpegSampled(NoisyPicture(1024, 1030, 11), 1, 2, false, 3)},
        {"4:4:4, small", EncodeJpegSampled(NoisyPicture(200, 150, 12), 1, 1, false, 1)},
        {"written here in strips", ours.readAll()},
    };
    for (const Case& c : cases) {
        const QImage expected = QtDecoded(c.bytes);
        ASSERT_FALSE(expected.isNull()) << c.name;
        const QImage strips = files::ReadJpegInStrips(c.bytes, expected.size());
        ASSERT_FALSE(strips.isNull()) << c.name;
        EXPECT_EQ(strips.convertToFormat(QImage::Format_RGB32), expected) << c.name;
        const platform::LoadResult r = platform::LoadPicture(Write(dir, "case.jpg", c.bytes));
        ASSERT_TRUE(r.picture) << c.name;
        EXPECT_EQ(r.picture->Image().convertToFormat(QImage::Format_RGB32), expected) << c.name;
    }

    // Not for strips: no restarts, or a progressive file's many scans.
    const QImage picture = NoisyPicture(300, 200, 13);
    EXPECT_TRUE(files::ReadJpegInStrips(EncodeJpegSampled(picture, 2, 2, false), picture.size()).isNull());
    EXPECT_TRUE(files::ReadJpegInStrips(EncodeJpegSampled(picture, 2, 2, true, 1), picture.size()).isNull());
    // Restarts out of their order: the file is decoded whole, where the
    // decoder finds the damage, and refused for it.
    QByteArray misnumbered = EncodeJpegSampled(picture, 2, 2, false, 1);
    const qsizetype third = misnumbered.indexOf(QByteArray("\xFF\xD2", 2));
    ASSERT_GT(third, 0);
    misnumbered[third + 1] = char(0xD5);
    EXPECT_TRUE(files::ReadJpegInStrips(misnumbered, picture.size()).isNull());
    // A size other than the header's is not decoded either.
    EXPECT_TRUE(files::ReadJpeg(cases[0].bytes, QSize(1500, 999)).image.isNull());
    EXPECT_TRUE(files::ReadJpegInStrips(cases[0].bytes, QSize(1500, 999)).isNull());
    const platform::LoadResult damaged = platform::LoadPicture(Write(dir, "misnumbered.jpg", misnumbered));
    EXPECT_FALSE(damaged.picture);
    EXPECT_EQ(damaged.failure.kind, files::Failure::Kind::Damaged) << damaged.Message("misnumbered.jpg").toStdString();
}

// Large PNGs are filtered and compressed in pieces side by side: the file
// holds exactly the picture's pixels (and alpha), its checksums are right
// (Qt's reader refuses a file whose CRC or zlib checksum is wrong), and it is
// about as small as Qt's writer's at the same level.
TEST(PngPieces, HoldTheSamePixelsAsOneEncoding)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QImage opaque = NoisyPicture(1203, 1009, 14);
    QImage alpha = NoisyPicture(1100, 1000, 15).convertToFormat(QImage::Format_ARGB32);
    std::mt19937 rng(16);
    for (int y = 0; y < alpha.height(); ++y)
        for (int x = 0; x < alpha.width(); ++x) {
            const QRgb p = alpha.pixel(x, y);
            alpha.setPixel(x, y, qRgba(qRed(p), qGreen(p), qBlue(p), int(rng() % 256)));
        }
    for (QImage* picture : {&opaque, &alpha}) {
        picture->setDotsPerMeterX(3780);
        picture->setDotsPerMeterY(3780);
        const std::string at = std::to_string(picture->width()) + " x " + std::to_string(picture->height());
        ASSERT_TRUE(files::PngInPieces(*picture)) << at;
        const QString path = dir.filePath(QStringLiteral("pieces.png"));
        ASSERT_FALSE(files::SavePicture(*picture, path, "png")) << at;
        QImageReader reader(path);
        const QImage back = reader.read();
        ASSERT_FALSE(back.isNull()) << at << ": " << reader.errorString().toStdString();
        EXPECT_EQ(back.convertToFormat(picture->format()), *picture) << at;
        EXPECT_EQ(back.dotsPerMeterX(), 3780) << at;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const int channels = picture->hasAlphaChannel() ? 4 : 3;
        EXPECT_EQ(InflatedPngData(file.readAll()).size(), qsizetype(picture->height()) * (1 + channels * picture->width()))
            << at << ": the zlib stream does not inflate whole, with its checksum";

        QByteArray reference;
        QBuffer buffer(&reference);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "png");
        writer.setQuality(80);  // the level SavePicture uses from a megapixel on
        ASSERT_TRUE(writer.write(*picture));
        EXPECT_LT(double(QFileInfo(path).size()), 1.02 * double(reference.size())) << at;
    }
    EXPECT_FALSE(files::PngInPieces(QImage(1000, 1000, QImage::Format_RGB32)));
    EXPECT_FALSE(files::PngInPieces(QImage(1200, 1000, QImage::Format_ARGB32_Premultiplied)));
}

// Extra bytes after a complete picture and the oldest bitmap header are no
// damage: such files open like any other.
TEST_F(Import, ValidPicturesWithUnusualPartsOpen)
{
    QImage small(64, 48, QImage::Format_RGB32);
    small.fill(qRgb(90, 120, 150));
    const QByteArray jpeg = EncodeJpeg(small);
    struct Case {
        QString name;
        QByteArray bytes;
        int w, h;
        Rgb topLeft;
    };
    const std::vector<Case> cases{
        {"os2.bmp", MakeOs2Bmp(), kW, kH, CornerColour(0, 0)},
        {"rle8.bmp", MakeRle8Bmp(kH), kW, kH, {0, 0, 0}},
        {"trailing.png", Png() + QByteArray("bytes after the end chunk"), 40, 30, {1, 2, 3}},
        {"trailing.jpg", jpeg + QByteArray("\xFF\xDA\x00\x08 and more after the end", 28), 64, 48, {90, 120, 150}},
        {"comment.ppm", QByteArray("P6\n# made by hand\n2 1\n255\n\x0a\x14\x1e\xff\xff\xff", 32), 2, 1, {10, 20, 30}},
    };
    for (const Case& c : cases) {
        const platform::LoadResult r = platform::LoadPicture(Write(c.name, c.bytes));
        ASSERT_TRUE(r.picture) << r.Message(c.name).toStdString();
        Cimage img;
        ASSERT_TRUE(img.LoadPictureFromStdPicture(r.picture));
        EXPECT_EQ(img.Width(), c.w) << c.name.toStdString();
        EXPECT_EQ(img.Height(), c.h) << c.name.toStdString();
        const Rgb got = PixelOf(img, 0, 0);
        EXPECT_NEAR(got.r, c.topLeft.r, 3) << c.name.toStdString();
        EXPECT_NEAR(got.g, c.topLeft.g, 3) << c.name.toStdString();
        EXPECT_NEAR(got.b, c.topLeft.b, 3) << c.name.toStdString();
    }
}

// A 16-bit picture takes 8 bytes a pixel while it is decoded; the reader's
// own allocation limit follows ours, so that one within our limit opens.
TEST_F(Import, SixteenBitPictureWithinTheLimitOpens)
{
    files::SetMaxPicturePixels(std::int64_t(32) << 20);
    QImage deep(5000, 5100, QImage::Format_RGBX64);
    deep.fill(QColor(10, 20, 30));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.setQuality(90);  // little compression: quick to write
    ASSERT_TRUE(writer.write(deep));
    deep = QImage();
    const platform::LoadResult r = platform::DecodePicture(png);
    files::SetMaxPicturePixels(files::kMaxPicturePixels);
    ASSERT_TRUE(r.picture) << r.Message("deep.png").toStdString();
    EXPECT_EQ(r.picture->Image().size(), QSize(5000, 5100));
    EXPECT_EQ(r.picture->Image().pixel(4999, 5099), qRgb(10, 20, 30));
}

// File names are bytes: one that is not valid UTF-8 opens.
TEST_F(Import, NamesThatAreNotUtf8Open)
{
    const QByteArray name = QFile::encodeName(dir.path()) + "/in\xffname\xfe.bmp";
    const QByteArray bmp = MakeBmp(24, false);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bmp.constData(), std::size_t(bmp.size())), bmp.size());
    ::close(fd);
    const QString path = files::DecodeFileName(name);
    const platform::LoadResult r = platform::LoadPicture(path);
    ASSERT_TRUE(r.picture) << r.Message(path).toStdString();
    EXPECT_EQ(files::EncodeFileName(path), name);
    ::unlink(name.constData());  // Qt could not name it to remove it with the folder
}

// Pictures decoded on several threads at once each get their own decoder
// messages: a damaged one is refused with its own reason, a sound one opens.
TEST_F(Import, DecoderMessagesStayWithTheirThread)
{
    QImage small(64, 48, QImage::Format_RGB32);
    small.fill(qRgb(90, 120, 150));
    const QByteArray good = EncodeJpeg(small);
    const QByteArray damaged = WithFrameHeight(good, 96);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const bool bad = (i + t) % 2 == 0;
                const platform::LoadResult r = platform::DecodePicture(bad ? damaged : good);
                if (bad ? (r.picture || !r.failure.detail.contains(QLatin1String("Corrupt JPEG data"))) : !r.picture)
                    ++wrong;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Damage in a JPEG is told from libjpeg's own warnings, all of them and by
// their codes: not from the first message, not from Qt's logging (which a
// user's rules may silence), and alike for every thread count.
TEST_F(Import, DamagedJpegIsRefusedWhateverCameFirstAndHoweverItIsRead)
{
    const auto withHarmlessJfif = [](QByteArray jpeg) {
        // A newer JFIF major version: libjpeg warns, and decodes as usual.
        const qsizetype jfif = jpeg.indexOf(QByteArray("JFIF\0", 5));
        EXPECT_GT(jfif, 0);
        jpeg[jfif + 5] = 2;
        return jpeg;
    };
    const auto withOddScanEnd = [](QByteArray jpeg) {
        // A sequential scan that claims to end before coefficient 63.
        const qsizetype sos = jpeg.indexOf(QByteArray("\xFF\xDA", 2));
        EXPECT_GT(sos, 0);
        const int length = (uchar(jpeg[sos + 2]) << 8) | uchar(jpeg[sos + 3]);
        jpeg[sos + 2 + length - 2] = 62;
        return jpeg;
    };
    const auto misnumbered = [](QByteArray jpeg) {
        const qsizetype third = jpeg.indexOf(QByteArray("\xFF\xD2", 2));
        EXPECT_GT(third, 0);
        jpeg[third + 1] = char(0xD5);
        return jpeg;
    };
    const QImage picture = NoisyPicture(300, 200, 41);
    QImage grey = NoisyPicture(300, 200, 42).convertToFormat(QImage::Format_Grayscale8);
    const QByteArray plain = EncodeJpeg(picture), rows = EncodeJpegSampled(picture, 2, 2, false, 1);
    const QByteArray greyJpeg = EncodeJpeg(grey);
    // Sound files with a harmless warning open.
    for (const QByteArray& sound : {withHarmlessJfif(plain), withOddScanEnd(rows), withHarmlessJfif(greyJpeg)}) {
        const platform::LoadResult r = platform::DecodePicture(sound);
        EXPECT_TRUE(r.picture) << r.Message("sound.jpg").toStdString();
    }
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const std::vector<Case> cases{
        {"frame taller than its data, after a harmless warning", WithFrameHeight(withHarmlessJfif(plain), 260)},
        {"restarts out of order, after odd scan parameters", misnumbered(withOddScanEnd(rows))},
        {"grey, frame taller than its data", WithFrameHeight(greyJpeg, 260)},
    };
    for (const bool silenced : {false, true}) {
        // Rules that silence every warning Qt's reader would print.
        QLoggingCategory::setFilterRules(silenced ? QStringLiteral("*.warning=false\n*.debug=false") : QString());
        for (const Case& c : cases) {
            const platform::LoadResult r = platform::DecodePicture(c.bytes);
            EXPECT_FALSE(r.picture) << c.name << (silenced ? ", Qt's warnings silenced" : "");
            EXPECT_EQ(r.failure.kind, files::Failure::Kind::Damaged) << c.name << ": " << r.Message("x.jpg").toStdString();
            EXPECT_FALSE(r.failure.detail.isEmpty()) << c.name;
        }
    }
    QLoggingCategory::setFilterRules(QString());

    // A few junk bytes before one restart marker of a large file with a
    // restart each row: whether it is decoded whole or in any number of
    // strips, it is refused alike.
    const QImage large = NoisyPicture(1500, 1000, 43);
    QByteArray junk = EncodeJpegSampled(large, 2, 2, false, 1);
    std::vector<qsizetype> markers;
    for (qsizetype at = junk.indexOf(QByteArray("\xFF\xDA", 2)); (at = junk.indexOf('\xFF', at + 1)) >= 0;)
        if (uchar(junk[at + 1]) >= 0xD0 && uchar(junk[at + 1]) <= 0xD7)
            markers.push_back(at);
    ASSERT_GT(markers.size(), 40u);
    for (const std::size_t which : {std::size_t(3), markers.size() / 2, markers.size() - 2}) {
        QByteArray bytes = junk;
        bytes.insert(markers[which], QByteArray("\x12\x34", 2));
        for (const int threads : {1, 2, 3, 4, 7, 15}) {
            filters::SetThreadCount(threads);
            const platform::LoadResult r = platform::DecodePicture(bytes);
            EXPECT_EQ(r.failure.kind, files::Failure::Kind::Damaged)
                << "junk before restart " << which << ", " << threads << " threads: " << r.Message("x").toStdString();
        }
    }
    filters::SetThreadCount(0);
}

// Comment and application segments by the tens of thousands (a cheap way to
// make a reader crawl) change nothing: the picture is the clean file's, in
// colour and in grey, which Qt's reader decodes.
TEST_F(Import, ManySmallSegmentsGiveTheCleanFilesPicture)
{
    QImage grey = NoisyPicture(120, 80, 44).convertToFormat(QImage::Format_Grayscale8);
    for (const QByteArray& clean : {EncodeJpeg(NoisyPicture(120, 80, 45)), EncodeJpeg(grey)}) {
        QByteArray segments;
        for (int i = 0; i < 20000; ++i)
            segments += QByteArray("\xFF\xFE\x00\x0A" "comment!", 12) + QByteArray("\xFF\xE2\x00\x0A" "abcdefgh", 12);
        const QByteArray crowded = clean.left(2) + segments + clean.mid(2);
        const platform::LoadResult a = platform::DecodePicture(clean), b = platform::DecodePicture(crowded);
        ASSERT_TRUE(a.picture && b.picture) << b.Message("crowded.jpg").toStdString();
        EXPECT_EQ(a.picture->Image(), b.picture->Image());
        // The essentials keep what changes the pixels and drop the rest.
        const QByteArray essential = files::JpegEssentials(crowded);
        EXPECT_LT(essential.size(), clean.size() + 1);
        EXPECT_EQ(QtDecoded(essential), QtDecoded(clean));
    }
}

// Inputs the fuzzer once found a fault with: each must fail or load cleanly.
TEST(FuzzRegressions, EveryKeptInputDecodesWithoutFault)
{
    const QDir folder(QStringLiteral(FUZZ_REGRESSIONS));
    const QStringList files = folder.entryList(QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    for (const QString& name : files) {
        QFile f(folder.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const platform::LoadResult r = platform::DecodePicture(f.readAll());
        if (r.picture) {
            Cimage img;
            if (img.LoadPictureFromStdPicture(r.picture))
                img.UnsharpMask(2.0f, 80, 1);
        } else {
            EXPECT_NE(int(r.failure.kind), int(files::Failure::Kind::None)) << name.toStdString();
        }
    }
}

// Picture objects from files and their import into the image buffer.
#include "image/Cimage.h"
#include "platform/Picture.h"
#include "platform/Screen.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <unistd.h>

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
        float tpp;
        std::int32_t himetricW, himetricH;
        bool ok;
        std::int32_t w, h;
    };
    const std::vector<Case> cases{
        {15, 13547, 10160, true, 512, 384},  // 512.0126 rounds to 512
        {12, 13547, 10160, true, 640, 480},
        {15, 14, 14, true, 1, 1},            // 0.5291
        {15, 13, 100, false, 0, 0},          // 0.4913: nothing to import
        {15, 0, 0, false, 0, 0},             // an empty picture
        {15, 1491308, 30, true, 56364, 1},   // the largest extent whose x 1440 fits 32 bits
        {15, 1491309, 30, true, 56364, 1},   // and the first past it
        {15, 2000000, 30, true, 75591, 1},
        {10, 127, 381, true, 7, 22},         // 7.2 and 21.6
    };
    for (const Case& c : cases) {
        TwipsPerPixel metrics(c.tpp, c.tpp);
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
    QByteArray hugeJpeg = jpeg;
    const qsizetype sof = hugeJpeg.indexOf(QByteArray("\xFF\xC0", 2));
    ASSERT_GT(sof, 0);
    qToBigEndian<std::uint16_t>(60000, hugeJpeg.data() + sof + 5);
    qToBigEndian<std::uint16_t>(60000, hugeJpeg.data() + sof + 7);
    QDir(dir.path()).mkdir("a-folder.jpg");

    struct Case {
        QString name;
        QByteArray bytes;
        platform::LoadError error;
        const char* says;
    };
    const std::vector<Case> cases{
        {"random.bmp", QByteArray("BM\x01\x02garbage that is not a bitmap header", 40), platform::LoadError::Damaged, ""},
        {"text.jpg", "just some text", platform::LoadError::Undecodable, "not a picture"},
        {"empty.bmp", "", platform::LoadError::Empty, "the file is empty"},
        {"truncated.jpg", jpeg.left(jpeg.size() / 2), platform::LoadError::Damaged, "truncated"},
        {"truncated.png", Png().left(Png().size() - 5), platform::LoadError::Damaged, "truncated"},
        {"truncated.bmp", bmp.left(bmp.size() - 20), platform::LoadError::Damaged, "truncated"},
        {"header-only.bmp", bmp.left(30), platform::LoadError::Damaged, ""},
        {"huge.bmp", MakeBmp(24, false, 60000, 60000, false), platform::LoadError::TooLarge, "60000 x 60000"},
        {"300-megapixels.bmp", MakeBmp(24, true, 20000, 15000, false), platform::LoadError::TooLarge, "20000 x 15000"},
        {"huge.jpg", hugeJpeg, platform::LoadError::TooLarge, "256 megapixels"},
    };
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(7, 5));
    img.ImageData()[17] = 170;
    const auto before = std::make_tuple(img.Width(), img.Height(), img.hdc(), img.Pointer());
    auto check = [&](const QString& path, platform::LoadError error, const char* says) {
        const platform::LoadResult r = platform::LoadPicture(path);
        EXPECT_FALSE(r.picture) << path.toStdString();
        EXPECT_EQ(int(r.error), int(error)) << r.Message(path).toStdString();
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
    check(dir.filePath("a-folder.jpg"), platform::LoadError::IsFolder, "is a folder");
    check(dir.filePath("missing.bmp"), platform::LoadError::NotFound, "no such file");
    if (geteuid() != 0) {  // root reads every file
        const QString locked = Write("locked.bmp", bmp);
        QFile::setPermissions(locked, QFileDevice::WriteOwner);
        check(locked, platform::LoadError::Unreadable, "cannot be read");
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
            EXPECT_NE(int(r.error), int(platform::LoadError::None)) << name.toStdString();
        }
    }
}

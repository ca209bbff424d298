// TIFF files as their format means them, through the command: pages,
// previews and thumbnails, damage in the kinds libtiff renders for us,
// associated alpha, BigTIFF, samples that are not read.
#include "AddressSpace.h"
#include "CommandRun.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

// One directory of a file made with libtiff: one strip of raw samples,
// interleaved, written through the codec of `compression`.
struct Page {
    int width = 24, height = 16, samples = 3, bits = 8;
    std::uint16_t photometric = PHOTOMETRIC_RGB;
    std::uint16_t compression = COMPRESSION_NONE;
    std::uint16_t extra = 0;  // EXTRASAMPLE_* of a last sample, or none
    std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
    std::vector<std::uint8_t> data;
    std::vector<std::uint16_t> palette;  // 3 x 2^bits entries for PHOTOMETRIC_PALETTE
};

std::vector<std::uint8_t> Noise(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (std::uint8_t& b : v)
        b = std::uint8_t(rng());
    return v;
}

Page RgbPage(unsigned seed)
{
    Page p;
    p.data = Noise(std::size_t(p.width * p.height * 3), seed);
    return p;
}

bool WriteTiff(const QString& path, const std::vector<Page>& pages, const char* mode = "w")
{
    TIFF* t = TIFFOpen(QFile::encodeName(path).constData(), mode);
    if (!t)
        return false;
    bool ok = true;
    for (const Page& p : pages) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, std::uint32_t(p.width));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, std::uint32_t(p.height));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, std::uint16_t(p.bits));
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(p.samples));
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, p.sampleFormat);
        TIFFSetField(t, TIFFTAG_COMPRESSION, p.compression);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, std::uint32_t(p.height));
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, p.photometric);
        if (p.compression == COMPRESSION_JPEG && p.photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);  // given RGB, stored YCbCr
        if (p.extra)
            TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &p.extra);
        if (!p.palette.empty()) {
            const std::size_t n = p.palette.size() / 3;
            TIFFSetField(t, TIFFTAG_COLORMAP, p.palette.data(), p.palette.data() + n, p.palette.data() + 2 * n);
        }
        auto* data = const_cast<std::uint8_t*>(p.data.data());
        const tmsize_t size = tmsize_t(p.data.size());
        ok = ok && TIFFWriteEncodedStrip(t, 0, data, size) >= 0;
        ok = ok && TIFFWriteDirectory(t);
    }
    TIFFClose(t);
    return ok;
}

// Sets the value of a one-valued tag of a little-endian classic TIFF's
// first directory, in place: the way a damaged file is made from a sound one.
void Patch(QByteArray& file, std::uint16_t tag, std::uint32_t value)
{
    ASSERT_TRUE(file.startsWith(QByteArray("II*\0", 4)));
    const auto* d = reinterpret_cast<const uchar*>(file.constData());
    const std::uint32_t ifd = qFromLittleEndian<std::uint32_t>(d + 4);
    const int count = qFromLittleEndian<std::uint16_t>(d + ifd);
    for (int i = 0; i < count; ++i) {
        const qsizetype at = qsizetype(ifd) + 2 + 12 * i;
        if (qFromLittleEndian<std::uint16_t>(d + at) != tag)
            continue;
        const bool isShort = qFromLittleEndian<std::uint16_t>(d + at + 2) == TIFF_SHORT;
        if (isShort)
            qToLittleEndian<std::uint16_t>(std::uint16_t(value), file.data() + at + 8);
        else
            qToLittleEndian<std::uint32_t>(value, file.data() + at + 8);
        return;
    }
    FAIL() << "no tag " << tag;
}

// The value of a one-valued LONG tag of a little-endian classic TIFF's
// first directory.
std::uint32_t TagValue(const QByteArray& file, std::uint16_t tag)
{
    const auto* d = reinterpret_cast<const uchar*>(file.constData());
    const std::uint32_t ifd = qFromLittleEndian<std::uint32_t>(d + 4);
    for (int i = 0; i < qFromLittleEndian<std::uint16_t>(d + ifd); ++i)
        if (qFromLittleEndian<std::uint16_t>(d + ifd + 2 + 12 * i) == tag)
            return qFromLittleEndian<std::uint32_t>(d + ifd + 2 + 12 * i + 8);
    return 0;
}

// The directories of a TIFF, each read whole as RGBA by libtiff; empty
// when libtiff cannot read one of them.
std::vector<std::vector<std::uint32_t>> ReadPages(const QString& path)
{
    std::vector<std::vector<std::uint32_t>> pages;
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!t)
        return pages;
    do {
        std::uint32_t w = 0, h = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        std::vector<std::uint32_t> raster(std::size_t(w) * h);
        if (w == 0 || h == 0 || !TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 1)) {
            pages.clear();
            break;
        }
        pages.push_back(std::move(raster));
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    return pages;
}

class TiffFiles : public testing::Test {
protected:
    QString Path(const QString& name) const { return QDir(dir.path()).filePath(name); }
    QByteArray ReadAll(const QString& path) const
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void WriteAll(const QString& path, const QByteArray& bytes) const
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QTemporaryDir dir;
};

}  // namespace

// A file of three pages: its first is sharpened and written, alone and
// whole, and one line says which pages were left out, whatever the output.
TEST_F(TiffFiles, PagesBeyondTheFirstAreLeftOutAndSaidSo)
{
    ASSERT_TRUE(WriteTiff(Path("pages.tif"), {RgbPage(1), RgbPage(2), RgbPage(3)}));
    ASSERT_TRUE(WriteTiff(Path("first.tif"), {RgbPage(1)}));
    ASSERT_EQ(Unsharp({"--radius", "2", Path("first.tif"), Path("first-out.tif")}).status, 0);
    const auto expected = ReadPages(Path("first-out.tif"));
    ASSERT_EQ(expected.size(), 1u);
    for (const char* name : {"out.tif", "out.png", "out.jpg"}) {
        const Outcome r = Unsharp({"--radius", "2", Path("pages.tif"), Path(name)});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.err, "unsharp: " + Path("pages.tif") + ": only the first page is read; pages 2 to 3 are left out\n")
            << name;
    }
    const auto written = ReadPages(Path("out.tif"));
    ASSERT_EQ(written.size(), 1u) << "every directory of the output is a whole picture, and there is one";
    EXPECT_EQ(written[0], expected[0]);
    ASSERT_TRUE(WriteTiff(Path("two.tif"), {RgbPage(1), RgbPage(2)}));
    EXPECT_EQ(Unsharp({Path("two.tif"), Path("two.png")}).err,
              "unsharp: " + Path("two.tif") + ": only the first page is read; page 2 is left out\n");
}

// A camera JPEG's thumbnail stays in a JPEG; a TIFF gets none (exiv2 would
// write its directory without a picture). A TIFF's own structure and later
// directories reach no other file's EXIF.
TEST_F(TiffFiles, MetadataCarriesThePictureNotItsFormer)
{
    QImage small(16, 12, QImage::Format_RGB32);
    small.fill(qRgb(10, 200, 30));
    ASSERT_TRUE(small.save(Path("thumb.jpg"), "jpeg"));
    QImage photo(64, 48, QImage::Format_RGB32);
    photo.fill(qRgb(120, 80, 40));
    ASSERT_TRUE(photo.save(Path("camera.jpg"), "jpeg"));
    {
        auto image = Exiv2::ImageFactory::open(QFile::encodeName(Path("camera.jpg")).toStdString());
        image->readMetadata();
        image->exifData()["Exif.Image.Make"] = "TestCam";
        Exiv2::ExifThumb thumb(image->exifData());
        thumb.setJpegThumbnail(QFile::encodeName(Path("thumb.jpg")).toStdString());
        image->writeMetadata();
    }
    const auto exifOf = [](const QString& path) {
        auto image = Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
        image->readMetadata();
        return image->exifData();
    };
    ASSERT_GT(Exiv2::ExifThumbC(exifOf(Path("camera.jpg"))).copy().size_, 0);

    ASSERT_EQ(Unsharp({Path("camera.jpg"), Path("out.jpg")}).status, 0);
    EXPECT_GT(Exiv2::ExifThumbC(exifOf(Path("out.jpg"))).copy().size_, 0) << "a JPEG keeps its thumbnail";
    const Outcome r = Unsharp({Path("camera.jpg"), Path("out.tif")});
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(ReadPages(Path("out.tif")).size(), 1u) << "one directory, and libtiff reads it";
    EXPECT_EQ(exifOf(Path("out.tif"))["Exif.Image.Make"].toString(), "TestCam");

    // From a TIFF of two pages into a JPEG and a PNG: the camera's tags go,
    // the TIFF's strips, size and second page do not.
    ASSERT_TRUE(WriteTiff(Path("two.tif"), {RgbPage(4), RgbPage(5)}));
    {
        auto image = Exiv2::ImageFactory::open(QFile::encodeName(Path("two.tif")).toStdString());
        image->readMetadata();
        image->exifData()["Exif.Image.Make"] = "TestCam";
        image->writeMetadata();
    }
    for (const char* name : {"from-tiff.jpg", "from-tiff.png"}) {
        ASSERT_EQ(Unsharp({Path("two.tif"), Path(name)}).status, 0) << name;
        const Exiv2::ExifData exif = exifOf(Path(name));
        EXPECT_EQ(exif.findKey(Exiv2::ExifKey("Exif.Image.Make"))->toString(), "TestCam") << name;
        for (const Exiv2::Exifdatum& d : exif) {
            EXPECT_NE(d.groupName(), "Thumbnail") << name << ": " << d.key();
            EXPECT_NE(d.groupName(), "Image2") << name << ": " << d.key();
            for (const char* structure : {"ImageWidth", "ImageLength", "BitsPerSample", "Compression", "StripOffsets",
                                          "StripByteCounts", "RowsPerStrip", "SamplesPerPixel"})
                EXPECT_NE(d.tagName(), structure) << name << ": " << d.key();
        }
    }
}

// Damage in the kinds libtiff renders (a palette, JPEG-compressed YCbCr)
// and in a JPEG strip of RGB is refused in one line, as the same damage
// in a JPEG file is; signed and floating-point samples are refused by name.
TEST_F(TiffFiles, DamageAndUnreadSamplesAreRefused)
{
    Page palette;
    palette.samples = 1;
    palette.bits = 4;
    palette.photometric = PHOTOMETRIC_PALETTE;
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 16; ++i)
            palette.palette.push_back(std::uint16_t(i * 4369 * (c + 1) % 65536));
    palette.data = Noise(std::size_t(palette.width * palette.height / 2), 7);
    Page jpeg = RgbPage(8);  // read through libtiff's rendering
    jpeg.compression = COMPRESSION_JPEG;
    jpeg.photometric = PHOTOMETRIC_YCBCR;
    Page rgbJpeg = RgbPage(8);  // read as stored
    rgbJpeg.compression = COMPRESSION_JPEG;
    Page signedGrey = RgbPage(9);
    signedGrey.samples = 1;
    signedGrey.bits = 16;
    signedGrey.photometric = PHOTOMETRIC_MINISBLACK;
    signedGrey.sampleFormat = SAMPLEFORMAT_INT;
    Page floats = signedGrey;
    floats.bits = 32;
    floats.sampleFormat = SAMPLEFORMAT_IEEEFP;
    floats.data = Noise(std::size_t(floats.width * floats.height * 4), 10);

    struct Case {
        QString name;
        Page page;
        std::function<void(QByteArray&)> damage;
        const char* says;
    };
    Page lzwPalette = palette;
    lzwPalette.compression = COMPRESSION_LZW;
    const std::vector<Case> cases{
        {"palette-lzw-garbled.tif", lzwPalette,
         [](QByteArray& f) {
             const std::uint32_t at = TagValue(f, TIFFTAG_STRIPOFFSETS);
             for (std::uint32_t i = 2; i < TagValue(f, TIFFTAG_STRIPBYTECOUNTS); ++i)
                 f[qsizetype(at + i)] = char(0xFF);
         },
         "the picture data is damaged"},
        {"palette-strip-past-the-end.tif", palette,
         [](QByteArray& f) { Patch(f, TIFFTAG_STRIPOFFSETS, std::uint32_t(f.size() - 50)); },
         "the picture data is damaged"},
        {"palette-unknown-compression.tif", palette, [](QByteArray& f) { Patch(f, TIFFTAG_COMPRESSION, 40000); },
         "not a picture this program can read"},
        {"jpeg-cut-short.tif", jpeg, [](QByteArray& f) { Patch(f, TIFFTAG_STRIPBYTECOUNTS, 100); },
         "Premature end of JPEG file"},
        {"rgb-jpeg-cut-short.tif", rgbJpeg, [](QByteArray& f) { Patch(f, TIFFTAG_STRIPBYTECOUNTS, 100); },
         "Premature end of JPEG file"},
        {"signed.tif", signedGrey, nullptr, "signed integer samples"},
        {"float.tif", floats, nullptr, "floating-point samples"},
    };
    for (const Case& c : cases) {
        const QString in = Path(c.name);
        ASSERT_TRUE(WriteTiff(in, {c.page})) << c.name.toStdString();
        if (c.damage) {
            QByteArray file = ReadAll(in);
            c.damage(file);
            WriteAll(in, file);
        }
        for (const char* name : {"out.png", "out.tif", "out.jpg"}) {
            QFile::remove(Path(name));
            const Outcome r = Unsharp({in, Path(name)});
            const std::string at = c.name.toStdString() + " to " + name + ": " + r.err.toStdString();
            EXPECT_EQ(r.status, 1) << at;
            EXPECT_TRUE(r.err.startsWith("unsharp: " + in + ": ")) << at;
            EXPECT_TRUE(r.err.contains(QLatin1String(c.says))) << at;
            EXPECT_EQ(r.err.count('\n'), 1) << at;
            EXPECT_FALSE(QFile::exists(Path(name))) << at;
        }
    }
    // Sound files of the same kinds are read.
    ASSERT_TRUE(WriteTiff(Path("palette.tif"), {palette}));
    ASSERT_TRUE(WriteTiff(Path("jpeg.tif"), {jpeg}));
    ASSERT_TRUE(WriteTiff(Path("rgb-jpeg.tif"), {rgbJpeg}));
    for (const char* name : {"palette.tif", "jpeg.tif", "rgb-jpeg.tif"}) {
        const Outcome r = Unsharp({Path(name), Path("sound.png")});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err.toStdString();
        EXPECT_EQ(r.err, QString()) << name;
    }
}

// A small file declaring a large picture is refused before the picture's
// memory is taken: under an address-space limit far below what it
// declares, the reason is its missing data, not memory.
TEST_F(TiffFiles, MissingDataIsFoundBeforeThePictureIsAllocated)
{
    Page p = RgbPage(13);
    ASSERT_TRUE(WriteTiff(Path("small.tif"), {p}));
    QByteArray file = ReadAll(Path("small.tif"));
    Patch(file, TIFFTAG_IMAGEWIDTH, 15000);
    Patch(file, TIFFTAG_IMAGELENGTH, 15000);
    Patch(file, TIFFTAG_ROWSPERSTRIP, 15000);
    WriteAll(Path("huge.tif"), file);
#ifdef UNDER_ASAN
    // The sanitizer reserves more address space than the limit: the reason alone.
    const QString limit = QStringLiteral("true");
#else
    const QString limit = QStringLiteral("ulimit -v 600000");
#endif
    QProcess run;
    run.start("/bin/sh", {"-c", limit + QStringLiteral(" && exec \"$0\" \"$1\" \"$2\""), UNSHARP_EXE,
                          Path("huge.tif"), Path("out.png")});
    ASSERT_TRUE(run.waitForFinished(60000));
    EXPECT_EQ(run.exitCode(), 1);
    const QString err = QString::fromUtf8(run.readAllStandardError());
    EXPECT_TRUE(err.contains("the picture's data lie past the end of the file")) << err.toStdString();
    EXPECT_FALSE(err.contains("memory")) << err.toStdString();
}

// Colours stored multiplied by alpha come out straight, as PNG and the
// filter take them: a flat (100, 50, 25) at alpha 128 is (199, 100, 50).
TEST_F(TiffFiles, AssociatedAlphaIsMadeStraight)
{
    for (const int bits : {8, 16}) {
        Page p;
        p.samples = 4;
        p.bits = bits;
        p.extra = EXTRASAMPLE_ASSOCALPHA;
        const int scale = bits == 16 ? 257 : 1;
        const std::uint16_t pixel[4] = {std::uint16_t(100 * scale), std::uint16_t(50 * scale), std::uint16_t(25 * scale),
                                        std::uint16_t(128 * scale)};
        for (int i = 0; i < p.width * p.height; ++i)
            for (const std::uint16_t v : pixel) {
                if (bits == 16) {
                    p.data.push_back(std::uint8_t(v & 0xFF));
                    p.data.push_back(std::uint8_t(v >> 8));
                } else {
                    p.data.push_back(std::uint8_t(v));
                }
            }
        const QString in = Path(QStringLiteral("associated-%1.tif").arg(bits));
        ASSERT_TRUE(WriteTiff(in, {p}));
        const QString out = Path(QStringLiteral("straight-%1.png").arg(bits));
        const Outcome r = Unsharp({"--radius", "3", "--amount", "200", in, out});
        ASSERT_EQ(r.status, 0) << r.err.toStdString();
        const QImage written = QImage(out).convertToFormat(QImage::Format_RGBA8888);
        for (const QPoint at : {QPoint(0, 0), QPoint(11, 7), QPoint(23, 15)})
            EXPECT_EQ(written.pixel(at), qRgba(199, 100, 50, 128)) << bits << " bits at " << at.x() << ", " << at.y();
    }
}

// BigTIFF reads as the classic file with the same picture does.
TEST_F(TiffFiles, BigTiffIsRead)
{
    ASSERT_TRUE(WriteTiff(Path("classic.tif"), {RgbPage(12)}));
    ASSERT_TRUE(WriteTiff(Path("big.tif"), {RgbPage(12)}, "w8"));
    ASSERT_TRUE(ReadAll(Path("big.tif")).startsWith(QByteArray("II+\0", 4)));
    const Outcome classic = Unsharp({"--radius", "2", Path("classic.tif"), Path("classic.ppm")});
    const Outcome big = Unsharp({"--radius", "2", Path("big.tif"), Path("big.ppm")});
    ASSERT_EQ(classic.status, 0) << classic.err.toStdString();
    ASSERT_EQ(big.status, 0) << big.err.toStdString();
    EXPECT_EQ(ReadAll(Path("big.ppm")), ReadAll(Path("classic.ppm")));
}

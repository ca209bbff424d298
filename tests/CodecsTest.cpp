// The codecs against the libraries' own decoding: JPEG decoded here and in
// strips, written in strips; PNG written in pieces; damage found however a
// file is read.
#include "ImportSupport.h"
#include "codecs/Tiff.h"

#include <QTemporaryDir>

#include <tiffio.h>

#include <cstring>
#include <random>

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

namespace {

// The luma's sampling factors in a JPEG's frame header: 0x11 when the
// chroma is at full resolution (4:4:4), 0x22 when quartered (4:2:0).
int LumaSampling(const QByteArray& file)
{
    const qsizetype frame = file.indexOf(QByteArray("\xFF\xC0", 2));
    return frame < 0 || frame + 11 >= file.size() ? -1 : int(static_cast<unsigned char>(file[frame + 11]));
}

// One pass of libjpeg with the chroma at full resolution.
QByteArray FullColourJpeg(const QImage& picture, int quality)
{
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    LibjpegSettings settings;
    settings.quality = quality;
    settings.lumaH = 1;
    settings.lumaV = 1;
    return EncodeWithLibjpeg(rgb.constBits(), long(rgb.bytesPerLine()), rgb.width(), rgb.height(), settings);
}

}  // namespace

// Large JPEGs are written in strips with restart markers between them; the
// file decodes to exactly the pixels of one encoding at the same quality,
// whatever the size's remainders against the blocks: Qt's writer's below
// quality 90, one pass of libjpeg at full colour (4:4:4) from 90 on.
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

        const bool full = c.quality >= 90;
        const QByteArray reference = full ? FullColourJpeg(picture, c.quality) : QtJpegAt96Dpi(picture, c.quality);
        ASSERT_FALSE(reference.isEmpty()) << at;
        EXPECT_FALSE(reference.contains(QByteArray("\xFF\xDD", 2))) << at;
        EXPECT_EQ(QtDecoded(ours), QtDecoded(reference)) << at;
        EXPECT_EQ(LumaSampling(ours), full ? 0x11 : 0x22) << at;
        // Below 90, Qt's header but for the restart interval.
        const qsizetype scan = reference.indexOf(QByteArray("\xFF\xDA", 2));
        if (!full) {
            EXPECT_EQ(ours.left(scan), reference.left(scan)) << at;
        }
    }
    // Below a megapixel, or without two strips, Qt's writer writes it.
    EXPECT_FALSE(files::JpegInStrips(QImage(1000, 1000, QImage::Format_BGR888)));
    EXPECT_FALSE(files::JpegInStrips(QImage(70000, 16, QImage::Format_BGR888)));
    EXPECT_FALSE(files::JpegInStrips(QImage(1200, 1000, QImage::Format_RGB32)));
}

// Below the strips and quality 90, a BGR picture is handed to Qt's writer
// as RGB, which is faster: the file must be the very one Qt writes from the
// picture itself, resolution included. From 90 on, ours writes it in one
// pass at full colour: no restarts, the pixels of one libjpeg pass.
TEST(JpegWriter, SmallPicturesAreQtsOwnBytesBelowFullColour)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        const QImage picture = NoisyPicture(641, 479, 97);
        const QImage rows = files::ConvertImage(picture, QImage::Format_BGR888);
        const QString path = dir.filePath(QStringLiteral("full.jpg"));
        ASSERT_FALSE(files::SavePicture(rows, path, "jpeg", 95));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray ours = file.readAll();
        EXPECT_EQ(LumaSampling(ours), 0x11);
        EXPECT_FALSE(ours.contains(QByteArray("\xFF\xDD", 2)));
        EXPECT_EQ(QtDecoded(ours), QtDecoded(FullColourJpeg(picture, 95)));
    }
    for (const int quality : {-1, 30, 89}) {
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

namespace {

// A large picture of noise at the depth asked for.
files::DeepPicture NoisePicture(std::int32_t width, std::int32_t height, int bits, int channels, unsigned seed)
{
    files::DeepPicture p;
    p.width = width;
    p.height = height;
    p.bits = bits;
    p.channels = channels;
    p.samples.resize(std::size_t(p.RowSamples()) * std::size_t(height));
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < p.samples.size(); ++i)
        p.samples[i] = std::uint16_t((rng() % 97 + (i / 3000) * 7) & (bits == 8 ? 0xFF : 0xFFFF));
    return p;
}

// The file one pass of libtiff makes of the picture, with the fields our
// encoder sets: the file the encoder's strips side by side must give.
QByteArray OnePass(const files::DeepPicture& p, const QString& path)
{
    TIFF* t = TIFFOpen(QFile::encodeName(path).constData(), "w");
    EXPECT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, std::uint32_t(p.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, std::uint32_t(p.height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, std::uint16_t(p.bits));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(p.channels));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, p.Grey() ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    if (p.Alpha()) {
        const std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(t, TIFFTAG_ZIPQUALITY, 1);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 96.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 96.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    const std::size_t n = std::size_t(p.RowSamples());
    std::vector<std::uint8_t> row(n * std::size_t(p.bits / 8));
    for (std::int32_t y = 0; y < p.height; ++y) {
        const std::uint16_t* in = p.samples.data() + std::size_t(y) * n;
        if (p.bits == 8)
            for (std::size_t i = 0; i < n; ++i)
                row[i] = std::uint8_t(in[i]);
        else
            std::memcpy(row.data(), in, 2 * n);
        EXPECT_GE(TIFFWriteScanline(t, row.data(), std::uint32_t(y), 0), 0);
    }
    TIFFClose(t);
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// Large TIFFs are compressed and decoded a band of strips at a time on
// every core: the file is the one a single pass of libtiff writes, it reads
// back as the picture, and a strip damaged in the middle is still refused.
TEST(TiffCodec, StripsSideBySideMakeAndReadTheFileOnePassWould)
{
    const QTemporaryDir dir;
    const struct {
        int bits, channels;
    } kinds[] = {{16, 3}, {8, 2}, {16, 4}, {8, 1}};
    for (const auto& k : kinds) {
        const files::DeepPicture p = NoisePicture(1210, 1003, k.bits, k.channels, unsigned(k.bits * 10 + k.channels));
        QByteArray file;
        ASSERT_FALSE(files::EncodeTiff(p, file)) << k.bits << " bits, " << k.channels;
        EXPECT_EQ(file, OnePass(p, dir.filePath("one-pass.tif"))) << k.bits << " bits, " << k.channels;
        files::DeepPicture back;
        ASSERT_FALSE(files::DecodeTiff(file, back));
        EXPECT_EQ(back.samples, p.samples) << k.bits << " bits, " << k.channels;
        EXPECT_EQ(back.bits, p.bits);
        EXPECT_EQ(back.channels, p.channels);

        QByteArray damaged = file;
        // Invalid deflate codes over several strips in the middle.
        for (qsizetype i = damaged.size() / 2; i < damaged.size() / 2 + 8192; ++i)
            damaged[i] = char(0xFF);
        files::DeepPicture never;
        const files::Failure refused = files::DecodeTiff(damaged, never);
        EXPECT_EQ(refused.kind, files::Failure::Kind::Damaged) << k.bits << " bits, " << k.channels;
    }
}

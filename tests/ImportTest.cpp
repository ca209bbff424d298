// Pictures imported into the window's buffer: sizes, layouts, transparency,
// and every kind of bad file refused with its reason, changing nothing.
#include "ImportSupport.h"

// Pixels come from hundredths of a millimetre by extent * 1440 / 2540 / twips per pixel, rounded
// to nearest. For 13547 at 15 twips that is 7680.19 twips, or 512.01 pixels, so 512. Each case
// starts from a small marked image, so a refused import can be told from one that cleared the
// buffer.
TEST_F(Import, HimetricExtentsConvertAtTheScreensResolution)
{
    // w and h are read only where ok is true; a refused case is checked against the 3 x 2 image
    // that was there before.
    struct Case {
        float tppX, tppY;
        std::int32_t himetricW, himetricH;
        bool ok;
        std::int32_t w, h;
    };
    // The two long extents straddle the 32-bit limit: 1491308 * 1440 is 2147483520, which still
    // fits, while one more gives 2147484960, which does not. Both must give 56364, so the product
    // may not wrap. The 127 and 381 extents are exactly 72 and 216 twips, which at 16 twips a
    // pixel gives the true ties 4.5 and 13.5.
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
        // Takes the place of the fixture's 15 x 15 for this pass only. Its destructor sets 0, 0
        // rather than the earlier values, so every pass has to set its own metrics.
        TwipsPerPixel metrics(c.tppX, c.tppY);
        Cimage img;
        ASSERT_TRUE(img.CreateNewImage(3, 2));
        // A mark in the first byte of the old image, looked for again when the import is refused.
        img.ImageData()[0] = 77;
        QImage source(16, 16, QImage::Format_RGB32);
        source.fill(qRgb(10, 20, 30));
        // The 16 x 16 source has nothing to do with the extents given, so the size of the result
        // can come only from the extents and the metrics.
        const auto picture = std::make_shared<const platform::Picture>(source, c.himetricW, c.himetricH);
        EXPECT_EQ(img.LoadPictureFromStdPicture(picture), c.ok) << c.himetricW;
        if (c.ok) {
            EXPECT_EQ(img.Width(), c.w);
            EXPECT_EQ(img.Height(), c.h);
            // Rows are padded to a multiple of 4 bytes: a width of 7 takes 21 bytes and a stride
            // of 24, a width of 1 takes 3 and a stride of 4.
            EXPECT_EQ(img.Stride(), (3 * c.w + 3) & ~3);
            // The last pixel of the last row shows that the source was stretched over the whole
            // target, not copied at 16 x 16 into one corner.
            EXPECT_EQ(PixelOf(img, c.w - 1, c.h - 1).r, 10);
        } else {
            EXPECT_EQ(img.Width(), 3);  // the previous image stays
            EXPECT_EQ(img.ImageData()[0], 77);
        }
    }
}

// A null picture is what a failed load hands over, so it has to be refused with the same drawing
// context and size still in place.
TEST_F(Import, NoPictureLeavesTheBufferAlone)
{
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(2, 2));
    platform::HDC before = img.hdc();
    EXPECT_FALSE(img.LoadPictureFromStdPicture(nullptr));
    EXPECT_EQ(img.hdc(), before);
    EXPECT_EQ(img.Width(), 2);
}

// Here the picture gets no extents of its own, unlike in the extents test. A fixed extent of 13547
// would give 512 pixels at 15 twips but 1024 at 7.5, so the import must come back to the pixel
// size under each metric.
TEST_F(Import, PicturesImportAtTheirPixelSizeWhateverTheScreen)
{
    for (float tpp : {15.0f, 12.0f, 10.0f, 7.5f}) {
        TwipsPerPixel metrics(tpp, tpp);
        // The extremes matter for rounding: a single pixel must not vanish, and very long or
        // narrow pictures must not gain or lose a row or column.
        for (auto [w, h] : {std::pair{512, 384}, std::pair{1, 1}, std::pair{4000, 3}, std::pair{3, 11000}}) {
            QImage source(w, h, QImage::Format_RGB32);
            source.fill(qRgb(1, 2, 3));
            Cimage img;
            ASSERT_TRUE(img.LoadPictureFromStdPicture(std::make_shared<const platform::Picture>(source)));
            EXPECT_EQ(img.Width(), w) << tpp;
            EXPECT_EQ(img.Height(), h) << tpp;
        }
    }
    // The loop's metrics are gone by now and have left 0, 0 behind, not the fixture's 15. The
    // expected extents are those of 96 dpi: 512 * 2540 / 96 is 13546.67, so 13547, and 384 gives
    // exactly 10160.
    const platform::Picture sample(QImage(512, 384, QImage::Format_RGB32));
    EXPECT_EQ(sample.Width(), 13547);
    EXPECT_EQ(sample.Height(), 10160);
}

// Each layout holds the same 5 x 3 picture, so one expected colour per pixel serves them all. The
// odd width brings row padding into play: 15 bytes become 16 at 24 bits and 5 become 8 at 8 bits,
// while the 20 bytes at 32 bits need none.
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
                // Nothing here is lossy, so the match is exact. The four corners differ, which
                // exposes a flipped or mirrored picture, and the field changes with x and y, which
                // exposes a shifted row: pixel 2,1 is 60, 90, 160.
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
    // Grey lies at least 127 from every corner colour in some channel, far beyond the tolerance of
    // 40 used below, so a corner that went missing cannot pass.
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
    // In the same order as `corners`: top left, top right, bottom left, bottom right. The
    // outermost pixels are taken because they lie farthest from the grey, whose colour the coding
    // may bleed into the blocks.
    const std::pair<int, int> at[4] = {{0, 0}, {31, 0}, {0, 23}, {31, 23}};
    for (int i = 0; i < 4; ++i) {
        const Rgb got = PixelOf(img, at[i].first, at[i].second);
        EXPECT_NEAR(got.r, qRed(corners[i]), 40) << i;
        EXPECT_NEAR(got.g, qGreen(corners[i]), 40) << i;
        EXPECT_NEAR(got.b, qBlue(corners[i]), 40) << i;
    }
}

// The clear pixel is stored as black with zero alpha. If the alpha were merely dropped, its
// channels would add up to 0 instead of 765.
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

// Every case goes through one `check`, which asks for the kind of failure, a message that starts
// with the path and holds the given words, and an untouched image. The image is shared by all the
// cases, so damage done by one would also show in those after it.
TEST_F(Import, HostileFilesFailWithAReasonAndChangeNothing)
{
    QImage small(64, 48, QImage::Format_RGB32);
    small.fill(qRgb(90, 120, 150));
    const QByteArray jpeg = EncodeJpeg(small);
    const QByteArray bmp = MakeBmp(24, false);
    // A JPEG whose frame header claims 60000 x 60000 pixels.
    QByteArray hugeJpeg = WithFrameHeight(jpeg, 60000);
    // In the frame header the height stands 5 bytes after the marker's start and the width 7.
    // WithFrameHeight has set the first; this sets the second.
    qToBigEndian<std::uint16_t>(60000, hugeJpeg.data() + hugeJpeg.indexOf(QByteArray("\xFF\xC0", 2)) + 7);
    QDir(dir.path()).mkdir("a-folder.jpg");

    struct Case {
        QString name;
        QByteArray bytes;
        files::Failure::Kind error;
        const char* says;
    };
    // Each file carries one planted fault. Offset 29 of a PNG is the first byte of IHDR's
    // checksum: 8 of signature, 8 of length and type, 13 of data. Filter type 7 is past the last
    // valid one, 4. The 20000 x 15000 bitmap is 300 million pixels against a limit of 256
    // megapixels. The huge bitmaps and the huge PPM hold no pixels at all, yet must be reported as
    // too large, so the size has to be judged before the missing data. The short PPM has 11 bytes
    // of header and 35 of the 36 pixel bytes, hence 46 of 47.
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
    // With 7 pixels a row, byte 17 is the red of pixel 5 in the top row.
    img.ImageData()[17] = 170;
    // The drawing context and the pixel pointer are compared too, so a buffer freed and made again
    // at the same size is likely to be noticed.
    const auto before = std::make_tuple(img.Width(), img.Height(), img.hdc(), img.Pointer());
    auto check = [&](const QString& path, files::Failure::Kind error, const char* says) {
        const platform::LoadResult r = platform::LoadPicture(path);
        EXPECT_FALSE(r.picture) << path.toStdString();
        EXPECT_EQ(int(r.failure.kind), int(error)) << r.Message(path).toStdString();
        const QString message = r.Message(path);
        EXPECT_TRUE(message.startsWith(path + ": ")) << message.toStdString();
        EXPECT_TRUE(message.contains(QLatin1String(says))) << message.toStdString();
        // What the window does with the result: a failed load imports nothing.
        EXPECT_FALSE(img.LoadPictureFromStdPicture(r.picture)) << path.toStdString();
        EXPECT_EQ(std::make_tuple(img.Width(), img.Height(), img.hdc(), img.Pointer()), before);
        EXPECT_EQ(img.ImageData()[17], 170);
    };
    for (const Case& c : cases)
        check(Write(c.name, c.bytes), c.error, c.says);
    // Sound files made the same way open, interlaced ones too.
    for (const auto& [width, height] : {std::pair{8, 6}, std::pair{5, 3}, std::pair{1, 1}, std::pair{13, 9}}) {
        // Shows that the hand-made PNGs above are refused for their planted fault and not for the
        // way they are built. The small sizes leave some interlace passes empty: 1 x 1 has pixels
        // in the first pass only, and 5 x 3 has none in the third. An empty pass adds no rows to
        // the data.
        EXPECT_TRUE(platform::DecodePicture(HandMadePng(width, height, PngRows(width, height, 0))).picture);
        const platform::LoadResult r =
            platform::DecodePicture(HandMadePng(width, height, InterlacedPngRows(width, height), false, nullptr, true));
        EXPECT_TRUE(r.picture) << width << " x " << height << " interlaced: " << r.Message("x").toStdString();
    }
    // The folder made earlier bears a picture's extension, so the name alone cannot tell the
    // loader what it is.
    check(dir.filePath("a-folder.jpg"), files::Failure::Kind::Folder, "is a folder");
    check(dir.filePath("missing.bmp"), files::Failure::Kind::NotFound, "no such file");

    // What is not a regular file is refused before a byte is read, without
    // waiting: a pipe with no writer would block a reader for ever.
    const QByteArray fifo = QFile::encodeName(dir.filePath("pipe.jpg"));
    // Opening a pipe for reading normally waits for a writer, so a loader that opened this one
    // plainly would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.constData(), 0600), 0);
    check(dir.filePath("pipe.jpg"), files::Failure::Kind::NotRegular, "pipe");
    check(QStringLiteral("/dev/zero"), files::Failure::Kind::NotRegular, "device");
    // A file larger than any picture within the limit needs: refused by its size.
    QFile sparse(dir.filePath("sparse.bmp"));
    ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
    // The cast comes before the shift because 100 << 30 does not fit an int. Growing the file by
    // resize writes no data, so on file systems with sparse files its 107374182400 bytes take
    // almost no room.
    ASSERT_TRUE(sparse.resize(std::int64_t(100) << 30));
    sparse.close();
    check(sparse.fileName(), files::Failure::Kind::TooLarge, "a file of 107374182400 bytes");
    // The first argument is the target and the second the link's name. The first link points to a
    // name that does not exist yet, which a symbolic link may do; the second closes the circle.
    ASSERT_TRUE(QFile::link(dir.filePath("loop-b"), dir.filePath("loop-a")));
    ASSERT_TRUE(QFile::link(dir.filePath("loop-a"), dir.filePath("loop-b")));
    check(dir.filePath("loop-a"), files::Failure::Kind::System, "Too many levels of symbolic links");
    if (geteuid() != 0) {  // root reads every file
        const QString locked = Write("locked.bmp", bmp);
        // Leaves the owner write permission only, so the file can be found but opening it for
        // reading is denied.
        QFile::setPermissions(locked, QFileDevice::WriteOwner);
        check(locked, files::Failure::Kind::System, "cannot be read");
    }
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
    // Binary literals get an explicit length where a zero byte inside would otherwise end them
    // early. In the PPM, the first colour byte, 10, is also a newline: a reader that skips more
    // than one white space after 255 would lose it and shift every colour. The run-length bitmap
    // stores its bottom row first, so its top row uses palette entry 0, which is black.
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
        // The tolerance of 3 is for the JPEG, whose coding is lossy; the other formats would match
        // exactly.
        EXPECT_NEAR(got.r, c.topLeft.r, 3) << c.name.toStdString();
        EXPECT_NEAR(got.g, c.topLeft.g, 3) << c.name.toStdString();
        EXPECT_NEAR(got.b, c.topLeft.b, 3) << c.name.toStdString();
    }
}

// A 16-bit picture takes 8 bytes a pixel while it is decoded; the reader's
// own allocation limit follows ours, so that one within our limit opens.
TEST_F(Import, SixteenBitPictureWithinTheLimitOpens)
{
    // The picture's 25.5 million pixels are within this limit of 33554432. Decoded at 8 bytes each
    // they take 204000000 bytes, more than the 134217728 that the limit would allow at 4 bytes a
    // pixel but less than the 268435456 it allows at 8.
    files::SetMaxPicturePixels(std::int64_t(32) << 20);
    QImage deep(5000, 5100, QImage::Format_RGBX64);
    deep.fill(QColor(10, 20, 30));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.setQuality(90);  // little compression: quick to write
    ASSERT_TRUE(writer.write(deep));
    // Gives back some 200 MB before the decoder needs as much for itself.
    deep = QImage();
    const platform::LoadResult r = platform::DecodePicture(png);
    // Put back before the result is asserted: a failed ASSERT leaves the test at once, and the
    // lowered limit would then stay for the tests that follow.
    files::SetMaxPicturePixels(files::kMaxPicturePixels);
    ASSERT_TRUE(r.picture) << r.Message("deep.png").toStdString();
    EXPECT_EQ(r.picture->Image().size(), QSize(5000, 5100));
    // The last pixel shows that the picture was decoded to its end and that 16-bit channels come
    // back to the 8-bit values they were made from.
    EXPECT_EQ(r.picture->Image().pixel(4999, 5099), qRgb(10, 20, 30));
}

// File names are bytes: one that is not valid UTF-8 opens.
TEST_F(Import, NamesThatAreNotUtf8Open)
{
    // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, so an ordinary conversion to a QString
    // cannot keep them.
    const QByteArray name = QFile::encodeName(dir.path()) + "/in\xffname\xfe.bmp";
    const QByteArray bmp = MakeBmp(24, false);
    // The file is made through the system calls, which take the name as plain bytes, so no
    // conversion of Qt's can alter it on the way.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bmp.constData(), std::size_t(bmp.size())), bmp.size());
    ::close(fd);
    const QString path = files::DecodeFileName(name);
    const platform::LoadResult r = platform::LoadPicture(path);
    ASSERT_TRUE(r.picture) << r.Message(path).toStdString();
    // Decoding and encoding must be exact inverses here, or the path shown to the user would no
    // longer lead back to the file.
    EXPECT_EQ(files::EncodeFileName(path), name);
    ::unlink(name.constData());  // Qt could not name it to remove it with the folder
}

// Inputs the fuzzer once found a fault with: each must fail or load cleanly.
TEST(FuzzRegressions, EveryKeptInputDecodesWithoutFault)
{
    // FUZZ_REGRESSIONS has to be a string literal supplied by the build, since QStringLiteral
    // accepts nothing else.
    const QDir folder(QStringLiteral(FUZZ_REGRESSIONS));
    const QStringList files = folder.entryList(QDir::Files);
    // A wrong path also gives an empty list, and the loop would then pass without having tested
    // anything.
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

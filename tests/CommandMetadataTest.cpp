// The unsharp command carrying metadata: EXIF, XMP, IPTC and the colour
// profile into the formats that hold them, the orientation applied or kept.
#include "CommandSupport.h"

// EXIF (orientation, camera, GPS), XMP, IPTC and the ICC profile go from
// INPUT to OUTPUT where the format holds them; --strip drops them. The
// pixels keep their stored orientation, which the copied tag describes.
TEST_F(UnsharpCommand, MetadataGoesWithThePictureUnlessStripped)
{
    WriteCameraJpeg(Path("camera.jpg"), QSize(30, 50));
    const auto read = [](const QString& path) {
        auto image = Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
        image->readMetadata();
        return image;
    };
    const auto source = read(Path("camera.jpg"));
    // TIFF too, and from a TIFF into a TIFF.
    for (const char* name : {"out.jpg", "out.png", "out.tif", "again.tif"}) {
        const QString from = QString(name) == "again.tif" ? Path("out.tif") : Path("camera.jpg");
        ASSERT_EQ(Unsharp({from, Path(name)}).status, 0) << name;
        const auto out = read(Path(name));
        for (const char* key : {"Exif.Image.Orientation", "Exif.Image.Make", "Exif.GPSInfo.GPSLatitude"}) {
            const auto found = out->exifData().findKey(Exiv2::ExifKey(key));
            ASSERT_NE(found, out->exifData().end()) << name << " " << key;
            EXPECT_EQ(found->toString(), source->exifData().findKey(Exiv2::ExifKey(key))->toString()) << name << " " << key;
        }
        EXPECT_EQ(out->xmpData()["Xmp.dc.title"].toString(), "lang=\"x-default\" coffee") << name;
        EXPECT_EQ(out->iptcData()["Iptc.Application2.City"].toString(), "Leiden") << name;
        ASSERT_TRUE(out->iccProfileDefined()) << name;
        EXPECT_EQ(out->iccProfile()->size_, 132) << name;
        EXPECT_EQ(std::memcmp(out->iccProfile()->pData_, TestProfile().pData_, 132), 0) << name;
        // Stored as it was: 30 wide, 50 tall; the tag turns it upright.
        EXPECT_EQ(QSize(out->pixelWidth(), out->pixelHeight()), QSize(30, 50)) << name;
    }
    ASSERT_EQ(Unsharp({"--strip", Path("camera.jpg"), Path("stripped.jpg")}).status, 0);
    const auto stripped = read(Path("stripped.jpg"));
    EXPECT_EQ(stripped->exifData().findKey(Exiv2::ExifKey("Exif.Image.Make")), stripped->exifData().end());
    EXPECT_FALSE(stripped->iccProfileDefined());
    EXPECT_TRUE(stripped->xmpData().empty());
    // Formats without metadata are written as before.
    ASSERT_EQ(Unsharp({Path("camera.jpg"), Path("out.bmp")}).status, 0);
}

// --auto-orient: the picture turned upright as its EXIF orientation says,
// for each of the eight, exactly as Qt's reader turns it; the tag written
// says 1. Without it the pixels stay as stored (above).
TEST_F(UnsharpCommand, AutoOrientTurnsThePictureUpright)
{
    WriteCameraJpeg(Path("camera.jpg"), QSize(30, 50));
    for (int orientation = 1; orientation <= 8; ++orientation) {
        {
            auto image = Exiv2::ImageFactory::open(QFile::encodeName(Path("camera.jpg")).toStdString());
            image->readMetadata();
            image->exifData()["Exif.Image.Orientation"] = std::uint16_t(orientation);
            image->writeMetadata();
        }
        QImageReader qt(Path("camera.jpg"));
        qt.setAutoTransform(true);
        const QImage upright = qt.read().convertToFormat(QImage::Format_RGB888);
        ASSERT_FALSE(upright.isNull());
        ASSERT_EQ(Unsharp({"--auto-orient", "--amount", "0", Path("camera.jpg"), Path("upright.ppm")}).status, 0);
        const QImage ours = QImage(Path("upright.ppm")).convertToFormat(QImage::Format_RGB888);
        EXPECT_EQ(ours, upright) << "orientation " << orientation;
        ASSERT_EQ(Unsharp({"--auto-orient", Path("camera.jpg"), Path("upright.jpg")}).status, 0);
        auto out = Exiv2::ImageFactory::open(QFile::encodeName(Path("upright.jpg")).toStdString());
        out->readMetadata();
        EXPECT_EQ(out->exifData()["Exif.Image.Orientation"].toString(), "1") << "orientation " << orientation;
        EXPECT_EQ(out->exifData()["Exif.Image.Make"].toString(), "TestCam");
    }
}

// In a PNG the metadata goes where other programs read it: the colour
// profile in a named iCCP chunk (Qt's reader takes it), EXIF in the
// standard eXIf chunk before the image data, no EXIF as hex text; pngcheck
// finds nothing wrong.
TEST_F(UnsharpCommand, PngMetadataIsWhereOtherProgramsReadIt)
{
    WriteCameraJpeg(Path("camera.jpg"), QSize(40, 30));
    const QByteArray srgb = QColorSpace(QColorSpace::SRgb).iccProfile();
    ASSERT_FALSE(srgb.isEmpty());
    {
        auto image = Exiv2::ImageFactory::open(QFile::encodeName(Path("camera.jpg")).toStdString());
        image->readMetadata();
        Exiv2::DataBuf profile(reinterpret_cast<const Exiv2::byte*>(srgb.constData()), long(srgb.size()));
        image->setIccProfile(profile);
        image->writeMetadata();
    }
    ASSERT_EQ(Unsharp({Path("camera.jpg"), Path("out.png")}).status, 0);
    const QByteArray png = ReadAll(Path("out.png"));
    QStringList chunks;
    QByteArray iccpName, exif;
    for (qsizetype at = 8; at + 12 <= png.size();) {
        const qsizetype length = qsizetype(qFromBigEndian<std::uint32_t>(png.constData() + at));
        const QByteArray type = png.mid(at + 4, 4), data = png.mid(at + 8, length);
        chunks << QString::fromLatin1(type);
        if (type == "iCCP")
            iccpName = data.left(data.indexOf('\0'));
        if (type == "eXIf")
            exif = data;
        EXPECT_FALSE(data.startsWith("Raw profile type exif")) << type.toStdString();
        at += 12 + length;
    }
    EXPECT_FALSE(iccpName.isEmpty()) << "the profile's chunk has no name";
    ASSERT_TRUE(exif.startsWith("II*") || exif.startsWith("MM\0*")) << "no eXIf chunk";
    EXPECT_LT(chunks.indexOf("eXIf"), chunks.indexOf("IDAT"));
    QImageReader reader(Path("out.png"));
    const QImage read = reader.read();
    EXPECT_EQ(read.colorSpace(), QColorSpace(QColorSpace::SRgb)) << "Qt's reader did not take the profile";
    const auto back = Exiv2::ImageFactory::open(QFile::encodeName(Path("out.png")).toStdString());
    back->readMetadata();
    EXPECT_EQ(back->exifData()["Exif.Image.Orientation"].toString(), "6");
    const QString pngcheck = QStandardPaths::findExecutable(QStringLiteral("pngcheck"));
    ASSERT_FALSE(pngcheck.isEmpty()) << "pngcheck is not installed (scripts/setup.sh test)";
    QProcess check;
    check.start(pngcheck, {QStringLiteral("-q"), Path("out.png")});
    ASSERT_TRUE(check.waitForFinished(20000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();
}

// A block that cannot be carried (damaged, or too large for the output's
// format) is left out with one line naming it and why; the picture and the
// other blocks are written.
TEST_F(UnsharpCommand, MetadataThatCannotBeCarriedIsLeftOutAndSaid)
{
    const auto read = [](const QString& path) {
        auto image = Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
        image->readMetadata();
        return image;
    };
    // A damaged XMP packet beside good EXIF, and alone.
    const QByteArray brokenXmp =
        QByteArray("http://ns.adobe.com/xap/1.0/", 29) +
        "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description broken";
    const auto withSegment = [](QByteArray jpeg, const QByteArray& payload) {
        QByteArray segment("\xFF\xE1", 2);
        segment += char((payload.size() + 2) >> 8);
        segment += char((payload.size() + 2) & 0xFF);
        return jpeg.insert(2, segment + payload);
    };
    WriteCameraJpeg(Path("camera.jpg"), QSize(40, 30));
    {
        auto image = read(Path("camera.jpg"));
        image->xmpData().clear();
        image->writeMetadata();
    }
    {
        QFile f(Path("exif-bad-xmp.jpg"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(withSegment(ReadAll(Path("camera.jpg")), brokenXmp));
    }
    QImage plain(40, 30, QImage::Format_RGB32);
    plain.fill(qRgb(90, 100, 110));
    ASSERT_TRUE(plain.save(Path("plain.jpg"), "jpeg", 95));
    {
        QFile f(Path("bad-xmp.jpg"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(withSegment(ReadAll(Path("plain.jpg")), brokenXmp));
    }
    // Blocks larger than a JPEG segment holds, from a PNG, which has room.
    ASSERT_TRUE(plain.save(Path("big-xmp.png")));
    ASSERT_TRUE(plain.save(Path("big-exif.png")));
    std::string text(70 << 10, 'x');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = char('a' + (i * 7919) % 26);
    {
        auto image = read(Path("big-xmp.png"));
        image->xmpData()["Xmp.dc.description"] = text;
        image->exifData()["Exif.Image.Make"] = "TestCam";
        image->writeMetadata();
        auto exif = read(Path("big-exif.png"));
        exif->exifData()["Exif.Image.Make"] = "TestCam";
        // In several tags: one value holds at most 64 KB.
        for (const char* key : {"Exif.Image.ImageDescription", "Exif.Image.Artist", "Exif.Image.Copyright",
                                "Exif.Image.Software", "Exif.Image.DocumentName"})
            exif->exifData()[key] = text.substr(0, 14 << 10);
        exif->xmpData()["Xmp.dc.title"] = "coffee";
        exif->writeMetadata();
    }
    struct Case {
        const char* input;
        const char* output;
        const char* block;  // what is left out
        const char* kept;   // an EXIF or XMP key that goes in, or empty
    };
    for (const Case& c : {Case{"exif-bad-xmp.jpg", "o1.jpg", "XMP", "Exif.Image.Make"},
                          Case{"exif-bad-xmp.jpg", "o1.png", "XMP", "Exif.Image.Make"},
                          Case{"bad-xmp.jpg", "o2.jpg", "XMP", ""},
                          Case{"big-xmp.png", "o3.jpg", "XMP", "Exif.Image.Make"},
                          // exiv2 cannot read an EXIF block this large from a PNG at all.
                          Case{"big-exif.png", "o4.jpg", "metadata", ""}}) {
        const std::string at = std::string(c.input) + " to " + c.output;
        const Outcome r = Unsharp({Path(c.input), Path(c.output)});
        EXPECT_EQ(r.status, 0) << at << ": " << r.err.toStdString();
        ASSERT_EQ(r.err.count('\n'), 1) << at << ": " << r.err.toStdString();
        EXPECT_TRUE(r.err.startsWith("unsharp: " + Path(c.output) + ": " + c.block + " left out (")) << at << ": " << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("()")) << at << ": the reason is empty";
        EXPECT_EQ(QImageReader(Path(c.output)).size(), QSize(40, 30)) << at;
        if (*c.kept) {
            const auto out = read(Path(c.output));
            const bool exif = std::strncmp(c.kept, "Exif.", 5) == 0;
            EXPECT_TRUE(exif ? out->exifData().findKey(Exiv2::ExifKey(c.kept)) != out->exifData().end()
                             : out->xmpData().findKey(Exiv2::XmpKey(c.kept)) != out->xmpData().end())
                << at << ": " << c.kept << " was not carried";
        }
    }
}

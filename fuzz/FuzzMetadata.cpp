// Metadata carried from file to file: the fuzzer's bytes are an EXIF, an
// XMP, an IPTC and an ICC block, put into a JPEG and a PNG the way files
// hold them; each is then written as JPEG and as PNG with what it holds.
// A write either fails cleanly or gives a file that reads back as the
// picture; a file that does not aborts.
#include "files/Metadata.h"
#include "files/Writer.h"
#include "platform/Picture.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QtEndian>
#include <QtGlobal>

#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Installed as Qt's message handler by the first run, so what Qt would log about broken input is
// dropped and stderr keeps this harness's own report before an abort.
void Quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

QByteArray Segment(std::uint8_t marker, const QByteArray& body)
{
    // The two-byte length counts itself, so a body can hold at most 65535 - 2 = 65533 bytes; the
    // rest is cut off. A 300-byte body gets the length 302, written high byte first as 0x01 0x2E.
    const QByteArray part = body.left(65533);
    QByteArray s("\xFF", 1);
    s += char(marker);
    s += char((part.size() + 2) >> 8);
    s += char((part.size() + 2) & 0xFF);
    return s + part;
}

QByteArray Chunk(const QByteArray& type, const QByteArray& body)
{
    // The length counts the body alone, while the checksum covers type and body: hence the sum
    // starts 4 bytes in, past the length field.
    QByteArray c(4, '\0');
    qToBigEndian<std::uint32_t>(std::uint32_t(body.size()), c.data());
    c += type + body;
    QByteArray sum(4, '\0');
    qToBigEndian<std::uint32_t>(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(c.constData() + 4),
                                                    uInt(c.size() - 4))),
                                sum.data());
    return c + sum;
}

QByteArray Compressed(const QByteArray& data)
{
    // compressBound is the worst case, so compress cannot run out of room. `size` goes in as the
    // capacity and comes back as the bytes written, to which the array is then cut.
    QByteArray out(int(compressBound(uLong(data.size()))), '\0');
    uLongf size = uLongf(out.size());
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.constData()),
             uLong(data.size()));
    out.resize(qsizetype(size));
    return out;
}

const QImage& Picture()
{
    static const QImage picture = [] {
        // The largest values are 23 * 10 = 230 and 15 * 15 = 225, so no colour component leaves 0
        // to 255.
        QImage p(24, 16, QImage::Format_BGR888);
        for (int y = 0; y < p.height(); ++y)
            for (int x = 0; x < p.width(); ++x)
                p.setPixel(x, y, qRgb(x * 10, y * 15, 128));
        return p;
    }();
    return picture;
}

QByteArray Encoded(const char* format)
{
    QByteArray bytes;
    QBuffer device(&bytes);
    device.open(QIODevice::WriteOnly);
    Picture().save(&device, format);
    return bytes;
}

// Opening for writing truncates, so a source name can be reused by each run; the file is closed on
// return, before the metadata is read from it.
void Write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Runs once per process; the process id in the name keeps fuzzers running side by side out of
    // each other's files.
    static const QString folder = [] {
        qInstallMessageHandler(&Quiet);
        // In memory, where the writes' syncs cost nothing.
        const QString f = QStringLiteral("/dev/shm/unsharp-fuzz-metadata-%1").arg(getpid());
        QDir().mkpath(f);
        return f;
    }();
    static const QByteArray jpeg = Encoded("jpeg"), png = Encoded("png");
    if (size < 8)
        return 0;
    // Four lengths, then the four blocks one after another.
    const QByteArray all(reinterpret_cast<const char*>(data) + 8, qsizetype(size) - 8);
    QByteArray blocks[4];
    qsizetype at = 0;
    for (int i = 0; i < 4; ++i) {
        // Lengths are little-endian, up to 65535. mid() stops at the end of the data and `at`
        // moves by what was really taken: with 15 bytes and lengths 10 and 20, the blocks get 10,
        // 5, 0 and 0 bytes.
        const qsizetype length = qsizetype(data[2 * i] | data[2 * i + 1] << 8);
        blocks[i] = all.mid(at, length);
        at += blocks[i].size();
    }
    const QByteArray &exif = blocks[0], &xmp = blocks[1], &iptc = blocks[2], &icc = blocks[3];

    // The first two bytes are the start-of-image marker; the metadata segments go between it and
    // the rest of the encoded file.
    QByteArray fromJpeg = jpeg.left(2);
    fromJpeg += Segment(0xE1, QByteArray("Exif\0\0", 6) + exif);
    fromJpeg += Segment(0xE1, QByteArray("http://ns.adobe.com/xap/1.0/\0", 29) + xmp);
    // The explicit 22 keeps the embedded NULs: 14 bytes of signature, 4 of resource type, 2 of
    // resource id and 2 of empty, padded name. The data's size follows, high byte first.
    QByteArray resource("Photoshop 3.0\0" "8BIM\x04\x04\0\0", 22);
    resource += char(iptc.size() >> 24);
    resource += char((iptc.size() >> 16) & 0xFF);
    resource += char((iptc.size() >> 8) & 0xFF);
    resource += char(iptc.size() & 0xFF);
    // Resource data is padded to an even length, but the size written above leaves the pad byte
    // out.
    fromJpeg += Segment(0xED, resource + iptc + (iptc.size() % 2 ? QByteArray(1, '\0') : QByteArray()));
    fromJpeg += Segment(0xE2, QByteArray("ICC_PROFILE\0\x01\x01", 14) + icc);
    fromJpeg += jpeg.mid(2);

    // The 8-byte signature, then IHDR: 4 bytes of length, 4 of type, 13 of data and 4 of checksum.
    // IHDR must come first and iCCP before the image data, so the new chunks go right here.
    const qsizetype ihdrEnd = 8 + 25;
    QByteArray fromPng = png.left(ihdrEnd);
    fromPng += Chunk("eXIf", exif);
    fromPng += Chunk("iTXt", QByteArray("XML:com.adobe.xmp\0\0\0\0\0", 22) + xmp);
    fromPng += Chunk("iCCP", QByteArray("ICC Profile\0\0", 13) + Compressed(icc));
    fromPng += png.mid(ihdrEnd);

    for (const auto& [name, bytes] : {std::pair{"in.jpg", fromJpeg}, std::pair{"in.png", fromPng}}) {
        const QString source = folder + QLatin1Char('/') + QLatin1String(name);
        Write(source, bytes);
        const files::Metadata metadata = files::Metadata::From(source);
        for (const char* format : {"jpeg", "png"}) {
            const QString out = folder + QStringLiteral("/out.") + QLatin1String(format);
            if (const files::Failure saved = files::SavePicture(Picture(), out, format, 90, &metadata)) {
                if (saved.Message(out).endsWith(QLatin1String("()")))
                    std::abort();  // a failure always says why
                // After a refused write there is nothing to read back; a file of that name could
                // be left from an earlier pass.
                continue;
            }
            const platform::LoadResult back = platform::LoadPicture(out);
            // The size is compared, not the pixels, as JPEG does not keep them exactly.
            if (!back.picture || back.picture->Image().size() != Picture().size()) {
                std::fprintf(stderr, "%s from %s: %s\n", format, name, qPrintable(back.Message(out)));
                std::abort();
            }
        }
    }
    return 0;
}

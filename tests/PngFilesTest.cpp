// PNG files as libpng reads them, through the command: one verdict and one
// line for a damaged file whatever the output, a transparent colour kept as
// the file says it, and large 16-bit outputs written.
#include "CommandRun.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRgba64>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace {

QByteArray BigEndian32(quint32 v)
{
    QByteArray b(4, Qt::Uninitialized);
    qToBigEndian<quint32>(v, b.data());
    return b;
}

QByteArray Chunk(const char* type, const QByteArray& data, bool badCrc = false)
{
    const QByteArray body = QByteArray(type, 4) + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()));
    return BigEndian32(quint32(data.size())) + body + BigEndian32(quint32(badCrc ? crc ^ 1 : crc));
}

QByteArray Compressed(const QByteArray& raw)
{
    uLongf size = compressBound(uLong(raw.size()));
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.constData()),
             uLong(raw.size()));
    out.resize(qsizetype(size));
    return out;
}

// A PNG picture: its header's values and its samples, row by row.
struct Picture {
    int width, height, depth, colourType;
    std::vector<quint16> samples;
    int Channels() const { return colourType == 2 ? 3 : colourType == 6 ? 4 : colourType == 4 ? 2 : 1; }

    // The rows as the image data hold them, each after filter type 0.
    QByteArray Rows() const
    {
        QByteArray rows;
        const int n = width * Channels();
        for (int y = 0; y < height; ++y) {
            rows += '\0';
            for (int i = 0; i < n; ++i) {
                const quint16 v = samples[std::size_t(y * n + i)];
                if (depth == 16)
                    rows += char(v >> 8);
                rows += char(v & 0xFF);
            }
        }
        return rows;
    }
    QByteArray Header() const
    {
        return Chunk("IHDR", BigEndian32(quint32(width)) + BigEndian32(quint32(height)) + char(depth) +
                                 char(colourType) + QByteArray(3, '\0'));
    }
};

Picture Noise(int depth, int colourType, std::mt19937& rng)
{
    Picture p{8, 6, depth, colourType, {}};
    std::uniform_int_distribution<int> sample(0, (1 << depth) - 1);
    p.samples.resize(std::size_t(p.width * p.height * p.Channels()));
    for (quint16& v : p.samples)
        v = quint16(sample(rng));
    return p;
}

const QByteArray kSignature("\x89PNG\r\n\x1a\n", 8);
const QByteArray kEnd = Chunk("IEND", {});

class PngFiles : public testing::Test {
protected:
    QString Write(const QString& name, const QByteArray& bytes)
    {
        const QString path = QDir(dir.path()).filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    QString Path(const QString& name) const { return QDir(dir.path()).filePath(name); }
    QTemporaryDir dir;
};

}  // namespace

TEST_F(PngFiles, OneVerdictWhateverTheOutput)
{
    std::mt19937 rng(5);
    struct Case {
        QString name;
        QByteArray file;
        bool sound;
    };
    std::vector<Case> cases;
    for (const int depth : {8, 16}) {
        const Picture p = Noise(depth, 2, rng);
        const QByteArray z = Compressed(p.Rows());
        const QString d = QString::number(depth);
        const auto name = [&](const char* what) { return QStringLiteral("%1-%2.png").arg(QLatin1String(what), d); };
        cases.push_back({name("bad-crc"), kSignature + p.Header() + Chunk("IDAT", z, true) + kEnd, false});
        // The stream's checksum missing: every row is there, the stream unfinished.
        cases.push_back({name("no-adler"), kSignature + p.Header() + Chunk("IDAT", z.left(z.size() - 4)) + kEnd, false});
        cases.push_back({name("split-data"),
                         kSignature + p.Header() + Chunk("IDAT", z.left(10)) + Chunk("tEXt", "a\0b") +
                             Chunk("IDAT", z.mid(10)) + kEnd,
                         false});
        // Image data after the end of the stream: libpng warns and reads on.
        cases.push_back({name("data-after-end"),
                         kSignature + p.Header() + Chunk("IDAT", z) + Chunk("IDAT", "left over") + kEnd, true});
        cases.push_back({name("sound"), kSignature + p.Header() + Chunk("IDAT", z) + kEnd, true});
    }
    for (const Case& c : cases) {
        const QString in = Write(c.name, c.file);
        QString first;
        for (const char* format : {"png", "jpg", "tiff", "ppm"}) {
            const QString out = Path(QStringLiteral("out.") + format);
            QFile::remove(out);
            const Outcome r = Unsharp({"--radius", "2", in, out});
            const std::string at = c.name.toStdString() + " to " + format + ": " + r.err.toStdString();
            if (c.sound) {
                EXPECT_EQ(r.status, 0) << at;
                EXPECT_TRUE(QFile::exists(out)) << at;
                EXPECT_EQ(r.err, QString()) << at;
                continue;
            }
            EXPECT_EQ(r.status, 1) << at;
            EXPECT_FALSE(QFile::exists(out)) << at;
            EXPECT_TRUE(r.err.startsWith("unsharp: " + in + ": the picture data is damaged")) << at;
            EXPECT_EQ(r.err.count('\n'), 1) << at;
            EXPECT_TRUE(r.err.endsWith(")\n")) << at;
            if (first.isEmpty())
                first = r.err;
            EXPECT_EQ(r.err, first) << at;
        }
    }
}

// Only the pixels that equal the transparent colour are transparent; every
// other pixel stays opaque, at every depth and in grey as in colour.
TEST_F(PngFiles, TransparentColourMakesExactlyItsPixelsTransparent)
{
    std::mt19937 rng(9);
    for (const auto& [depth, colourType] : {std::pair{16, 2}, std::pair{16, 0}, std::pair{8, 2}, std::pair{8, 0}}) {
        Picture p = Noise(depth, colourType, rng);
        const int n = p.Channels();
        const quint16 key[3] = {quint16(depth == 16 ? 0x1234 : 0x12), quint16(depth == 16 ? 0x5678 : 0x56),
                                quint16(depth == 16 ? 0x9ABC : 0x9A)};
        QByteArray trns;
        for (int c = 0; c < n; ++c)
            trns += char(key[c] >> 8) + QByteArray(1, char(key[c] & 0xFF));
        std::vector<bool> transparent(std::size_t(p.width * p.height));
        for (int i = 0; i < p.width * p.height; ++i) {
            transparent[std::size_t(i)] = i % 5 == 0;
            for (int c = 0; c < n; ++c) {
                quint16& v = p.samples[std::size_t(i * n + c)];
                if (transparent[std::size_t(i)])
                    v = key[c];
                else if (c == 0 && v == key[0])
                    v ^= 1;  // differs from the key in its first sample
            }
        }
        const QString at = QStringLiteral("%1-bit %2").arg(depth).arg(colourType == 2 ? "colour" : "grey");
        const QString in = Write(at + ".png", kSignature + p.Header() + Chunk("tRNS", trns) +
                                                  Chunk("IDAT", Compressed(p.Rows())) + kEnd);
        const QString out = Path(at + "-out.png");
        const Outcome r = Unsharp({"--radius", "2", in, out});
        ASSERT_EQ(r.status, 0) << qPrintable(at) << ": " << r.err.toStdString();
        const QImage written = QImage(out).convertToFormat(QImage::Format_RGBA64);
        ASSERT_EQ(written.size(), QSize(p.width, p.height)) << qPrintable(at);
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) {
                const quint16 alpha = reinterpret_cast<const QRgba64*>(written.constScanLine(y))[x].alpha();
                EXPECT_EQ(alpha, transparent[std::size_t(y * p.width + x)] ? 0 : 65535)
                    << qPrintable(at) << " at " << x << ", " << y;
            }
    }
}

// A 16-bit PNG with a side longer than libpng reads is still written whole:
// what proves it is a walk of its chunks, not a decoder with limits.
TEST_F(PngFiles, WideSixteenBitOutputIsWritten)
{
    const int width = 1000001;
    QByteArray ppm = QByteArray("P6\n") + QByteArray::number(width) + " 1\n65535\n";
    std::mt19937 rng(3);
    for (int i = 0; i < 6 * width; ++i)
        ppm += char(rng() & 0xFF);
    const QString in = Write("wide.ppm", ppm);
    const Outcome r = Unsharp({"--radius", "2", in, Path("wide.png")});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(r.err, QString());
    QFile written(Path("wide.png"));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray head = written.read(26);
    EXPECT_EQ(qFromBigEndian<quint32>(head.constData() + 16), quint32(width));
    EXPECT_EQ(int(head[24]), 16);
}

// A colour profile whose header does not match it is left out, with one
// line, and the picture written, in every format that holds metadata.
TEST_F(PngFiles, DamagedProfileIsLeftOutAndThePictureWritten)
{
    std::mt19937 rng(13);
    const Picture p = Noise(8, 2, rng);
    const QByteArray profile = Compressed(QByteArray(200, 'x'));
    const QString in = Write("bad-profile.png", kSignature + p.Header() + Chunk("iCCP", QByteArray("bad\0\0", 5) + profile) +
                                                    Chunk("IDAT", Compressed(p.Rows())) + kEnd);
    for (const char* name : {"out.jpg", "out.png", "out.tif"}) {
        const Outcome r = Unsharp({in, Path(name)});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err.toStdString();
        EXPECT_TRUE(r.err.startsWith("unsharp: " + Path(name) + ": ICC profile left out (")) << r.err.toStdString();
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
        if (QString(name).endsWith(".tif"))  // Qt has no reader of it here
            EXPECT_TRUE(QFile(Path(name)).size() > 100) << name;
        else
            EXPECT_EQ(QImage(Path(name)).size(), QSize(p.width, p.height)) << name;
    }
}

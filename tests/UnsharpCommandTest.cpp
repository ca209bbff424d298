// The unsharp command, run as a separate process the way scripts use it.
#include "IndependentBlur.h"
#include "TestPictures.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <random>

using testpic::Bytes;

namespace {

struct Outcome {
    int status = -1;
    QString out, err;
};

Outcome Unsharp(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral(UNSHARP_EXE), args);
    p.waitForFinished(120000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

// Binary PPM, written and read here so the test does not lean on Qt for them.
void WritePpm(const QString& path, Bytes& img)
{
    QByteArray data = QByteArray("P6\n") + QByteArray::number(img.width) + " " + QByteArray::number(img.height) +
                      "\n255\n";
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            for (int c = 2; c >= 0; --c)
                data.append(char(img.at(x, y, c)));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

Bytes ReadPpm(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray data = f.readAll();
    const QList<QByteArray> head = data.left(64).split('\n');
    EXPECT_EQ(head.value(0), "P6");
    const QList<QByteArray> size = head.value(1).split(' ');
    Bytes img(size.value(0).toInt(), size.value(1).toInt());
    qsizetype at = head.value(0).size() + head.value(1).size() + head.value(2).size() + 3;
    EXPECT_EQ(data.size(), at + 3 * qsizetype(img.width) * img.height);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            for (int c = 2; c >= 0; --c)
                img.at(x, y, c) = std::uint8_t(data[at++]);
    return img;
}

// Pixel bytes only: the padding of a Bytes picture is not part of a file.
void ExpectSamePixels(Bytes& a, Bytes& b)
{
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    int differing = 0;
    for (int y = 0; y < a.height; ++y)
        for (int i = 0; i < 3 * a.width; ++i)
            differing += a.data[y * a.stride + i] != b.data[y * b.stride + i];
    EXPECT_EQ(differing, 0);
}

class UnsharpCommand : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        std::mt19937 rng(11);
        input = Bytes(41, 29);
        input.FillRandom(rng);
        WritePpm(Path("in.ppm"), input);
    }
    QString Path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }

    QTemporaryDir dir;
    Bytes input{1, 1};
};

}  // namespace

TEST_F(UnsharpCommand, HelpNamesEveryOption)
{
    const Outcome r = Unsharp({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"--radius", "--amount", "--threshold", "--blur-only", "--time", "--threads", "INPUT", "OUTPUT"})
        EXPECT_TRUE(r.out.contains(QLatin1String(option))) << option;
}

TEST_F(UnsharpCommand, SharpensExactlyAsDefinedInEveryLosslessFormat)
{
    struct Case {
        QStringList options;
        float radius;
        int amount, threshold;
    };
    const std::vector<Case> cases{
        {{}, 50.0f, 50, 0},  // the window's start values are the defaults
        {{"--radius", "2.4999", "--amount", "500", "--threshold", "7"}, 2.4999f, 500, 7},
        {{"--radius", "0.3", "--amount", "-80"}, 0.3f, -80, 0},
        {{"--radius", "512", "--amount", "20000000", "--threshold", "3"}, 512.0f, 20000000, 3},
        {{"--threads", "1", "--radius", "9"}, 9.0f, 50, 0},
        {{"--threads", "7", "--radius", "9"}, 9.0f, 50, 0},
    };
    for (const Case& c : cases)
        for (const char* out : {"out.ppm", "out.png", "out.bmp"}) {
            const Outcome r = Unsharp(c.options + QStringList{Path("in.ppm"), Path(out)});
            ASSERT_EQ(r.status, 0) << r.err.toStdString();
            Bytes expected = input;
            independent::Sharpen(expected, c.radius, c.amount, c.threshold);
            Bytes got(1, 1);
            if (QString(out).endsWith(".ppm")) {
                got = ReadPpm(Path(out));
            } else {
                const QImage image = QImage(Path(out)).convertToFormat(QImage::Format_RGB32);
                got = Bytes(image.width(), image.height());
                for (int y = 0; y < image.height(); ++y)
                    for (int x = 0; x < image.width(); ++x) {
                        const QRgb p = image.pixel(x, y);
                        got.at(x, y, 0) = std::uint8_t(qBlue(p));
                        got.at(x, y, 1) = std::uint8_t(qGreen(p));
                        got.at(x, y, 2) = std::uint8_t(qRed(p));
                    }
            }
            ExpectSamePixels(got, expected);
        }
}

TEST_F(UnsharpCommand, AmountZeroReproducesAndBlurOnlyBlurs)
{
    ASSERT_EQ(Unsharp({"--amount", "0", Path("in.ppm"), Path("same.ppm")}).status, 0);
    Bytes same = ReadPpm(Path("same.ppm"));
    ExpectSamePixels(same, input);

    ASSERT_EQ(Unsharp({"--blur-only", "--radius", "3.5", Path("in.ppm"), Path("blur.ppm")}).status, 0);
    Bytes expected = input;
    independent::Blur(expected, 3.5f);
    Bytes blurred = ReadPpm(Path("blur.ppm"));
    ExpectSamePixels(blurred, expected);
}

TEST_F(UnsharpCommand, TimePrintsMilliseconds)
{
    const Outcome r = Unsharp({"--time", Path("in.ppm"), Path("t.png")});
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(QRegularExpression("^-?[0-9]+ ms\n$").match(r.out).hasMatch()) << r.out.toStdString();
}

TEST_F(UnsharpCommand, ErrorsNameTheCulpritAndLeaveTheOutputAlone)
{
    QFile bad(Path("bad.png"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("this is not a picture at all");
    bad.close();
    QDir(dir.path()).mkdir("folder.png");

    struct Case {
        QStringList args;
        int status;
        QString mentions;
    };
    const QString in = Path("in.ppm");
    const QString out = Path("keep.png");
    const std::vector<Case> cases{
        {{Path("missing.ppm"), out}, 1, "missing.ppm: no such file"},
        {{Path("bad.png"), out}, 1, "bad.png"},
        {{Path("folder.png"), out}, 1, "folder.png: is a folder"},
        {{in, Path("out.xyz")}, 2, "out.xyz"},
        {{in, Path("no-such-dir/out.png")}, 1, "no-such-dir/out.png"},
        {{"--radius", "abc", in, out}, 2, "--radius: 'abc'"},
        {{"--radius", "nan", in, out}, 2, "--radius: 'nan'"},
        {{"--radius", "1e99", in, out}, 2, "--radius: '1e99'"},
        {{"--amount", "1.5", in, out}, 2, "--amount: '1.5'"},
        {{"--threshold", "3000000000", in, out}, 2, "--threshold: '3000000000'"},
        {{"--bogus", in, out}, 2, "bogus"},
        {{"--threads", "-1", in, out}, 2, "--threads: '-1'"},
        {{"--threads", "many", in, out}, 2, "--threads: 'many'"},
        {{in}, 2, "INPUT and OUTPUT"},
        {{in, out, out}, 2, "INPUT and OUTPUT"},
    };
    for (const Case& c : cases) {
        QFile keep(out);
        ASSERT_TRUE(keep.open(QIODevice::WriteOnly | QIODevice::Truncate));
        keep.write("precious");
        keep.close();

        const Outcome r = Unsharp(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains(c.mentions)) << r.err.toStdString();
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
        ASSERT_TRUE(keep.open(QIODevice::ReadOnly));
        EXPECT_EQ(keep.readAll(), "precious") << c.args.join(' ').toStdString();
        keep.close();
    }
    EXPECT_FALSE(QFile::exists(Path("out.xyz")));
    // No temporary files are left beside the output.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 3);
}

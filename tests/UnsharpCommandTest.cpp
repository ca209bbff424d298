// The unsharp command, run as a separate process the way scripts use it.
#include "AddressSpace.h"
#include "CommandRun.h"
#include "IndependentBlur.h"
#include "filters/FastBlur.h"
#include "filters/RecursiveGaussian.h"
#include "filters/UnsharpMask.h"
#include "TestPictures.h"

#include <QColorSpace>
#include <QDir>
#include <QStandardPaths>
#include <QtEndian>
#include <QImageReader>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>

using testpic::Bytes;

namespace {

// A run with argv as raw bytes, which QProcess cannot pass (it takes text),
// optionally under an address-space limit and with extra environment.
struct RawOutcome {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    bool timedOut = false;
    QByteArray out, err;
    long peakKiB = 0;  // the most resident memory it had
    double cpuSeconds = 0;  // user and system time
};

extern "C" char** environ;

RawOutcome RunRaw(const std::vector<QByteArray>& args, rlim_t addressSpace = 0,
                  const std::vector<QByteArray>& extraEnvironment = {}, int seconds = 60, int input = -1)
{
    std::vector<QByteArray> all{QByteArray(UNSHARP_EXE)};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (QByteArray& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> environment = extraEnvironment;
    for (char** e = environ; *e; ++e)
        environment.emplace_back(*e);
    std::vector<char*> envp;
    for (QByteArray& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    RawOutcome r;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return r;
    const pid_t pid = fork();
    if (pid == 0) {
        if (input >= 0)
            dup2(input, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (addressSpace) {
            const rlimit limit{addressSpace, addressSpace};
            setrlimit(RLIMIT_AS, &limit);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, int(left.count())) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buffer, n);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    r.peakKiB = usage.ru_maxrss;
    r.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Files beside the output, hidden ones included: a temporary file left
// behind would show here.
// The least address space, in steps of 16 MiB, the program starts in at
// all (1 GiB when none below it).
rlim_t LeastAddressSpace()
{
    const rlim_t MiB = rlim_t(1) << 20;
    rlim_t lowest = 16 * MiB;
    while (lowest < 1024 * MiB && RunRaw({"--version"}, lowest).status != 0)
        lowest += 16 * MiB;
    return lowest;
}

QStringList FilesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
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

// A profile exiv2 accepts: its length in its first four bytes, the "acsp"
// signature where profiles have it.
Exiv2::DataBuf TestProfile()
{
    Exiv2::DataBuf profile(132);
    std::memset(profile.pData_, 0, 132);
    profile.pData_[3] = 132;
    std::memcpy(profile.pData_ + 36, "acsp", 4);
    std::memcpy(profile.pData_ + 100, "unsharp test", 12);
    return profile;
}

// A JPEG from a camera: EXIF with orientation, make and GPS, XMP, IPTC and
// an ICC profile; `padding` bytes more of EXIF (a maker note's worth).
void WriteCameraJpeg(const QString& path, QSize size, int padding = 0)
{
    QImage picture(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            picture.setPixel(x, y, qRgb((x * 7) & 255, (y * 5) & 255, ((x + y) * 3) & 255));
    ASSERT_TRUE(picture.save(path, "jpeg", 95));
    auto image = Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
    image->readMetadata();
    image->exifData()["Exif.Image.Orientation"] = std::uint16_t(6);
    image->exifData()["Exif.Image.Make"] = "TestCam";
    image->exifData()["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    Exiv2::URationalValue latitude;
    latitude.read("52/1 9/1 30/1");
    image->exifData().add(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"), &latitude);
    if (padding > 0) {
        std::mt19937 rng(padding);
        std::string noise(std::size_t(padding), ' ');
        for (char& c : noise)
            c = char('a' + rng() % 26);
        image->exifData()["Exif.Photo.UserComment"] = "charset=Ascii " + noise;
    }
    image->xmpData()["Xmp.dc.title"] = "coffee";
    image->iptcData()["Iptc.Application2.City"] = "Leiden";
    Exiv2::DataBuf profile = TestProfile();
    image->setIccProfile(profile);
    image->writeMetadata();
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
    const Outcome all = Unsharp({"--help-all"});
    EXPECT_EQ(all.status, 0);
    const Outcome r = Unsharp({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(all.out, r.out);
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

// PPM is read and written in bands side by side: a picture of many bands,
// rows not a multiple of 4 bytes and a last band cut short comes back
// exactly, and sharpens exactly.
TEST_F(UnsharpCommand, LargePpmGoesInAndOutExactly)
{
    std::mt19937 rng(5);
    Bytes large(1501, 1403);
    large.FillRandom(rng);
    WritePpm(Path("large.ppm"), large);
    ASSERT_EQ(Unsharp({"--amount", "0", Path("large.ppm"), Path("same.ppm")}).status, 0);
    EXPECT_EQ(ReadAll(Path("same.ppm")), ReadAll(Path("large.ppm")));
    ASSERT_EQ(Unsharp({"--radius", "1.5", "--amount", "80", Path("large.ppm"), Path("sharp.ppm")}).status, 0);
    independent::Sharpen(large, 1.5f, 80, 0);
    Bytes got = ReadPpm(Path("sharp.ppm"));
    ExpectSamePixels(got, large);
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
    // A PNG whose image data is damaged: libpng reports it itself.
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(qRgb(1, 2, 3));
    ASSERT_TRUE(picture.save(Path("sound.png")));
    QByteArray corrupt = ReadAll(Path("sound.png"));
    const qsizetype idat = corrupt.indexOf("IDAT");
    ASSERT_GT(idat, 0);
    for (qsizetype i = idat + 6; i < idat + 16; ++i)
        corrupt[i] = char(corrupt[i] ^ 0x5A);
    QFile damaged(Path("damaged.png"));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write(corrupt);
    damaged.close();
    ASSERT_EQ(mkfifo(QFile::encodeName(Path("pipe.ppm")).constData(), 0600), 0);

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
        {{Path("damaged.png"), out}, 1, "damaged.png: the picture data is damaged"},
        {{Path("pipe.ppm"), out}, 1, "pipe.ppm: is a pipe (FIFO)"},
        {{"/dev/zero", out}, 1, "/dev/zero: is a device"},
        {{"", out}, 2, "INPUT: the file name is empty"},
        {{in, ""}, 2, "OUTPUT: the file name is empty"},
        {{in, Path("folder.png")}, 1, "folder.png: cannot write (it is a folder)"},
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
    EXPECT_EQ(FilesIn(dir.path()).size(), 6) << FilesIn(dir.path()).join(' ').toStdString();
}

// Every write is checked: a disk that fills at any point of the file, its
// last blocks included, fails the run and leaves the old file as it was.
TEST_F(UnsharpCommand, AFullDiskFailsTheRunAndKeepsTheOldFile)
{
    // A small file system of our own, where the free space can be set.
    QTemporaryDir mountPoint;
    ASSERT_TRUE(mountPoint.isValid());
    const QByteArray where = QFile::encodeName(mountPoint.path());
    if (mount("tmpfs", where.constData(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); this test needs root";
    struct Unmount {
        QByteArray where;
        ~Unmount() { umount2(where.constData(), MNT_DETACH); }
    } unmount{where};

    std::mt19937 rng(5);
    Bytes picture(300, 200);
    picture.FillSmooth(rng);
    WritePpm(Path("photo.ppm"), picture);
    // With some 24 KB of metadata: the disk can fill while it is written,
    // after the picture itself went in whole.
    WriteCameraJpeg(Path("camera.jpg"), QSize(300, 200), 24 << 10);
    const QString folder = mountPoint.path();
    for (const auto& [input, name] : {std::pair{"photo.ppm", "out.png"}, std::pair{"photo.ppm", "out.jpg"},
                                      std::pair{"photo.ppm", "out.bmp"}, std::pair{"photo.ppm", "out.ppm"},
                                      std::pair{"camera.jpg", "out.jpg"}, std::pair{"camera.jpg", "out.png"}}) {
        // The bytes a run with room to spare writes.
        const QString reference = Path(name);
        ASSERT_EQ(Unsharp({Path(input), reference}).status, 0);
        const QByteArray expected = ReadAll(reference);
        const std::int64_t pages = (expected.size() + 4095) / 4096;

        const QString target = folder + QLatin1Char('/') + QLatin1String(name);
        int failures = 0, successes = 0;
        // Free pages from eight short of what the file needs to one over.
        for (std::int64_t spare = std::max<std::int64_t>(-8, 1 - pages); spare <= 1; ++spare) {
            QFile::remove(folder + "/fill");
            QFile keep(target);
            ASSERT_TRUE(keep.open(QIODevice::WriteOnly | QIODevice::Truncate));
            keep.write("precious");
            keep.close();
            struct statvfs fs {};
            ASSERT_EQ(statvfs(where.constData(), &fs), 0);
            const std::int64_t freeBytes = std::int64_t(fs.f_bavail) * std::int64_t(fs.f_bsize);
            const std::int64_t fill = freeBytes - (pages + spare) * 4096;
            ASSERT_GT(fill, 0);
            QFile filler(folder + "/fill");
            ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
            ASSERT_EQ(filler.write(QByteArray(qsizetype(fill), '\0')), fill);
            filler.close();

            const std::string at = std::string(input) + " to " + name + " with " + std::to_string(spare) + " pages spare";
            const Outcome r = Unsharp({Path(input), target});
            if (r.status == 0) {
                ++successes;
                EXPECT_TRUE(ReadAll(target) == expected) << "not the file a run with room writes: " << at;
            } else {
                ++failures;
                EXPECT_EQ(r.status, 1) << at;
                // The write's own reason, whichever stage met it.
                EXPECT_TRUE(r.err.contains("No space left on device")) << at << ": " << r.err.toStdString();
                EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
                EXPECT_EQ(ReadAll(target), "precious") << at;
            }
            QStringList left = FilesIn(folder);
            left.removeAll("fill");
            EXPECT_EQ(left, QStringList{QLatin1String(name)}) << "a temporary file stayed behind: " << at;
        }
        EXPECT_GE(failures, std::min<std::int64_t>(8, pages - 1)) << input << " to " << name;
        EXPECT_GE(successes, 1) << input << " to " << name;
        QFile::remove(target);
    }
}

// Under every address-space limit from "it barely starts" up: the run
// either writes exactly the picture it should or fails with one line that
// says memory ran out, and writes nothing. It never hangs waiting for a
// thread that could not be created, never aborts, never writes the
// unsharpened picture as if sharpened.
TEST_F(UnsharpCommand, MemoryThatRunsOutIsReportedNeverFaked)
{
#ifdef UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#endif
    std::mt19937 rng(9);
    Bytes picture(2400, 1800);
    picture.FillSmooth(rng);
    WritePpm(Path("large.ppm"), picture);

    const rlim_t MiB = rlim_t(1) << 20;
    const rlim_t lowest = LeastAddressSpace();
    ASSERT_LT(lowest, 1024 * MiB);

    // A JPEG as INPUT too: it is decoded into a buffer of its own.
    ASSERT_EQ(Unsharp({"--amount", "0", Path("large.ppm"), Path("large.jpg")}).status, 0);

    int failures = 0, successes = 0;
    // BMP too: its writer converts what it is given, and under pressure that
    // conversion once failed quietly into an empty picture. JPEG and PNG are
    // written in pieces side by side, each with memory of its own.
    for (const auto& [input, format] : {std::pair{"large.ppm", "ppm"}, std::pair{"large.ppm", "bmp"},
                                        std::pair{"large.ppm", "jpg"}, std::pair{"large.ppm", "png"},
                                        std::pair{"large.jpg", "ppm"}}) {
        const QString reference = Path("reference.") + format;
        ASSERT_EQ(Unsharp({"--radius", "20", Path(input), reference}).status, 0);
        const QByteArray expected = ReadAll(reference);
        // JPEG in fine steps: its strips once freed a buffer twice when
        // memory ran out in a window a few MiB wide.
        const rlim_t step = (std::strcmp(format, "jpg") == 0 ? 4 : 32) * MiB;
        for (rlim_t limit = lowest; limit <= lowest + 480 * MiB; limit += step) {
            const QString out = Path("limited.") + format;
            QFile::remove(out);
            const RawOutcome r =
                RunRaw({"--radius", "20", QFile::encodeName(Path(input)), QFile::encodeName(out)}, limit);
            const std::string at =
                std::to_string(limit / MiB) + " MiB, " + input + " to " + format + ": " + r.err.toStdString();
            ASSERT_FALSE(r.timedOut) << at;
            if (r.status == 0) {
                ++successes;
                EXPECT_EQ(ReadAll(out), expected) << at;
            } else {
                ++failures;
                EXPECT_EQ(r.status, 1) << at;
                EXPECT_TRUE(r.err.contains("not enough memory")) << at;
                EXPECT_EQ(r.err.count('\n'), 1) << at;
                EXPECT_FALSE(QFile::exists(out)) << at;
            }
            EXPECT_EQ(FilesIn(dir.path()).filter(QStringLiteral(".limited.")), QStringList()) << at;
        }
    }
    EXPECT_GE(failures, 1);
    EXPECT_GE(successes, 1);
}

// A batch reads the next picture while it writes the current one. Under an
// address-space limit every file is written exactly or fails alone with one
// line naming it; where one picture fits with room to spare, the batch
// writes them all (what failed beside another is tried again alone).
TEST_F(UnsharpCommand, ABatchUnderAMemoryLimitWritesWhatFitsOneAtATime)
{
#ifdef UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#endif
    std::mt19937 rng(10);
    const std::vector<const char*> names{"a.ppm", "b.ppm", "c.ppm"};
    std::vector<QByteArray> expected;
    QDir(dir.path()).mkdir("batch");
    for (const char* name : names) {
        Bytes picture(2400, 1800);
        picture.FillSmooth(rng);
        WritePpm(Path(name), picture);
        ASSERT_EQ(Unsharp({"--radius", "20", Path(name), Path("single.ppm")}).status, 0);
        expected.push_back(ReadAll(Path("single.ppm")));
    }
    const rlim_t MiB = rlim_t(1) << 20;
    const rlim_t lowest = LeastAddressSpace();
    ASSERT_LT(lowest, 1024 * MiB);

    std::vector<bool> singleFits;
    int complete = 0;
    for (rlim_t limit = lowest; limit <= lowest + 512 * MiB; limit += 32 * MiB) {
        QFile::remove(Path("limited.ppm"));
        singleFits.push_back(RunRaw({"--radius", "20", QFile::encodeName(Path("a.ppm")),
                                     QFile::encodeName(Path("limited.ppm"))}, limit).status == 0);
        std::vector<QByteArray> args{"--radius", "20", "-o", QFile::encodeName(Path("batch"))};
        for (const char* name : names) {
            QFile::remove(Path("batch/") + name);
            args.push_back(QFile::encodeName(Path(name)));
        }
        const RawOutcome r = RunRaw(args, limit);
        const std::string at = std::to_string(limit / MiB) + " MiB: " + r.err.toStdString();
        ASSERT_FALSE(r.timedOut) << at;
        int missing = 0;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const QString out = Path("batch/") + names[i];
            if (QFile::exists(out)) {
                EXPECT_EQ(ReadAll(out), expected[i]) << names[i] << " at " << at;
            } else {
                ++missing;
                // Its line names it (as INPUT or as OUTPUT) and memory as the reason.
                bool said = false;
                for (const QByteArray& line : r.err.split('\n'))
                    said = said || (line.contains(QByteArray("/") + names[i] + ": ") && line.contains("not enough memory"));
                EXPECT_TRUE(said) << names[i] << " at " << at;
            }
        }
        EXPECT_EQ(r.err.count('\n'), missing) << at;
        EXPECT_EQ(r.status, missing ? 1 : 0) << at;
        complete += missing == 0;
        // Two steps (64 MiB) of room beyond one picture's need: all of them.
        if (singleFits.size() > 2 && singleFits[singleFits.size() - 3]) {
            EXPECT_EQ(missing, 0) << at;
        }
    }
    EXPECT_GE(complete, 1);
    EXPECT_FALSE(singleFits.front());
}

// An existing OUTPUT that is not a regular file, after links, is refused
// and stays what it was.
TEST_F(UnsharpCommand, OutputThatIsNotARegularFileIsRefused)
{
    const QByteArray fifo = QFile::encodeName(Path("pipe.png"));
    ASSERT_EQ(mkfifo(fifo.constData(), 0600), 0);
    std::vector<QByteArray> nodes{fifo};
    const QByteArray device = QFile::encodeName(Path("device.png"));
    const bool root = mknod(device.constData(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    if (root)
        nodes.push_back(device);
    else
        std::printf("not root: the device node case is skipped\n");
    for (const QByteArray& node : nodes) {
        const QByteArray link = node + ".link.png";
        ASSERT_EQ(symlink(node.constData(), link.constData()), 0);
        for (const QByteArray& target : {node, link}) {
            struct stat before {};
            ASSERT_EQ(stat(node.constData(), &before), 0);
            const RawOutcome r = RunRaw({QFile::encodeName(Path("in.ppm")), target}, 0, {}, 20);
            ASSERT_FALSE(r.timedOut) << target.constData();
            EXPECT_EQ(r.status, 1) << target.constData();
            EXPECT_TRUE(r.err.contains("not a regular file")) << r.err.constData();
            struct stat after {};
            ASSERT_EQ(stat(node.constData(), &after), 0);
            EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << target.constData();
            EXPECT_EQ(after.st_rdev, before.st_rdev);
            struct stat linkStat {};
            ASSERT_EQ(lstat(link.constData(), &linkStat), 0);
            EXPECT_TRUE(S_ISLNK(linkStat.st_mode));
        }
    }
}

// File names are bytes, carried from argv to the system unchanged.
TEST_F(UnsharpCommand, NamesThatAreNotUtf8AreReadAndWrittenAsGiven)
{
    const QByteArray folder = QFile::encodeName(dir.path());
    const QByteArray in = folder + "/in\xffname.ppm";
    const QByteArray out = folder + "/out\xfe.png";
    ASSERT_EQ(rename(QFile::encodeName(Path("in.ppm")).constData(), in.constData()), 0);
    const RawOutcome r = RunRaw({in, out});
    ASSERT_EQ(r.status, 0) << r.err.constData();
    struct stat st {};
    EXPECT_EQ(stat(out.constData(), &st), 0) << "the output is not under the name it was given";
    const RawOutcome missing = RunRaw({folder + "/gone\xff.ppm", out});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.contains(folder + "/gone\xff.ppm: no such file")) << missing.err.constData();
    // Qt could not name these to remove them with the folder.
    unlink(in.constData());
    unlink(out.constData());
}

// Numbers are read in the C locale whatever the user's is.
TEST_F(UnsharpCommand, NumbersReadTheSameUnderADecimalCommaLocale)
{
    const QString locales = Path("locales");
    QDir().mkpath(locales);
    const int made = QProcess::execute("localedef", {"-i", "de_DE", "-f", "UTF-8", locales + "/de_DE.UTF-8"});
    if (made != 0 && made != 1)  // 1: made, with warnings
        GTEST_SKIP() << "localedef cannot make a German locale here";
    const std::vector<QByteArray> german{"LOCPATH=" + QFile::encodeName(locales), "LC_ALL=de_DE.UTF-8"};
    const QByteArray in = QFile::encodeName(Path("in.ppm"));
    ASSERT_EQ(RunRaw({"--radius", "2.5", in, QFile::encodeName(Path("c.ppm"))}).status, 0);
    const RawOutcome point = RunRaw({"--radius", "2.5", in, QFile::encodeName(Path("de.ppm"))}, 0, german);
    ASSERT_EQ(point.status, 0) << point.err.constData();
    EXPECT_EQ(ReadAll(Path("de.ppm")), ReadAll(Path("c.ppm")));
    const RawOutcome comma = RunRaw({"--radius", "2,5", in, QFile::encodeName(Path("comma.ppm"))}, 0, german);
    EXPECT_EQ(comma.status, 2);
    EXPECT_TRUE(comma.err.contains("--radius: '2,5'")) << comma.err.constData();
    // The thread count: decimal, no base prefixes.
    EXPECT_EQ(RunRaw({"--threads", "0x10", in, QFile::encodeName(Path("t.ppm"))}).status, 2);
    EXPECT_EQ(RunRaw({"--threads", "010", in, QFile::encodeName(Path("t.ppm"))}).status, 0);
}

// Many files: each result under its own name; a failure names its file and
// the others go on; the status says that one failed.
TEST_F(UnsharpCommand, ABatchGoesOnPastAFailureAndSaysWhichFailed)
{
    std::mt19937 rng(21);
    Bytes second(23, 17);
    second.FillRandom(rng);
    WritePpm(Path("b.ppm"), second);
    QFile bad(Path("bad.png"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not a picture");
    bad.close();
    QDir(dir.path()).mkdir("out");

    const Outcome r = Unsharp({"--radius", "3", "-o", Path("out"), Path("in.ppm"), Path("bad.png"), Path("b.ppm"),
                               Path("missing.ppm")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.count('\n'), 2) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("bad.png: not a picture")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("missing.ppm: no such file")) << r.err.toStdString();
    for (const char* name : {"in.ppm", "b.ppm"}) {
        ASSERT_EQ(Unsharp({"--radius", "3", Path(name), Path("single.ppm")}).status, 0);
        EXPECT_EQ(ReadAll(Path("out/") + name), ReadAll(Path("single.ppm"))) << name;
    }
    EXPECT_EQ(FilesIn(Path("out")), QStringList({"b.ppm", "in.ppm"}));

    // Beside each input, with a suffix; --format changes the extension.
    ASSERT_EQ(Unsharp({"--suffix", "-sharp", "--format", "png", Path("in.ppm"), Path("b.ppm")}).status, 0);
    EXPECT_TRUE(QFile::exists(Path("in-sharp.png")));
    EXPECT_TRUE(QFile::exists(Path("b-sharp.png")));
    // Usage errors.
    EXPECT_EQ(Unsharp({"-o", Path("out")}).status, 2);
    EXPECT_EQ(Unsharp({"-o", Path("out"), "-"}).status, 2);
    EXPECT_EQ(Unsharp({"--suffix", "a/b", Path("in.ppm")}).status, 2);
}

// Every result's name is known before any work: a batch in which two
// results share a name, or one would land on an INPUT of the run (its own
// or another's, through a link too), is refused whole with one line naming
// both, and nothing is written.
TEST_F(UnsharpCommand, ABatchWhoseNamesCollideIsRefusedBeforeAnyWork)
{
    QDir d(dir.path());
    ASSERT_TRUE(d.mkpath("a") && d.mkpath("b") && d.mkpath("out"));
    for (const char* name : {"a/x.ppm", "b/x.ppm", "out/x.ppm", "x.ppm", "x_s.ppm", "y.ppm"})
        ASSERT_TRUE(QFile::copy(Path("in.ppm"), Path(name)));
    // y.ppm's result out/y.ppm is a link to another INPUT of the run.
    ASSERT_EQ(symlink(QFile::encodeName(Path("a/x.ppm")).constData(), QFile::encodeName(Path("out/y.ppm")).constData()), 0);
    ASSERT_EQ(symlink(QFile::encodeName(Path("a")).constData(), QFile::encodeName(Path("alias")).constData()), 0);
    struct Case {
        QStringList args;
        const char* first;  // the two names the message holds
        const char* second;
    };
    const QString out = Path("out");
    const std::vector<Case> all{
        {{"-o", out, Path("a/x.ppm"), Path("b/x.ppm")}, "a/x.ppm", "b/x.ppm"},
        {{"-o", out, Path("a/x.ppm"), Path("out/x.ppm")}, "a/x.ppm", "out/x.ppm"},
        {{"--suffix", "_s", Path("x.ppm"), Path("x_s.ppm")}, "x.ppm", "x_s.ppm"},
        {{"-o", out, Path("out/x.ppm")}, "out/x.ppm", "out/x.ppm"},
        // One folder under two names; an INPUT reached through a link.
        {{"-o", out, Path("a/x.ppm"), Path("alias/x.ppm")}, "a/x.ppm", "alias/x.ppm"},
        {{"-o", out, Path("a/x.ppm"), Path("y.ppm")}, "y.ppm", "a/x.ppm"},
    };
    for (const Case& c : all) {
        std::map<QString, QByteArray> before;
        for (const QString& f : QDir(dir.path()).entryList(QDir::Files))
            before[f] = ReadAll(Path(qPrintable(f)));
        const QStringList outBefore = FilesIn(out), bBefore = FilesIn(Path("b"));
        const Outcome r = Unsharp(c.args);
        const std::string at = c.args.join(' ').toStdString() + ": " + r.err.toStdString();
        EXPECT_EQ(r.status, 2) << at;
        EXPECT_EQ(r.err.count('\n'), 1) << at;
        EXPECT_TRUE(r.err.contains(c.first) && r.err.contains(c.second)) << at;
        EXPECT_EQ(FilesIn(out), outBefore) << at;
        EXPECT_EQ(FilesIn(Path("b")), bBefore) << at;
        for (const auto& [f, bytes] : before)
            EXPECT_TRUE(ReadAll(Path(qPrintable(f))) == bytes) << f.toStdString() << " changed: " << at;
    }
    // Results over files that are no INPUT of the run are fine.
    EXPECT_EQ(Unsharp({"-o", Path("b"), Path("a/x.ppm"), Path("x_s.ppm")}).status, 0);
    EXPECT_EQ(FilesIn(Path("b")), QStringList({"x.ppm", "x_s.ppm"}));
}

// Streams set not to block are waited for, not taken as failed; an
// endless one is refused at the input limit, with no more memory than that.
TEST_F(UnsharpCommand, StreamsThatDoNotBlockOrDoNotEnd)
{
    ASSERT_EQ(Unsharp({Path("in.ppm"), Path("reference.png")}).status, 0);
    const QByteArray expected = ReadAll(Path("reference.png"));
    const QByteArray picture = ReadAll(Path("in.ppm"));
    int in[2], out[2], err[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    // The flag is the pipe's own, so the program's ends have it too.
    ASSERT_EQ(fcntl(in[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execl(UNSHARP_EXE, UNSHARP_EXE, "-", "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // In small pieces with pauses: the program meets an empty pipe often.
    // A program that gave up early closes its end: no signal for that here.
    const auto previous = signal(SIGPIPE, SIG_IGN);
    for (qsizetype at = 0; at < picture.size(); at += 500) {
        const qsizetype n = std::min<qsizetype>(500, picture.size() - at);
        if (write(in[1], picture.constData() + at, std::size_t(n)) != n) {
            ADD_FAILURE() << "the program stopped reading at byte " << at;
            break;
        }
        usleep(2000);
    }
    signal(SIGPIPE, previous);
    close(in[1]);
    // Read slowly, so that its writes meet a full pipe.
    usleep(300000);
    QByteArray written, messages;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        written.append(buffer, n);
        usleep(200);
    }
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;)
        messages.append(buffer, n);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << messages.toStdString();
    EXPECT_TRUE(written == expected) << written.size() << " bytes of " << expected.size();

    // /dev/zero on standard input: refused once it passes what the largest
    // picture needs (2 GiB and 64 MiB), resident memory within that and a little.
    const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    const RawOutcome endless = RunRaw({"-", QFile::encodeName(Path("never.png"))}, 0, {}, 120, zero);
    close(zero);
    EXPECT_EQ(endless.status, 1) << endless.err.toStdString();
    EXPECT_TRUE(endless.err.contains("standard input: the picture is too large")) << endless.err.toStdString();
#ifndef UNDER_ASAN
    // (AddressSanitizer's allocator copies a growing block instead of
    // remapping it: there the old and the new are resident together.)
    EXPECT_LT(endless.peakKiB, (2048 + 64 + 200) * 1024L) << "KiB resident at most";
#endif
    EXPECT_FALSE(QFile::exists(Path("never.png")));
}

// Standard error stays what the caller gave: the libraries' messages are
// taken through their own hooks, so that what a debugger, a sanitizer or
// an abort writes is seen.
TEST_F(UnsharpCommand, StandardErrorIsNeverTakenAway)
{
    int in[2], err[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const QByteArray out = QFile::encodeName(Path("out.png"));
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(err[1], 2);
        execl(UNSHARP_EXE, UNSHARP_EXE, "-", out.constData(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(err[1]);
    char ours[64] = {}, theirs[256] = {};
    ASSERT_GT(readlink(QByteArray("/proc/self/fd/" + QByteArray::number(err[0])).constData(), ours, sizeof ours - 1), 0);
    // Once it waits for its picture on standard input, it is running.
    const QByteArray syscall = "/proc/" + QByteArray::number(pid) + "/syscall";
    bool waiting = false;
    for (int i = 0; i < 500 && !waiting; ++i) {
        usleep(10000);
        waiting = ReadAll(QString::fromLatin1(syscall)).startsWith("0 0x0 ");  // read(0, ...)
    }
    EXPECT_TRUE(waiting) << "it never read its standard input";
    ASSERT_GT(readlink(QByteArray("/proc/" + QByteArray::number(pid) + "/fd/2").constData(), theirs, sizeof theirs - 1), 0);
    EXPECT_STREQ(theirs, ours) << "descriptor 2 was pointed elsewhere";
    close(in[1]);  // an empty picture: one line, through the same descriptor
    QByteArray messages;
    char buffer[512];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;)
        messages.append(buffer, n);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(messages, "unsharp: standard input: the file is empty\n");
}

// SIGINT, SIGTERM and SIGHUP while a file is being written: the hidden
// file goes, the old OUTPUT stays, and the run ends as the signal ends it.
TEST_F(UnsharpCommand, ASignalLeavesNoHiddenFile)
{
    std::mt19937 rng(21);
    Bytes picture(4000, 3000);
    picture.FillSmooth(rng);
    WritePpm(Path("large.ppm"), picture);
    QDir(dir.path()).mkdir("out");
    const QByteArray input = QFile::encodeName(Path("large.ppm"));
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        const QString target = Path("out/kept.png");
        QFile keep(target);
        ASSERT_TRUE(keep.open(QIODevice::WriteOnly | QIODevice::Truncate));
        keep.write("precious");
        keep.close();
        const QByteArray output = QFile::encodeName(target);
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            // Uncompressed: a large file that takes a while to write.
            execl(UNSHARP_EXE, UNSHARP_EXE, "--quality", "100", input.constData(), output.constData(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        bool seen = false;
        for (int i = 0; i < 20000 && !seen; ++i) {
            for (const QString& f : FilesIn(Path("out")))
                seen = seen || f.startsWith(".kept.png.");
            if (!seen)
                usleep(250);
        }
        EXPECT_TRUE(seen) << "no hidden file was ever written";
        kill(pid, signal);
        int status = 0;
        waitpid(pid, &status, 0);
        if (seen) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "signal " << signal << ", status " << status;
            EXPECT_EQ(FilesIn(Path("out")), QStringList{"kept.png"}) << "signal " << signal;
            EXPECT_EQ(ReadAll(target), "precious") << "signal " << signal;
        }
    }
}

// A file size limit (ulimit -f) below the output's size: the write fails
// with its reason, the hidden file goes, the old OUTPUT stays.
TEST_F(UnsharpCommand, AFileSizeLimitFailsTheWrite)
{
    QFile keep(Path("kept.ppm"));
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.write("precious");
    keep.close();
    QDir(dir.path()).mkdir("out");
    QProcess p;
    p.start("/bin/sh", {"-c", QStringLiteral("ulimit -f 1 && exec \"$0\" \"$1\" \"$2\""), UNSHARP_EXE,
                        Path("in.ppm"), Path("kept.ppm")});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardError()),
              "unsharp: " + Path("kept.ppm") + ": cannot write (File too large)\n");
    EXPECT_EQ(ReadAll(Path("kept.ppm")), "precious");
    for (const QString& f : FilesIn(dir.path()))
        EXPECT_FALSE(f.startsWith('.')) << f.toStdString();
}

// A batch of small pictures, written side by side on several threads,
// interrupted at any moment: no hidden file stays, whichever thread was
// creating or publishing one when the signal came.
TEST_F(UnsharpCommand, AnInterruptedBatchLeavesNoHiddenFile)
{
    std::mt19937 rng(23);
    std::vector<QByteArray> args{"-o", QFile::encodeName(Path("batch"))};
    for (int i = 0; i < 60; ++i) {
        const QString name = Path(qPrintable(QStringLiteral("small%1.ppm").arg(i)));
        WritePpm(name, input);
        args.push_back(QFile::encodeName(name));
    }
    std::vector<char*> argv{const_cast<char*>(UNSHARP_EXE)};
    for (QByteArray& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::uniform_int_distribution<int> delay(0, 30000);
    int interrupted = 0;
    for (int run = 0; run < 80; ++run) {
        QDir(Path("batch")).removeRecursively();
        QDir(dir.path()).mkdir("batch");
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execv(UNSHARP_EXE, argv.data());
            _exit(127);
        }
        usleep(useconds_t(delay(rng)));
        kill(pid, SIGINT);
        int status = 0;
        waitpid(pid, &status, 0);
        interrupted += WIFSIGNALED(status) ? 1 : 0;
        for (const QString& f : FilesIn(Path("batch")))
            ASSERT_FALSE(f.startsWith('.')) << "run " << run << " left " << f.toStdString();
    }
    EXPECT_GT(interrupted, 20) << "the runs ended before the signal came: nothing was tried";
}

// The hidden name beside OUTPUT stays within the longest name a folder
// takes, so that an OUTPUT of any length that the folder takes is written.
TEST_F(UnsharpCommand, OutputNamesOfAnyAllowedLengthAreWritten)
{
    for (const int length : {200, 248, 250, 255}) {
        const QString name = QString(length - 4, QLatin1Char('n')) + ".png";
        const Outcome r = Unsharp({Path("in.ppm"), Path(qPrintable(name))});
        EXPECT_EQ(r.status, 0) << length << " bytes: " << r.err.toStdString();
        EXPECT_EQ(QImageReader(Path(qPrintable(name))).size(), QSize(41, 29)) << length << " bytes";
        QFile::remove(Path(qPrintable(name)));
    }
    EXPECT_EQ(FilesIn(dir.path()), QStringList{"in.ppm"});
}

// As root, a replaced file keeps its owner and group, not only its mode.
TEST_F(UnsharpCommand, AReplacedFileKeepsItsOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    const QByteArray target = QFile::encodeName(Path("theirs.png"));
    QFile keep(Path("theirs.png"));
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.write("old");
    keep.close();
    ASSERT_EQ(chown(target.constData(), 4321, 4322), 0);
    ASSERT_EQ(chmod(target.constData(), 0640), 0);
    ASSERT_EQ(Unsharp({Path("in.ppm"), Path("theirs.png")}).status, 0);
    struct stat st {};
    ASSERT_EQ(stat(target.constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(QImageReader(Path("theirs.png")).size(), QSize(41, 29));
}

// A format that cannot hold the picture as it is is refused; --help lists
// those that can.
TEST_F(UnsharpCommand, OnlyFormatsThatHoldThePictureAreWritten)
{
    const Outcome help = Unsharp({"--help"});
    EXPECT_TRUE(help.out.contains("png, jpeg, bmp, ppm")) << help.out.toStdString();
    std::mt19937 rng(22);
    Bytes wide(300, 200);
    wide.FillSmooth(rng);
    WritePpm(Path("wide.ppm"), wide);
    const Outcome icon = Unsharp({"--format", "ico", Path("wide.ppm"), "-"});
    EXPECT_EQ(icon.status, 1);
    EXPECT_TRUE(icon.out.isEmpty());
    EXPECT_TRUE(icon.err.contains("at most 256 x 256")) << icon.err.toStdString();
    EXPECT_EQ(Unsharp({"--format", "ico", Path("in.ppm"), Path("small.ico")}).status, 0);
    EXPECT_EQ(QImageReader(Path("small.ico")).size(), QSize(41, 29));
    for (const char* lossy : {"xbm", "pbm", "xpm"}) {
        const Outcome r = Unsharp({"--format", lossy, Path("in.ppm"), "-"});
        EXPECT_EQ(r.status, 2) << lossy;
        EXPECT_TRUE(r.err.contains("cannot write pictures of type")) << lossy << ": " << r.err.toStdString();
        EXPECT_EQ(Unsharp({Path("in.ppm"), Path("out.") + lossy}).status, 2) << lossy;
    }
    // PGM holds grey: a colour picture is refused, a grey one written as grey.
    const Outcome colour = Unsharp({Path("in.ppm"), Path("out.pgm")});
    EXPECT_EQ(colour.status, 1);
    EXPECT_TRUE(colour.err.contains("a PGM holds grey pictures only")) << colour.err.toStdString();
    EXPECT_FALSE(QFile::exists(Path("out.pgm")));
    QImage grey(40, 30, QImage::Format_Grayscale8);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            grey.scanLine(y)[x] = uchar(x * 6 + (y % 3) * 20);
    ASSERT_TRUE(grey.save(Path("grey.png")));
    ASSERT_EQ(Unsharp({Path("grey.png"), Path("grey.pgm")}).status, 0);
    ASSERT_EQ(Unsharp({Path("grey.png"), Path("grey-out.png")}).status, 0);
    EXPECT_TRUE(ReadAll(Path("grey.pgm")).startsWith("P5\n40 30\n255\n"));
    EXPECT_EQ(QImage(Path("grey.pgm")).convertToFormat(QImage::Format_RGB32),
              QImage(Path("grey-out.png")).convertToFormat(QImage::Format_RGB32));
}

// --threads 1 is one thread's work in all, a batch included: the run's
// processor time stays within its wall time.
TEST_F(UnsharpCommand, OneThreadMeansOneThreadInABatch)
{
    std::mt19937 rng(23);
    std::vector<QByteArray> args{"--threads", "1", "--radius", "20", "-o", QFile::encodeName(Path("batch"))};
    QDir(dir.path()).mkdir("batch");
    for (int i = 0; i < 6; ++i) {
        Bytes picture(1200, 900);
        picture.FillSmooth(rng);
        const QString name = Path("p") + QString::number(i) + ".ppm";
        WritePpm(name, picture);
        args.push_back(QFile::encodeName(name));
    }
    const auto start = std::chrono::steady_clock::now();
    const RawOutcome r = RunRaw(args);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_LT(r.cpuSeconds, wall * 1.15) << r.cpuSeconds << " s of processor time in " << wall << " s";
}

// Control characters in a name are shown escaped: a message stays one line.
TEST_F(UnsharpCommand, NamesWithControlCharactersStayOnOneLine)
{
    const QByteArray missing = QFile::encodeName(dir.path()) + "/two\nlines\t.ppm";
    const RawOutcome r = RunRaw({missing, QFile::encodeName(Path("out.png"))});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unsharp: " + QFile::encodeName(dir.path()) + "/two\\nlines\\t.ppm: no such file\n");
}

// A long batch under a memory limit writes every file that fits alone: the
// job threads are kept, not made anew for each file.
TEST_F(UnsharpCommand, ALongBatchUnderAMemoryLimitWritesWhatFitsAlone)
{
#ifdef UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#endif
    std::mt19937 rng(24);
    std::vector<QByteArray> args{"--radius", "5", "-o", QFile::encodeName(Path("batch"))};
    QDir(dir.path()).mkdir("batch");
    for (int i = 0; i < 24; ++i) {
        Bytes picture(640 + 8 * i, 480);
        picture.FillSmooth(rng);
        const QString name = Path("p") + QString::number(i) + ".ppm";
        WritePpm(name, picture);
        args.push_back(QFile::encodeName(name));
    }
    const rlim_t MiB = rlim_t(1) << 20;
    rlim_t fits = LeastAddressSpace();
    while (fits < 2048 * MiB && RunRaw({"--radius", "5", args.back(), QFile::encodeName(Path("one.ppm"))}, fits).status != 0)
        fits += 8 * MiB;
    ASSERT_LT(fits, 2048 * MiB);
    const RawOutcome r = RunRaw(args, fits + 8 * MiB);
    EXPECT_EQ(r.status, 0) << "at " << (fits + 8 * MiB) / MiB << " MiB: " << r.err.toStdString();
    EXPECT_EQ(FilesIn(Path("batch")).size(), 24);
}

// Large outputs that are valid are written, whatever the limits of Qt's
// reader: the written file is checked by walking its own structure.
TEST_F(UnsharpCommand, LargeValidOutputsAreWritten)
{
    std::mt19937 rng(25);
    struct Case {
        int width, height;
        const char* format;
    };
    for (const Case& c : {Case{40000, 2, "ppm"}, Case{2, 33000, "ppm"}, Case{1000001, 1, "png"}}) {
        Bytes picture(c.width, c.height);
        picture.FillSmooth(rng);
        WritePpm(Path("large.ppm"), picture);
        const std::string at = std::to_string(c.width) + " x " + std::to_string(c.height) + " " + c.format;
        const RawOutcome streamed = RunRaw({"--format", c.format, QFile::encodeName(Path("large.ppm")), "-"});
        ASSERT_EQ(streamed.status, 0) << at << ": " << streamed.err.toStdString();
        const QString out = Path("written.") + c.format;
        const Outcome r = Unsharp({Path("large.ppm"), out});
        EXPECT_EQ(r.status, 0) << at << ": " << r.err.toStdString();
        EXPECT_TRUE(ReadAll(out) == streamed.out) << at << ": not the bytes written to a stream";
    }
    // A PNG wider than libpng reads is refused in one line of our own.
    const Outcome back = Unsharp({Path("written.png"), Path("back.ppm")});
    EXPECT_EQ(back.status, 1);
    EXPECT_EQ(back.err, "unsharp: " + Path("written.png") +
                            ": the picture is too large: 1000001 x 1 pixels, more than a PNG side of 1000000 that is read\n");
}

// '-' reads standard input and writes standard output (PNG unless
// --format says otherwise), with the same bytes as files get.
TEST_F(UnsharpCommand, PipesInAndOut)
{
    auto piped = [&](const QStringList& args, const QByteArray& in, const QString& outFile = {}) {
        QProcess p;
        if (!outFile.isEmpty())
            p.setStandardOutputFile(outFile);
        p.start(QStringLiteral(UNSHARP_EXE), args);
        p.write(in);
        p.closeWriteChannel();
        p.waitForFinished(60000);
        return std::make_tuple(p.exitCode(), p.readAllStandardOutput(), QString::fromUtf8(p.readAllStandardError()));
    };
    const QByteArray ppm = ReadAll(Path("in.ppm"));
    ASSERT_EQ(Unsharp({Path("in.ppm"), Path("file.png")}).status, 0);
    ASSERT_EQ(Unsharp({Path("in.ppm"), Path("file.bmp")}).status, 0);
    const auto [status, png, err] = piped({"-", "-"}, ppm);
    EXPECT_EQ(status, 0) << err.toStdString();
    EXPECT_EQ(png, ReadAll(Path("file.png")));
    const auto [bmpStatus, bmp, bmpErr] = piped({"--format", "bmp", "-", "-"}, ppm);
    EXPECT_EQ(bmpStatus, 0) << bmpErr.toStdString();
    EXPECT_EQ(bmp, ReadAll(Path("file.bmp")));
    ASSERT_EQ(Unsharp({Path("in.ppm"), Path("file.ppm")}).status, 0);
    const auto [ppmStatus, ppmOut, ppmErr] = piped({"--format", "ppm", "-", "-"}, ppm);
    EXPECT_EQ(ppmStatus, 0) << ppmErr.toStdString();
    EXPECT_EQ(ppmOut, ReadAll(Path("file.ppm")));
    // A stream that cannot take the picture is a failure with the reason.
    const auto [fullStatus, none, fullErr] = piped({"-", "-"}, ppm, "/dev/full");
    EXPECT_EQ(fullStatus, 1);
    EXPECT_TRUE(fullErr.contains("standard output: cannot write (No space left on device)")) << fullErr.toStdString();
    const auto [badStatus, nothing, badErr] = piped({"-", Path("never.png")}, "not a picture");
    EXPECT_EQ(badStatus, 1);
    EXPECT_TRUE(badErr.startsWith("unsharp: standard input: not a picture")) << badErr.toStdString();
    EXPECT_FALSE(QFile::exists(Path("never.png")));
}

// JPEG quality on request; a 16-bit picture is sharpened in 8 bits and
// says so in one line.
TEST_F(UnsharpCommand, QualityAndDepthAreTheUsersToKnow)
{
    std::mt19937 rng(4);
    Bytes photo(200, 150);
    photo.FillSmooth(rng);
    WritePpm(Path("photo.ppm"), photo);
    ASSERT_EQ(Unsharp({Path("photo.ppm"), Path("q95.jpg")}).status, 0);
    ASSERT_EQ(Unsharp({"--quality", "95", Path("photo.ppm"), Path("q95-explicit.jpg")}).status, 0);
    ASSERT_EQ(Unsharp({"--quality", "30", Path("photo.ppm"), Path("q30.jpg")}).status, 0);
    EXPECT_EQ(ReadAll(Path("q95.jpg")), ReadAll(Path("q95-explicit.jpg")));
    EXPECT_LT(ReadAll(Path("q30.jpg")).size(), ReadAll(Path("q95.jpg")).size());
    for (const char* q : {"0", "101", "high"})
        EXPECT_EQ(Unsharp({"--quality", q, Path("photo.ppm"), Path("q.jpg")}).status, 2) << q;

    // A 16-bit picture is sharpened and written at 16 bits, a flat one
    // exactly as it was; into JPEG at 8 bits. Nothing to warn of either way.
    QImage deep(64, 48, QImage::Format_RGBX64);
    deep.fill(QColor::fromRgba64(40000, 12345, 65535));
    ASSERT_TRUE(deep.save(Path("deep.png")));
    for (const char* out : {"deep-out.png", "deep-out.jpg"}) {
        const Outcome r = Unsharp({Path("deep.png"), Path(out)});
        EXPECT_EQ(r.status, 0) << out;
        EXPECT_EQ(r.err, QString()) << out;
    }
    const QImage back(Path("deep-out.png"));
    EXPECT_EQ(back.format(), QImage::Format_RGBX64);
    EXPECT_EQ(back.pixelColor(17, 23).rgba64(), QColor::fromRgba64(40000, 12345, 65535).rgba64());
    EXPECT_EQ(QImageReader(Path("deep-out.jpg")).size(), QSize(64, 48));
}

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

// UNSHARP_ISA forces a kernel: each this processor runs gives the same
// bytes; one it lacks, or a name of none, is refused in one line, exit 2.
TEST_F(UnsharpCommand, UnsharpIsaForcesAKernelOrRefuses)
{
    const auto run = [&](const QString& isa, const char* out) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("UNSHARP_ISA", isa);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(UNSHARP_EXE), {"--radius", "7", "--amount", "150", Path("in.ppm"), Path(out)});
        p.waitForFinished(60000);
        return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardError()));
    };
    WritePpm(Path("in.ppm"), input);
    ASSERT_EQ(Unsharp({"--radius", "7", "--amount", "150", Path("in.ppm"), Path("best.ppm")}).status, 0);
    const QByteArray best = ReadAll(Path("best.ppm"));
    for (const auto& [name, set] : {std::pair{"scalar", filters::InstructionSet::Scalar},
                                    std::pair{"sse2", filters::InstructionSet::Sse2},
                                    std::pair{"avx2", filters::InstructionSet::Avx2},
                                    std::pair{"avx512", filters::InstructionSet::Avx512}}) {
        const auto [status, err] = run(QString::fromLatin1(name), "forced.ppm");
        if (filters::ForceInstructionSet(set)) {
            EXPECT_EQ(status, 0) << name << ": " << err.toStdString();
            EXPECT_EQ(ReadAll(Path("forced.ppm")), best) << name;
        } else {
            EXPECT_EQ(status, 2) << name;
            EXPECT_EQ(err, QStringLiteral("unsharp: UNSHARP_ISA: this processor has no %1\n").arg(QLatin1String(name)));
        }
    }
    filters::UseBestInstructionSet();
    const auto [status, err] = run(QStringLiteral("avx9"), "never.ppm");
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err, QStringLiteral("unsharp: UNSHARP_ISA: 'avx9' is none of scalar, sse2, avx2, avx512\n"));
    EXPECT_FALSE(QFile::exists(Path("never.ppm")));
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

// Small pictures go side by side, one per core: every result, its
// metadata included, is the same file a run of its own writes, and the
// progress comes in order.
TEST_F(UnsharpCommand, SmallPicturesSideBySideGiveTheFilesOfSeparateRuns)
{
    std::mt19937 rng(31);
    QDir(dir.path()).mkdir("together");
    QDir(dir.path()).mkdir("alone");
    std::vector<QString> inputs;
    for (int i = 0; i < 40; ++i) {
        QImage picture(40 + int(rng() % 200), 30 + int(rng() % 150), QImage::Format_RGB32);
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                picture.setPixel(x, y, qRgb(int(rng() % 256), (x * 3 + y) % 256, (i * 7 + y) % 256));
        const QString name = Path(QString("p%1.%2").arg(i).arg(i % 2 ? "png" : "jpg").toUtf8().constData());
        ASSERT_TRUE(picture.save(name, nullptr, 90));
        auto image = Exiv2::ImageFactory::open(QFile::encodeName(name).toStdString());
        image->readMetadata();
        image->exifData()["Exif.Image.Make"] = "Camera " + std::to_string(i);
        image->xmpData()["Xmp.dc.title"] = "picture " + std::to_string(i);
        image->writeMetadata();
        inputs.push_back(name);
    }
    QStringList args{"--radius", "2", "--amount", "120", "--time", "-o", Path("together")};
    for (const QString& in : inputs)
        args << in;
    const Outcome together = Unsharp(args);
    ASSERT_EQ(together.status, 0) << together.err.toStdString();
    const QStringList times = together.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(times.size(), int(inputs.size()));
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const QString name = QFileInfo(inputs[i]).fileName();
        EXPECT_TRUE(times[int(i)].endsWith(Path("together/") + name)) << times[int(i)].toStdString();
        ASSERT_EQ(Unsharp({"--radius", "2", "--amount", "120", "-o", Path("alone"), inputs[i]}).status, 0);
        EXPECT_EQ(ReadAll(Path("together/") + name), ReadAll(Path("alone/") + name)) << name.toStdString();
    }
}

// Transparency is kept where the output holds it: the colour channels are
// sharpened as they are stored, the alpha bytes copied unchanged.
TEST_F(UnsharpCommand, AlphaIsKeptWhereTheOutputHoldsIt)
{
    std::mt19937 rng(8);
    QImage rgba(61, 47, QImage::Format_ARGB32);
    QImage opaque(61, 47, QImage::Format_RGB32);
    for (int y = 0; y < rgba.height(); ++y)
        for (int x = 0; x < rgba.width(); ++x) {
            const int r = int(rng() % 256), g = int(rng() % 256), b = int(rng() % 256);
            const int a = x < 10 ? 0 : x < 20 ? 255 : int(rng() % 256);
            rgba.setPixel(x, y, qRgba(r, g, b, a));
            opaque.setPixel(x, y, qRgb(r, g, b));
        }
    ASSERT_TRUE(rgba.save(Path("rgba.png")));
    ASSERT_TRUE(opaque.save(Path("opaque.png")));
    ASSERT_EQ(Unsharp({"--radius", "4", Path("rgba.png"), Path("rgba-out.png")}).status, 0);
    ASSERT_EQ(Unsharp({"--radius", "4", Path("opaque.png"), Path("opaque-out.png")}).status, 0);
    const QImage out = QImage(Path("rgba-out.png")).convertToFormat(QImage::Format_ARGB32);
    const QImage colours = QImage(Path("opaque-out.png")).convertToFormat(QImage::Format_RGB32);
    ASSERT_TRUE(out.hasAlphaChannel());
    int wrongAlpha = 0, wrongColour = 0;
    for (int y = 0; y < out.height(); ++y)
        for (int x = 0; x < out.width(); ++x) {
            wrongAlpha += qAlpha(out.pixel(x, y)) != qAlpha(rgba.pixel(x, y));
            wrongColour += (out.pixel(x, y) & 0xFFFFFF) != (colours.pixel(x, y) & 0xFFFFFF);
        }
    EXPECT_EQ(wrongAlpha, 0);
    EXPECT_EQ(wrongColour, 0);
    // A format without alpha gets the picture flattened onto white, as before.
    ASSERT_EQ(Unsharp({"--amount", "0", Path("rgba.png"), Path("flat.bmp")}).status, 0);
    EXPECT_EQ(QImage(Path("flat.bmp")).pixel(3, 3), qRgb(255, 255, 255));
}

// --precise: the blur's histories in double precision, through the same
// fast path; the bytes equal the double-history reference.
TEST_F(UnsharpCommand, PreciseFollowsTheDoubleHistoryReference)
{
    for (const bool blurOnly : {false, true}) {
        QStringList args{"--precise", "--radius", "300", "--amount", "170", "--threshold", "2"};
        if (blurOnly)
            args << "--blur-only";
        ASSERT_EQ(Unsharp(args + QStringList{Path("in.ppm"), Path("precise.ppm")}).status, 0);
        Bytes expected = input;
        ASSERT_TRUE(filters::GaussianBlurReference(expected.pixels(), expected.width, expected.height, expected.stride,
                                                   300.0f, filters::History::Float64));
        if (!blurOnly) {
            Bytes blurred = expected;
            expected = input;
            for (int y = 0; y < expected.height; ++y)
                for (int i = 0; i < 3 * expected.width; ++i) {
                    std::uint8_t& s = expected.data[y * expected.stride + i];
                    s = filters::UnsharpByte(s, blurred.data[y * blurred.stride + i], 170, 2);
                }
        }
        Bytes got = ReadPpm(Path("precise.ppm"));
        ExpectSamePixels(got, expected);
    }
}

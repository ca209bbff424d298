// What the tests of the unsharp command share: runs with raw arguments and
// limits, pictures written and read as files, a camera's JPEG, the fixture.
#pragma once

#include "AddressSpace.h"
#include "CommandRun.h"
#include "IndependentBlur.h"
#include "TestPictures.h"
#include "filters/FastBlur.h"
#include "filters/RecursiveGaussian.h"
#include "filters/UnsharpMask.h"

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

inline RawOutcome RunRaw(const std::vector<QByteArray>& args, rlim_t addressSpace = 0,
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

inline QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Files beside the output, hidden ones included: a temporary file left
// behind would show here.
// The least address space, in steps of 16 MiB, the program starts in at
// all (1 GiB when none below it).
inline rlim_t LeastAddressSpace()
{
    const rlim_t MiB = rlim_t(1) << 20;
    rlim_t lowest = 16 * MiB;
    while (lowest < 1024 * MiB && RunRaw({"--version"}, lowest).status != 0)
        lowest += 16 * MiB;
    return lowest;
}

// Everything a descriptor gives until its end; it is closed then.
inline QByteArray ReadToEnd(int fd)
{
    QByteArray all;
    char buffer[512];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        all.append(buffer, n);
    close(fd);
    return all;
}

inline void WriteAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

inline QStringList FilesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

// Binary PPM, written and read here so the test does not lean on Qt for them.
inline void WritePpm(const QString& path, Bytes& img)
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

inline Bytes ReadPpm(const QString& path)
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
inline void ExpectSamePixels(Bytes& a, Bytes& b)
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
inline Exiv2::DataBuf TestProfile()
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
inline void WriteCameraJpeg(const QString& path, QSize size, int padding = 0)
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

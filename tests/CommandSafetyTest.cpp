// The unsharp command when things go wrong: damaged or missing files, full
// disks, memory and file size limits, signals, odd names and outputs. Nothing
// is lost: the old OUTPUT stays, no hidden file is left, every failure is said.
#include "CommandSupport.h"

TEST_F(UnsharpCommand, ErrorsNameTheCulpritAndLeaveTheOutputAlone)
{
    WriteAll(Path("bad.png"), "this is not a picture at all");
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
    const QByteArray messages = ReadToEnd(err[0]);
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
    WriteAll(Path("kept.ppm"), "precious");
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

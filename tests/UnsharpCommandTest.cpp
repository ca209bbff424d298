// The unsharp command, run as a separate process the way scripts use it:
// its options, the bytes it writes, its batches and streams.
#include "CommandSupport.h"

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

    // The chroma at full resolution from quality 90 on, quartered below,
    // unless --subsampling says otherwise: the luma's sampling factors in
    // the frame header say which.
    const auto luma = [](const QByteArray& file) {
        const qsizetype frame = file.indexOf(QByteArray("\xFF\xC0", 2));
        return frame < 0 || frame + 11 >= file.size() ? -1 : int(static_cast<unsigned char>(file[frame + 11]));
    };
    const struct {
        QStringList args;
        int factors;
    } samplings[] = {
        {{}, 0x11},
        {{"--quality", "90"}, 0x11},
        {{"--quality", "89"}, 0x22},
        {{"--subsampling", "420"}, 0x22},
        {{"--subsampling", "422"}, 0x21},
        {{"--quality", "60", "--subsampling", "444"}, 0x11},
    };
    for (const auto& c : samplings) {
        ASSERT_EQ(Unsharp(QStringList(c.args) << Path("photo.ppm") << Path("s.jpg")).status, 0) << c.args.join(' ').toStdString();
        EXPECT_EQ(luma(ReadAll(Path("s.jpg"))), c.factors) << c.args.join(' ').toStdString();
    }
    const Outcome bad = Unsharp({"--subsampling", "411", Path("photo.ppm"), Path("never.jpg")});
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(bad.err.contains("--subsampling: '411' is none of 444, 422, 420")) << bad.err.toStdString();
    EXPECT_FALSE(QFile::exists(Path("never.jpg")));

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

    // The precise blur, which 16-bit pictures always get, takes radii up to
    // 10000; a wider one is refused by name and nothing is written, while an
    // 8-bit picture takes it without --precise. Each ends at once.
    ASSERT_EQ(Unsharp({"--radius", "10000", Path("deep.png"), Path("widest.png")}).status, 0);
    const Outcome wide = Unsharp({"--radius", "1e12", Path("deep.png"), Path("too-wide.png")});
    EXPECT_EQ(wide.status, 1);
    EXPECT_TRUE(wide.err.contains("deep.png: --radius: 1e+12 is above 10000, the widest the precise blur takes"))
        << wide.err.toStdString();
    EXPECT_FALSE(QFile::exists(Path("too-wide.png")));
    WritePpm(Path("eight.ppm"), photo);
    EXPECT_EQ(Unsharp({"--radius", "1e12", Path("eight.ppm"), Path("eight-wide.ppm")}).status, 0);
    const Outcome precise = Unsharp({"--precise", "--radius", "10001", Path("eight.ppm"), Path("precise-wide.ppm")});
    EXPECT_EQ(precise.status, 2);
    EXPECT_TRUE(precise.err.contains("--radius: 10001 is above 10000")) << precise.err.toStdString();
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
    // Set but empty is as not set: the best kernel's bytes.
    const auto [emptyStatus, emptyErr] = run(QString(), "empty.ppm");
    EXPECT_EQ(emptyStatus, 0) << emptyErr.toStdString();
    EXPECT_EQ(ReadAll(Path("empty.ppm")), best);
}

// Small pictures go side by side, one per core: every result, its
// metadata included, is the same file a run of its own writes, and the
// progress comes in order.
// A batch of `count` pictures of the sizes `size` gives, JPEGs and PNGs with
// metadata: every result is the file a run of its own writes, and the
// times come in order.
class SideBySide : public UnsharpCommand {
protected:
    void ExpectTheFilesOfSeparateRuns(int count, const std::function<QSize(std::mt19937&)>& size);
};

void SideBySide::ExpectTheFilesOfSeparateRuns(int count, const std::function<QSize(std::mt19937&)>& size)
{
    std::mt19937 rng(31);
    QDir(dir.path()).mkdir("together");
    QDir(dir.path()).mkdir("alone");
    std::vector<QString> inputs;
    for (int i = 0; i < count; ++i) {
        const QSize s = size(rng);
        QImage picture(s, QImage::Format_RGB32);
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

TEST_F(SideBySide, SmallPicturesGiveTheFilesOfSeparateRuns)
{
    ExpectTheFilesOfSeparateRuns(40, [](std::mt19937& rng) {
        return QSize(40 + int(rng() % 200), 30 + int(rng() % 150));
    });
}

// Large ones go side by side too, each on its share of the cores.
TEST_F(SideBySide, LargePicturesGiveTheFilesOfSeparateRuns)
{
    ExpectTheFilesOfSeparateRuns(18, [](std::mt19937& rng) {
        return QSize(1100 + int(rng() % 200), 960 + int(rng() % 100));
    });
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

// -o with a folder that is not there yet makes it before any work, and the
// names made in it have no doubled slash; a folder that cannot be made is
// one line before any work.
TEST_F(UnsharpCommand, OutputFolderIsMadeWhenMissing)
{
    WritePpm(Path("b.ppm"), input);
    const QString out = Path("made") + "/";
    const Outcome r = Unsharp({"--time", "-o", out, Path("in.ppm"), Path("b.ppm")});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(FilesIn(Path("made")), QStringList({"b.ppm", "in.ppm"}));
    EXPECT_FALSE(r.out.contains("//")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(Path("made") + "/in.ppm")) << r.out.toStdString();
    const Outcome deeper = Unsharp({"-o", Path("missing/deeper"), Path("in.ppm")});
    EXPECT_EQ(deeper.status, 1);
    EXPECT_EQ(deeper.err, "unsharp: " + Path("missing/deeper") + ": cannot make the folder (No such file or directory)\n");
    EXPECT_FALSE(QFileInfo::exists(Path("missing")));
}

// A picture is not written to a terminal (exit 2, one line); to a pipe its
// time goes to standard error.
TEST_F(UnsharpCommand, StandardOutputTakesNoPictureOnATerminal)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const QByteArray in = QFile::encodeName(Path("in.ppm"));
    const std::string slave = ptsname(master);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int tty = open(slave.c_str(), O_RDWR | O_NOCTTY);
        dup2(tty, 1);
        dup2(err[1], 2);
        execl(UNSHARP_EXE, UNSHARP_EXE, in.constData(), "-", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(err[1]);
    const QByteArray said = ReadToEnd(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_TRUE(said.startsWith("unsharp: standard output is a terminal")) << said.toStdString();
    EXPECT_EQ(said.count('\n'), 1) << said.toStdString();

    QProcess piped;
    piped.start(QStringLiteral(UNSHARP_EXE), {"--time", Path("in.ppm"), "-"});
    ASSERT_TRUE(piped.waitForFinished(60000));
    EXPECT_EQ(piped.exitCode(), 0);
    EXPECT_TRUE(piped.readAllStandardOutput().startsWith("\x89PNG"));
    EXPECT_TRUE(QRegularExpression("^-?[0-9]+ ms\n$").match(QString::fromUtf8(piped.readAllStandardError())).hasMatch());
}

// The synopses of the manual page and of docs/command.md name every option
// that --help lists.
TEST_F(UnsharpCommand, TheSynopsesNameEveryOption)
{
    const QString help = Unsharp({"--help"}).out;
    QStringList options;
    for (const QRegularExpressionMatch& m : QRegularExpression("^  (?:-\\w, )?(--[a-z-]+)", QRegularExpression::MultilineOption)
                                                .globalMatch(help))
        if (m.captured(1) != "--help" && m.captured(1) != "--help-all" && m.captured(1) != "--version")
            options << (m.captured(1) == "--output-dir" ? QStringLiteral("-o") : m.captured(1));
    ASSERT_GE(options.size(), 12) << help.toStdString();
    QString page = QString::fromUtf8(ReadAll(QStringLiteral(MANUAL_PAGE)));
    page = page.mid(page.indexOf(".SH SYNOPSIS"));
    page = page.left(page.indexOf(".SH DESCRIPTION")).replace("\\-", "-");
    QString markdown = QString::fromUtf8(ReadAll(QStringLiteral(COMMAND_PAGE)));
    markdown = markdown.mid(markdown.indexOf("```"));
    markdown = markdown.left(markdown.indexOf("```", 3));
    for (const QString& option : options) {
        EXPECT_TRUE(page.contains(option)) << "the manual page's synopsis lacks " << option.toStdString();
        EXPECT_TRUE(markdown.contains(option)) << "docs/command.md's synopsis lacks " << option.toStdString();
    }
}

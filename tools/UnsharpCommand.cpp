#include "tools/UnsharpCommand.h"

#include "filters/FastBlur.h"
#include "filters/Sharpen.h"
#include "image/Cimage.h"
#include "platform/FileNames.h"
#include "platform/MessageCapture.h"
#include "platform/Numbers.h"
#include "platform/Picture.h"
#include "platform/PictureFile.h"
#include "platform/TickCount.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>

#include <malloc.h>
#include <pthread.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <limits>
#include <deque>
#include <map>
#include <functional>
#include <vector>
#include <memory>
#include <new>
#include <system_error>

namespace {

constexpr int kFileError = 1;
constexpr int kUsageError = 2;

// Names in a message go out as the bytes they came in as.
void Print(int fd, const QString& text)
{
    const QByteArray bytes = platform::EncodeFileName(text);
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t w = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{fd, POLLOUT, 0};
            if (poll(&ready, 1, -1) < 0 && errno != EINTR)
                return;
            continue;
        }
        if (w <= 0 && errno != EINTR)
            return;
        done += w > 0 ? w : 0;
    }
}

// One line each: a name's control characters are shown escaped.
int Fail(int status, const QString& message)
{
    Print(STDERR_FILENO, QStringLiteral("unsharp: ") + platform::Escaped(message) + QLatin1Char('\n'));
    return status;
}

bool ParseInt32(const QString& text, std::int32_t* value)
{
    const auto v = platform::ParseInteger(text, std::numeric_limits<std::int32_t>::min(),
                                          std::numeric_limits<std::int32_t>::max());
    if (v)
        *value = static_cast<std::int32_t>(*v);
    return v.has_value();
}

// The formats a sharpened picture is written in as it is: Qt's other
// writers (XBM, PBM, PGM, XPM, CUR) would turn it into one or two colours,
// grey or a palette. ICO holds at most 256 x 256 pixels (checked per picture).
const QList<QByteArray>& OutputFormats()
{
    static const QList<QByteArray> formats = [] {
        QList<QByteArray> usable;
        const QList<QByteArray> writers = QImageWriter::supportedImageFormats();
        for (const char* f : {"png", "jpeg", "bmp", "ppm", "tiff", "webp", "ico"})
            if (writers.contains(f))
                usable << f;
        return usable;
    }();
    return formats;
}

// The writer for a name's extension, or empty when there is none.
QByteArray WriterFormat(const QString& path)
{
    const QByteArray suffix = QFileInfo(path).suffix().toLower().toLatin1();
    const QByteArray format = suffix == "jpg" ? QByteArray("jpeg") : suffix == "tif" ? QByteArray("tiff") : suffix;
    return OutputFormats().contains(format) ? format : QByteArray();
}

// The largest side an ICO holds.
constexpr int kMostIconPixels = 256;

// The usual extension for a writer's name.
QString ExtensionFor(const QByteArray& format) { return format == "jpeg" ? QStringLiteral("jpg") : QString::fromLatin1(format); }

bool FormatHoldsAlpha(const QByteArray& format) { return format == "png" || format == "tiff" || format == "webp"; }

// The sharpened colours with the picture's own alpha bytes, unchanged.
QImage WithAlpha(const QImage& colours, const QImage& alpha)
{
    QImage out(colours.size(), QImage::Format_ARGB32);
    if (out.isNull())
        return out;
    for (int y = 0; y < out.height(); ++y) {
        const uchar* c = colours.constScanLine(y);
        const uchar* a = alpha.constScanLine(y);
        auto* o = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x)
            o[x] = qRgba(c[3 * x + 2], c[3 * x + 1], c[3 * x], a[x]);
    }
    return out;
}

// How a file is named in messages: "-" is a stream.
QString Shown(const QString& path, bool output)
{
    return path == QLatin1String("-") ? (output ? QStringLiteral("standard output") : QStringLiteral("standard input"))
                                       : path;
}

// What a name stands for, so that two spellings of one file compare
// equal: an existing file by its device and inode (links followed), a new
// one by its folder's canonical path and its own name.
QString FileIdentity(const QString& path)
{
    struct stat st {};
    if (stat(platform::EncodeFileName(path).constData(), &st) == 0)
        return QStringLiteral("file %1:%2").arg(quint64(st.st_dev)).arg(quint64(st.st_ino));
    const QFileInfo info(path);
    const QString folder = QFileInfo(info.path()).canonicalFilePath();
    return QStringLiteral("name ") + (folder.isEmpty() ? info.absolutePath() : folder) + QLatin1Char('/') + info.fileName();
}

// A batch whose results would collide: two of them under one name, or one
// over an INPUT of the run. The message names both, or is empty.
QString BatchClash(const std::vector<UnsharpJob>& jobs)
{
    std::map<QString, const UnsharpJob*> inputs, outputs;
    for (const UnsharpJob& job : jobs)
        inputs.emplace(FileIdentity(job.input), &job);
    for (const UnsharpJob& job : jobs) {
        const QString id = FileIdentity(job.output);
        if (const auto other = outputs.find(id); other != outputs.end())
            return QStringLiteral("%1: the results of %2 and %3 would both be written here; give a --suffix or "
                                  "separate runs").arg(job.output, other->second->input, job.input);
        outputs.emplace(id, &job);
        if (const auto input = inputs.find(id); input != inputs.end())
            return QStringLiteral("%1: the result of %2 would replace the INPUT %3; give another folder or a --suffix")
                .arg(job.output, job.input, input->second->input);
    }
    return QString();
}

}  // namespace
UnsharpArguments ParseUnsharpArguments(const QStringList& arguments)
{
    UnsharpArguments result;
    auto usage = [&result](const QString& message) {
        result.status = kUsageError;
        result.text = message;
        return result;
    };

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Sharpens a picture with an unsharp mask whose blur is a recursive Gaussian filter."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption radiusOption(QStringLiteral("radius"), QStringLiteral("Blur radius (sigma) in pixels, default 50."),
                                          QStringLiteral("R"), QStringLiteral("50"));
    const QCommandLineOption amountOption(QStringLiteral("amount"), QStringLiteral("Strength in percent, default 50."),
                                          QStringLiteral("A"), QStringLiteral("50"));
    const QCommandLineOption thresholdOption(QStringLiteral("threshold"),
                                             QStringLiteral("Smallest difference that is sharpened, default 0."),
                                             QStringLiteral("T"), QStringLiteral("0"));
    const QCommandLineOption blurOption(QStringLiteral("blur-only"), QStringLiteral("Only blur, do not sharpen."));
    const QCommandLineOption timeOption(QStringLiteral("time"), QStringLiteral("Print the elapsed milliseconds as \"N ms\"."));
    const QCommandLineOption threadsOption(QStringLiteral("threads"),
                                           QStringLiteral("Threads to use, default 0: every core."), QStringLiteral("N"),
                                           QStringLiteral("0"));
    const QCommandLineOption qualityOption(QStringLiteral("quality"),
                                           QStringLiteral("JPEG quality, 1 to 100, default 95."), QStringLiteral("Q"),
                                           QStringLiteral("95"));
    const QCommandLineOption formatOption(
        QStringLiteral("format"),
        QStringLiteral("Format to write (%1): for OUTPUT '-' (default png), or instead of each OUTPUT's "
                       "extension.").arg(QString::fromLatin1(OutputFormats().join(", "))),
        QStringLiteral("F"));
    const QCommandLineOption dirOption(QStringList{QStringLiteral("o"), QStringLiteral("output-dir")},
                                       QStringLiteral("Write each INPUT's result under its own name in DIR."),
                                       QStringLiteral("DIR"));
    const QCommandLineOption suffixOption(QStringLiteral("suffix"),
                                          QStringLiteral("Write each result as INPUT's name + S + extension (in DIR "
                                                         "with -o, else beside INPUT)."),
                                          QStringLiteral("S"));
    const QCommandLineOption stripOption(
        QStringLiteral("strip"), QStringLiteral("Do not copy INPUT's metadata (EXIF, XMP, IPTC, ICC profile) to OUTPUT."));
    const QCommandLineOption preciseOption(
        QStringLiteral("precise"),
        QStringLiteral("Keep the blur's histories in double precision: closer to a Gaussian at large radii on large "
                       "pictures, but not the defined filter's bytes."));
    parser.addOptions({radiusOption, amountOption, thresholdOption, blurOption, timeOption, threadsOption,
                       qualityOption, formatOption, dirOption, suffixOption, stripOption, preciseOption});
    parser.addPositionalArgument(QStringLiteral("INPUT"),
                                 QStringLiteral("Picture to read (BMP, JPEG, PNG, PPM, ...); '-' reads standard input."));
    parser.addPositionalArgument(
        QStringLiteral("OUTPUT"),
        QStringLiteral("Picture to write; its extension names the format; '-' writes standard output. "
                       "With -o or --suffix: no OUTPUT, one INPUT or more."),
        QStringLiteral("OUTPUT | INPUT..."));

    if (!parser.parse(arguments))
        return usage(parser.errorText());
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
        result.text = parser.helpText();
        return result;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        result.text = QStringLiteral("unsharp %1\n").arg(QStringLiteral(UNSHARP_VERSION));
        return result;
    }

    UnsharpOptions& o = result.options;
    if (const auto radius = platform::ParseFloat32(parser.value(radiusOption)))
        o.radius = *radius;
    else
        return usage(QStringLiteral("--radius: '%1' is not a finite number").arg(parser.value(radiusOption)));
    if (!ParseInt32(parser.value(amountOption), &o.amount))
        return usage(QStringLiteral("--amount: '%1' is not a 32-bit whole number").arg(parser.value(amountOption)));
    if (!ParseInt32(parser.value(thresholdOption), &o.threshold))
        return usage(QStringLiteral("--threshold: '%1' is not a 32-bit whole number").arg(parser.value(thresholdOption)));
    if (const auto threads = platform::ParseInteger(parser.value(threadsOption), 0, kMaxThreads))
        o.threads = std::int32_t(*threads);
    else
        return usage(QStringLiteral("--threads: '%1' is not a count from 0 to 1024").arg(parser.value(threadsOption)));
    if (const auto quality = platform::ParseInteger(parser.value(qualityOption), 1, 100))
        o.quality = std::int32_t(*quality);
    else
        return usage(QStringLiteral("--quality: '%1' is not a quality from 1 to 100").arg(parser.value(qualityOption)));
    o.blurOnly = parser.isSet(blurOption);
    o.time = parser.isSet(timeOption);
    o.strip = parser.isSet(stripOption);
    o.precise = parser.isSet(preciseOption);
    QByteArray format;
    if (parser.isSet(formatOption)) {
        const QString name = parser.value(formatOption).toLower();
        format = WriterFormat(QStringLiteral("x.") + name);
        if (format.isEmpty())
            return usage(QStringLiteral("--format: cannot write pictures of type '%1'").arg(parser.value(formatOption)));
    }
    const QStringList files = parser.positionalArguments();
    o.batch = parser.isSet(dirOption) || parser.isSet(suffixOption);
    for (qsizetype i = 0; i < files.size(); ++i)
        if (files[i].isEmpty())
            return usage(QStringLiteral("%1: the file name is empty")
                             .arg(o.batch || i == 0 ? QStringLiteral("INPUT") : QStringLiteral("OUTPUT")));
    if (!o.batch) {
        if (files.size() != 2)
            return usage(QStringLiteral("expected INPUT and OUTPUT, got %1 file argument(s); see --help").arg(files.size()));
        UnsharpJob job{files[0], files[1], format};
        if (job.format.isEmpty())
            job.format = job.output == QLatin1String("-") ? QByteArray("png") : WriterFormat(job.output);
        if (job.format.isEmpty())
            return usage(QStringLiteral("%1: cannot write pictures of type '.%2'").arg(job.output, QFileInfo(job.output).suffix()));
        o.jobs.push_back(job);
    } else {
        if (files.isEmpty())
            return usage(QStringLiteral("expected one INPUT or more after -o or --suffix; see --help"));
        const QString dir = parser.value(dirOption);
        const QString suffix = parser.value(suffixOption);
        if (parser.isSet(dirOption) && dir.isEmpty())
            return usage(QStringLiteral("-o: the folder name is empty"));
        if (parser.isSet(suffixOption) && suffix.contains(QLatin1Char('/')))
            return usage(QStringLiteral("--suffix: '%1' may not hold a '/'").arg(suffix));
        for (const QString& input : files) {
            if (input == QLatin1String("-"))
                return usage(QStringLiteral("INPUT '-' (standard input) takes a single OUTPUT, not -o or --suffix"));
            const QFileInfo in(input);
            UnsharpJob job{input, QString(), format.isEmpty() ? WriterFormat(input) : format};
            // Unreadable types fail as that file's error when it comes up.
            const QString extension = format.isEmpty() ? in.suffix() : ExtensionFor(format);
            const QString name = in.completeBaseName() + suffix + (extension.isEmpty() ? QString() : "." + extension);
            job.output = (parser.isSet(dirOption) ? dir : in.path()) + QLatin1Char('/') + name;
            o.jobs.push_back(job);
        }
        // Every name is known before any work: no result may replace
        // another, or any INPUT of the run.
        if (const QString clash = BatchClash(o.jobs); !clash.isEmpty())
            return usage(clash);
    }
    result.run = true;
    return result;
}

namespace {

// What became of a step: a failure's exit status and message (printed in
// the job's turn), and whether memory was the reason.
struct Outcome {
    int status = 0;
    QString message;
    bool noMemory = false;
    QStringList notices;  // printed before the message, success or not
};

// A picture read into the buffer, or why it was not.
struct Opened {
    Outcome outcome;
    QString notice;  // printed before the outcome, success or not
    std::unique_ptr<Cimage> image;
    QImage alpha;
};

Outcome Failure(const QString& message, bool noMemory = false) { return {kFileError, message, noMemory, {}}; }

// Reads one picture into a buffer of its own.
Opened OpenPicture(const UnsharpJob& job)
{
    Opened r;
    const QString input = Shown(job.input, false);
    const QString output = Shown(job.output, true);
    if (job.format.isEmpty()) {
        r.outcome = Failure(QStringLiteral("%1: cannot write pictures of type '.%2'").arg(output, QFileInfo(job.output).suffix()));
        return r;
    }
    try {
        // Transparency is kept where the output holds it, flattened elsewhere.
        const platform::Transparency transparency =
            FormatHoldsAlpha(job.format) ? platform::Transparency::Keep : platform::Transparency::Flatten;
        platform::LoadResult loaded = job.input == QLatin1String("-") ? platform::ReadPicture(STDIN_FILENO, transparency)
                                                                       : platform::LoadPicture(job.input, transparency);
        if (!loaded.picture) {
            r.outcome = Failure(loaded.Message(input), loaded.error == platform::LoadError::NoMemory);
            return r;
        }
        if (loaded.bitsPerChannel > 8)
            r.notice = QStringLiteral("%1: a %2-bit picture, sharpened in 8 bits").arg(input).arg(loaded.bitsPerChannel);
        r.image = std::make_unique<Cimage>();
        if (!r.image->LoadPictureFromStdPicture(loaded.picture)) {
            r.outcome = Failure(QStringLiteral("%1: not enough memory for a %2 x %3 picture")
                                    .arg(input)
                                    .arg(loaded.picture->Image().width())
                                    .arg(loaded.picture->Image().height()),
                                true);
            r.image.reset();
            return r;
        }
        r.alpha = std::move(loaded.alpha);
    } catch (const std::bad_alloc&) {
        r.image.reset();
        r.outcome = Failure(QStringLiteral("%1: not enough memory to open it").arg(input), true);
    }
    return r;
}

// Sharpens an opened picture and writes it; *ms gets the filter's time.
Outcome SharpenAndWrite(const UnsharpOptions& o, const UnsharpJob& job, Opened& opened, std::int32_t* ms)
{
    const QString input = Shown(job.input, false);
    const QString output = Shown(job.output, true);
    Cimage& image = *opened.image;
    if (o.blurOnly || o.precise) {
        // The filters themselves: the buffer's own sharpening is the defined one.
        const filters::History history = o.precise ? filters::History::Float64 : filters::History::Float32;
        const std::uint32_t start = platform::GetTickCount();
        const bool done =
            o.blurOnly ? filters::GaussianBlur(image.Pointer(), image.Width(), image.Height(), image.Stride(), o.radius,
                                               history)
                       : filters::UnsharpMask(image.Pointer(), image.Width(), image.Height(), image.Stride(), o.radius,
                                              o.amount, o.threshold, history);
        if (!done)
            return Failure(QStringLiteral("%1: not enough memory to %2 it").arg(input, o.blurOnly ? "blur" : "sharpen"), true);
        *ms = platform::TicksBetween(start, platform::GetTickCount());
    } else if (const auto elapsed = image.UnsharpMask(o.radius, o.amount, o.threshold)) {
        *ms = *elapsed;
    } else {
        return Failure(QStringLiteral("%1: not enough memory to sharpen it").arg(input), true);
    }

    if (job.format == "ico" && (image.Width() > kMostIconPixels || image.Height() > kMostIconPixels))
        return Failure(QStringLiteral("%1: cannot write (an ICO holds at most %2 x %2 pixels; the picture is %3 x %4)")
                           .arg(output).arg(kMostIconPixels).arg(image.Width()).arg(image.Height()));
    const QImage sharpened(image.Pointer(), image.Width(), image.Height(), image.Stride(), QImage::Format_BGR888);
    const QImage view = opened.alpha.isNull() ? sharpened : WithAlpha(sharpened, opened.alpha);
    if (view.isNull())
        return Failure(QStringLiteral("%1: not enough memory to write it").arg(output), true);
    opened.alpha = QImage();
    const int quality = job.format == "jpeg" ? o.quality : -1;
    // EXIF (its orientation too: the pixels keep their stored orientation),
    // XMP, IPTC and the colour profile go where the output format holds them.
    const bool carry = !o.strip && job.input != QLatin1String("-") && platform::FormatHoldsMetadata(job.format);
    const platform::Metadata metadata = carry ? platform::Metadata::From(job.input) : platform::Metadata();
    const platform::SaveResult saved = job.output == QLatin1String("-")
                                           ? platform::WritePicture(view, STDOUT_FILENO, job.format, quality)
                                           : platform::SavePicture(view, job.output, job.format, quality, &metadata);
    if (!saved.ok)
        return Failure(saved.Message(output), saved.error == platform::SaveError::NoMemory);
    Outcome done;
    for (const QString& notice : saved.notices)
        done.notices << QStringLiteral("%1: %2").arg(output, notice);
    return done;
}

Outcome Finish(const UnsharpOptions& o, const UnsharpJob& job, Opened& opened, std::int32_t* ms)
{
    if (opened.outcome.status != 0)
        return opened.outcome;
    try {
        return SharpenAndWrite(o, job, opened, ms);
    } catch (const std::bad_alloc&) {
        return Failure(QStringLiteral("%1: not enough memory to sharpen and write it").arg(Shown(job.input, false)), true);
    }
}

// One job from start to end: what to print for it.
struct Done {
    Outcome outcome;
    QString notice;
    std::int32_t ms = 0;
    bool small = false;  // a picture that fits one thread's share of work
};

// Below this many pixels a picture's reading and writing take far longer
// than its filtering, which runs on few threads: such pictures go side by side.
constexpr std::int64_t kSmallPicture = 1 << 20;

Done ProcessJob(const UnsharpOptions& o, const UnsharpJob& job)
{
    Done d;
    Opened opened = OpenPicture(job);
    d.notice = opened.notice;
    if (opened.image)
        d.small = std::int64_t(opened.image->Width()) * opened.image->Height() < kSmallPicture;
    d.outcome = Finish(o, job, opened, &d.ms);
    return d;
}

// A job on a thread of its own, whose stack is mapped here and unmapped as
// soon as the thread is joined: glibc keeps the stacks of finished threads
// it mapped itself cached, in the address space, which counts under a
// memory limit. Without a thread to be had, the job runs when its result
// is asked for.
class JobThread {
public:
    explicit JobThread(std::function<Done()> work) : work_(std::move(work))
    {
        const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
        void* map = mmap(nullptr, kStack + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                         -1, 0);
        if (map == MAP_FAILED)
            return;
        map_ = static_cast<char*>(map);
        mprotect(map_, page, PROT_NONE);  // a guard below the stack
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) == 0) {
            started_ = pthread_attr_setstack(&attributes, map_ + page, kStack) == 0 &&
                       pthread_create(&thread_, &attributes, &JobThread::Enter, this) == 0;
            pthread_attr_destroy(&attributes);
        }
        if (!started_)
            Unmap();
    }
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;
    ~JobThread()
    {
        Join();
        Unmap();
    }

    // Until the job is done, on its thread (or here).
    void Wait()
    {
        if (!started_ && !ran_)
            Run();
        Join();
        Unmap();
    }

    Done Get()
    {
        Wait();
        return std::move(result_);
    }

private:
    static constexpr std::size_t kStack = std::size_t(8) << 20;
    static void* Enter(void* self)
    {
        static_cast<JobThread*>(self)->Run();
        return nullptr;
    }
    void Run()
    {
        ran_ = true;
        try {
            result_ = work_();
        } catch (const std::bad_alloc&) {
            result_.outcome = {kFileError, QStringLiteral("not enough memory"), true, {}};
        }
    }
    void Join()
    {
        if (started_)
            pthread_join(thread_, nullptr);
        started_ = false;
    }
    void Unmap()
    {
        if (map_)
            munmap(map_, kStack + std::size_t(sysconf(_SC_PAGESIZE)));
        map_ = nullptr;
    }

    std::function<Done()> work_;
    Done result_;
    char* map_ = nullptr;
    pthread_t thread_{};
    bool started_ = false;
    bool ran_ = false;
};

int Run(const QStringList& arguments)
{
    const UnsharpArguments parsed = ParseUnsharpArguments(arguments);
    if (!parsed.run) {
        if (parsed.status != 0)
            return Fail(parsed.status, parsed.text);
        Print(STDOUT_FILENO, parsed.text);
        return 0;
    }
    const UnsharpOptions& o = parsed.options;
    filters::SetThreadCount(o.threads);
    // What the libraries say goes into the reasons below, not beside them.
    // Each library's messages come through its own hook: Qt's (which its
    // image plugins report through) into the reason of the step that met
    // them, or nowhere; libjpeg's and exiv2's as they are set up here.
    // Standard error itself stays the terminal's.
    platform::MessageCapture::QuietOutside();
    // A reader that goes away is a failed write, not a silent end.
    std::signal(SIGPIPE, SIG_IGN);
    // An interrupted run leaves no hidden file behind.
    platform::RemoveFilesInFlightOnSignals();

    // Jobs run on threads of their own, their results reported in order: two
    // at a time (one read while the other is filtered with every core and
    // written), or, while the pictures are small, one per core. A failure
    // names its file and the others go on. What failed for memory while
    // others were in flight is done again alone.
    const bool progress = o.batch && isatty(STDERR_FILENO);
    int status = 0;
    const std::size_t n = o.jobs.size();
    const std::size_t mostAtOnce = std::size_t(std::max(2, filters::ThreadCount()));
    std::size_t atOnce = 2;
    std::deque<std::unique_ptr<JobThread>> inFlight;
    std::size_t launched = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const UnsharpJob& job = o.jobs[i];
        Done done;
        // One thread asked for: one job after another, all on this one.
        if (n == 1 || o.threads == 1) {
            done = ProcessJob(o, job);
        } else {
            while (launched < n && inFlight.size() < atOnce) {
                const UnsharpJob& next = o.jobs[launched++];
                inFlight.push_back(std::make_unique<JobThread>([&o, &next] { return ProcessJob(o, next); }));
            }
            done = inFlight.front()->Get();
            inFlight.pop_front();
            if (done.outcome.noMemory) {
                for (auto& other : inFlight)
                    other->Wait();
                done = ProcessJob(o, job);
            }
            atOnce = done.small ? mostAtOnce : 2;
        }
        if (!done.notice.isEmpty())
            Fail(0, done.notice);
        for (const QString& notice : done.outcome.notices)
            Fail(0, notice);
        status = std::max(status, done.outcome.status);
        if (done.outcome.status != 0) {
            Fail(done.outcome.status, done.outcome.message);
            continue;
        }
        const std::int32_t ms = done.ms;
        if (progress)
            Print(STDERR_FILENO, QStringLiteral("[%1/%2] %3 %4 ms\n").arg(i + 1).arg(n).arg(platform::Escaped(QFileInfo(job.input).fileName())).arg(ms));
        if (o.time && job.output != QLatin1String("-"))
            Print(STDOUT_FILENO, o.batch ? QStringLiteral("%1 ms %2\n").arg(ms).arg(platform::Escaped(job.output)) : QStringLiteral("%1 ms\n").arg(ms));
    }
    return status;
}

}  // namespace

void AllocateForPictures()
{
    // Each large block is mapped on its own and unmapped when freed, and
    // every thread allocates from the one arena, so that what one picture
    // gives back is there for the next (under a memory limit too: another
    // thread's arena would keep its address space).
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_ARENA_MAX, 1);
}

int RunUnsharpCommand(const QStringList& arguments)
{
    try {
        return Run(arguments);
    } catch (const std::bad_alloc&) {
        return Fail(kFileError, QStringLiteral("not enough memory"));
    }
}

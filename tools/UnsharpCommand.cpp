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

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <new>

namespace {

constexpr int kFileError = 1;
constexpr int kUsageError = 2;

// Where our own messages go: the terminal's stderr, also while the
// libraries' is taken away (see LibraryChatter).
int errorOutput = STDERR_FILENO;

// Names in a message go out as the bytes they came in as.
void Print(int fd, const QString& text)
{
    const QByteArray bytes = platform::EncodeFileName(text);
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t w = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (w <= 0 && errno != EINTR)
            return;
        done += w > 0 ? w : 0;
    }
}

int Fail(int status, const QString& message)
{
    Print(errorOutput, QStringLiteral("unsharp: ") + message + QLatin1Char('\n'));
    return status;
}

// Some libraries print their errors themselves (libpng's "libpng error:
// ..."), beside the one line that tells the user what failed. While the
// command runs, what they write to stderr is kept in memory instead.
class LibraryChatter {
public:
    LibraryChatter()
    {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int memory = memfd_create("unsharp-library-messages", MFD_CLOEXEC);
        if (saved_ < 0 || memory < 0 || ::dup2(memory, STDERR_FILENO) < 0) {
            if (memory >= 0)
                ::close(memory);
            if (saved_ >= 0)
                ::close(saved_);
            saved_ = -1;
            return;
        }
        ::close(memory);
        errorOutput = saved_;
    }
    ~LibraryChatter()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        errorOutput = STDERR_FILENO;
    }
    LibraryChatter(const LibraryChatter&) = delete;
    LibraryChatter& operator=(const LibraryChatter&) = delete;

private:
    int saved_ = -1;
};

bool ParseInt32(const QString& text, std::int32_t* value)
{
    const auto v = platform::ParseInteger(text, std::numeric_limits<std::int32_t>::min(),
                                          std::numeric_limits<std::int32_t>::max());
    if (v)
        *value = static_cast<std::int32_t>(*v);
    return v.has_value();
}

QByteArray WriterFormat(const QString& path)
{
    const QByteArray suffix = QFileInfo(path).suffix().toLower().toLatin1();
    const QByteArray format = suffix == "jpg" ? QByteArray("jpeg") : suffix;
    return QImageWriter::supportedImageFormats().contains(format) && !format.isEmpty() ? format : QByteArray();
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
    parser.addOptions({radiusOption, amountOption, thresholdOption, blurOption, timeOption, threadsOption});
    parser.addPositionalArgument(QStringLiteral("INPUT"), QStringLiteral("Picture to read (BMP, JPEG, PNG, PPM, ...)."));
    parser.addPositionalArgument(QStringLiteral("OUTPUT"), QStringLiteral("Picture to write; its extension names the format."));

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
    o.blurOnly = parser.isSet(blurOption);
    o.time = parser.isSet(timeOption);
    const QStringList files = parser.positionalArguments();
    if (files.size() != 2)
        return usage(QStringLiteral("expected INPUT and OUTPUT, got %1 file argument(s); see --help").arg(files.size()));
    o.input = files[0];
    o.output = files[1];
    if (o.input.isEmpty())
        return usage(QStringLiteral("INPUT: the file name is empty"));
    if (o.output.isEmpty())
        return usage(QStringLiteral("OUTPUT: the file name is empty"));
    o.format = WriterFormat(o.output);
    if (o.format.isEmpty())
        return usage(QStringLiteral("%1: cannot write pictures of type '.%2'").arg(o.output, QFileInfo(o.output).suffix()));
    result.run = true;
    return result;
}

namespace {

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
    const QString& input = o.input;
    const QString& output = o.output;
    filters::SetThreadCount(o.threads);
    // What the libraries say goes into the reasons below, not beside them.
    const platform::MessageCapture quiet;
    const LibraryChatter chatter;

    platform::LoadResult loaded = platform::LoadPicture(input);
    if (!loaded.picture)
        return Fail(kFileError, loaded.Message(input));
    Cimage image;
    if (!image.LoadPictureFromStdPicture(loaded.picture))
        return Fail(kFileError, QStringLiteral("%1: not enough memory for a %2 x %3 picture")
                                    .arg(input).arg(loaded.picture->Image().width()).arg(loaded.picture->Image().height()));
    loaded.picture.reset();  // the buffer holds it now: its memory serves the filter

    std::int32_t ms = 0;
    if (o.blurOnly) {
        const std::uint32_t start = platform::GetTickCount();
        if (!filters::GaussianBlur(image.Pointer(), image.Width(), image.Height(), image.Stride(), o.radius))
            return Fail(kFileError, QStringLiteral("%1: not enough memory to blur it").arg(input));
        ms = platform::TicksBetween(start, platform::GetTickCount());
    } else if (const auto elapsed = image.UnsharpMask(o.radius, o.amount, o.threshold)) {
        ms = *elapsed;
    } else {
        return Fail(kFileError, QStringLiteral("%1: not enough memory to sharpen it").arg(input));
    }

    const QImage view(image.Pointer(), image.Width(), image.Height(), image.Stride(), QImage::Format_BGR888);
    const platform::SaveResult saved = platform::SavePicture(view, output, o.format, o.format == "jpeg" ? 95 : -1);
    if (!saved.ok)
        return Fail(kFileError, saved.Message(output));
    if (o.time)
        Print(STDOUT_FILENO, QStringLiteral("%1 ms\n").arg(ms));
    return 0;
}

}  // namespace

int RunUnsharpCommand(const QStringList& arguments)
{
    try {
        return Run(arguments);
    } catch (const std::bad_alloc&) {
        return Fail(kFileError, QStringLiteral("not enough memory"));
    }
}

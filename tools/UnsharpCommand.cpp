#include "tools/UnsharpCommand.h"

#include "filters/FastBlur.h"
#include "filters/Sharpen.h"
#include "image/Cimage.h"
#include "platform/Picture.h"
#include "platform/TickCount.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QSaveFile>
#include <QTextStream>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

constexpr int kFileError = 1;
constexpr int kUsageError = 2;

QTextStream& Err()
{
    static QTextStream err(stderr);
    return err;
}

int Fail(int status, const QString& message)
{
    Err() << "unsharp: " << message << Qt::endl;
    return status;
}

// The radius is read straight into a 32-bit float, as the window hands it over.
bool ParseRadius(const QString& text, float* value)
{
    const QByteArray bytes = text.trimmed().toLatin1();
    if (bytes.isEmpty())
        return false;
    char* end = nullptr;
    errno = 0;
    const float v = std::strtof(bytes.constData(), &end);
    if (*end != '\0' || errno == ERANGE || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

bool ParseInt32(const QString& text, std::int32_t* value)
{
    bool ok = false;
    const qlonglong v = text.trimmed().toLongLong(&ok, 10);
    if (!ok || v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return false;
    *value = static_cast<std::int32_t>(v);
    return true;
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
    if (parser.isSet(QStringLiteral("help"))) {
        result.text = parser.helpText();
        return result;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        result.text = QStringLiteral("unsharp %1\n").arg(QStringLiteral(UNSHARP_VERSION));
        return result;
    }

    UnsharpOptions& o = result.options;
    if (!ParseRadius(parser.value(radiusOption), &o.radius))
        return usage(QStringLiteral("--radius: '%1' is not a finite number").arg(parser.value(radiusOption)));
    if (!ParseInt32(parser.value(amountOption), &o.amount))
        return usage(QStringLiteral("--amount: '%1' is not a 32-bit whole number").arg(parser.value(amountOption)));
    if (!ParseInt32(parser.value(thresholdOption), &o.threshold))
        return usage(QStringLiteral("--threshold: '%1' is not a 32-bit whole number").arg(parser.value(thresholdOption)));
    if (!ParseInt32(parser.value(threadsOption), &o.threads) || o.threads < 0 || o.threads > 1024)
        return usage(QStringLiteral("--threads: '%1' is not a count from 0 to 1024").arg(parser.value(threadsOption)));
    o.blurOnly = parser.isSet(blurOption);
    o.time = parser.isSet(timeOption);
    const QStringList files = parser.positionalArguments();
    if (files.size() != 2)
        return usage(QStringLiteral("expected INPUT and OUTPUT, got %1 file argument(s); see --help").arg(files.size()));
    o.input = files[0];
    o.output = files[1];
    o.format = WriterFormat(o.output);
    if (o.format.isEmpty())
        return usage(QStringLiteral("%1: cannot write pictures of type '.%2'").arg(o.output, QFileInfo(o.output).suffix()));
    result.run = true;
    return result;
}

int RunUnsharpCommand(const QStringList& arguments)
{
    const UnsharpArguments parsed = ParseUnsharpArguments(arguments);
    if (!parsed.run) {
        if (parsed.status != 0)
            return Fail(parsed.status, parsed.text);
        QTextStream(stdout) << parsed.text;
        return 0;
    }
    const UnsharpOptions& o = parsed.options;
    const QString& input = o.input;
    const QString& output = o.output;
    filters::SetThreadCount(o.threads);

    const platform::LoadResult loaded = platform::LoadPicture(input);
    if (!loaded.picture)
        return Fail(kFileError, loaded.Message(input));
    Cimage image;
    if (!image.LoadPictureFromStdPicture(loaded.picture))
        return Fail(kFileError, QStringLiteral("%1: not enough memory for a %2 x %3 picture")
                                    .arg(input).arg(loaded.picture->Image().width()).arg(loaded.picture->Image().height()));

    std::int32_t ms = 0;
    if (o.blurOnly) {
        const std::uint32_t start = platform::GetTickCount();
        if (!filters::GaussianBlur(image.Pointer(), image.Width(), image.Height(), image.Stride(), o.radius))
            return Fail(kFileError, QStringLiteral("%1: not enough memory to blur it").arg(input));
        ms = platform::TicksBetween(start, platform::GetTickCount());
    } else {
        ms = image.UnsharpMask(o.radius, o.amount, o.threshold);
    }

    // Written beside the target and renamed into place: a failed run leaves
    // any existing file as it was.
    const QImage view(image.Pointer(), image.Width(), image.Height(), image.Stride(), QImage::Format_BGR888);
    QSaveFile file(output);
    if (!file.open(QIODevice::WriteOnly))
        return Fail(kFileError, QStringLiteral("%1: cannot write (%2)").arg(output, file.errorString()));
    QImageWriter writer(&file, o.format);
    if (o.format == "jpeg")
        writer.setQuality(95);
    if (!writer.write(view)) {
        file.cancelWriting();
        return Fail(kFileError, QStringLiteral("%1: cannot write (%2)").arg(output, writer.errorString()));
    }
    if (!file.commit())
        return Fail(kFileError, QStringLiteral("%1: cannot write (%2)").arg(output, file.errorString()));
    if (o.time)
        QTextStream(stdout) << ms << " ms" << Qt::endl;
    return 0;
}

/*
 * Turns a command line into settings and a list of jobs, or into a text and a status when nothing
 * is to be run. Option values are read first, then the writer named by --format, then the file
 * arguments, so a bad value is reported before a bad file name. One table of options, indexed by
 * an enum, serves both the parser and the code that reads values back. Helpers report failure as a
 * message, with an empty string meaning success. In a batch, every output name is worked out and
 * compared with the others and with the inputs before the caller gets the jobs.
 */
#include "command/Arguments.h"

#include "command/Terminal.h"
#include "files/FileNames.h"
#include "files/Formats.h"
#include "filters/RecursiveGaussian.h"
#include "platform/Numbers.h"

#include <QCommandLineParser>
#include <QFileInfo>

#include <sys/stat.h>

#include <limits>
#include <map>
#include <type_traits>

// The formats a sharpened picture is written in as it is: Qt's other
// writers (XBM, PBM, PGM, XPM, CUR) would turn it into one or two colours,
// grey or a palette. ICO holds at most 256 x 256 pixels (checked per picture).
const QList<QByteArray>& OutputFormats()
{
    // Built on the first call and kept for the life of the program, so the reference handed out
    // stays valid.
    static const QList<QByteArray> formats = [] {
        QList<QByteArray> names;
        for (const files::Format* f : files::WritableFormats())
            names << f->name;
        return names;
    }();
    return formats;
}

namespace {

// The writer for a name's extension, or empty when there is none.
QByteArray WriterFormat(const QString& path)
{
    // QFileInfo's suffix is what follows the last dot, so "a.tar.png" is looked up as "png". A
    // format that is known but missing from the writable ones gives an empty result, just as an
    // unknown extension does.
    const files::Format* f = files::FormatOfExtension(QFileInfo(path).suffix());
    return f && files::WritableFormats().contains(f) ? QByteArray(f->name) : QByteArray();
}

// The usual extension for a writer's name.
QString ExtensionFor(const QByteArray& format)
{
    const files::Format* f = files::FormatNamed(format);
    // A name with no format behind it is used as the extension itself.
    return QString::fromLatin1(f ? f->extensions.first() : format.constData());
}

// What a name stands for, so that two spellings of one file compare
// equal: an existing file by its device and inode (links followed), a new
// one by its folder's canonical path and its own name.
QString FileIdentity(const QString& path)
{
    // stat follows links, so a link and its target get the same identity. When it fails, as for a
    // result not yet written, the name is used instead. The "file " and "name " prefixes keep the
    // two kinds of identity from matching each other.
    struct stat st {};
    if (stat(files::EncodeFileName(path).constData(), &st) == 0)
        return QStringLiteral("file %1:%2").arg(quint64(st.st_dev)).arg(quint64(st.st_ino));
    const QFileInfo info(path);
    // canonicalFilePath is empty for a folder that does not exist, such as an output folder still
    // to be made; the absolute path then stands in, with links unresolved.
    const QString folder = QFileInfo(info.path()).canonicalFilePath();
    return QStringLiteral("name ") + (folder.isEmpty() ? info.absolutePath() : folder) + QLatin1Char('/') + info.fileName();
}

// A batch whose results would collide: two of them under one name, or one
// over an INPUT of the run. The message names both, or is empty.
QString BatchClash(const std::vector<UnsharpJob>& jobs)
{
    // Both maps hold pointers into jobs, which must not change while they are in use. The inputs
    // are all gathered before any output is checked, because a result may collide with an INPUT
    // that comes later in the run. An INPUT given twice keeps its first entry.
    std::map<QString, const UnsharpJob*> inputs, outputs;
    for (const UnsharpJob& job : jobs)
        inputs.emplace(FileIdentity(job.input), &job);
    for (const UnsharpJob& job : jobs) {
        const QString id = FileIdentity(job.output);
        // Reached when, for example, a/x.png and b/x.png are both written with -o out: each
        // becomes out/x.png, and the second job finds the first one's entry.
        if (const auto other = outputs.find(id); other != outputs.end())
            return QStringLiteral("%1: the results of %2 and %3 would both be written here; give a --suffix or "
                                  "separate runs").arg(job.output, other->second->input, job.input);
        outputs.emplace(id, &job);
        // This also catches a job whose result is its own INPUT, as with x.png and "-o .".
        if (const auto input = inputs.find(id); input != inputs.end())
            return QStringLiteral("%1: the result of %2 would replace the INPUT %3; give another folder or a --suffix")
                .arg(job.output, job.input, input->second->input);
    }
    return QString();
}

// The options, one row each, in the order --help lists them.
enum Option {
    // The values index the vector OptionTable returns, so kOptions must stay last: it is the
    // number of options and sizes that vector.
    kRadius, kAmount, kThreshold, kBlurOnly, kTime, kThreads, kQuality, kSubsampling, kFormat, kDir, kSuffix, kStrip,
    kPrecise, kAutoOrient, kOptions
};

std::vector<QCommandLineOption> OptionTable()
{
    // An option with an empty value name is a plain flag to QCommandLineOption and takes no value.
    // The fallback is what the parser returns when the option is not given.
    struct Row {
        Option option;
        QStringList names;
        QString help, value, fallback;
    };
    // Each row names its option; the compiler holds the rows to the enum.
    const Row rows[] = {
        {kRadius, {"radius"}, "Blur radius (sigma) in pixels, default 50; at most 10000 with --precise and for 16-bit pictures.", "R", "50"},
        {kAmount, {"amount"}, "Strength in percent, default 50.", "A", "50"},
        {kThreshold, {"threshold"}, "Smallest difference that is sharpened, default 0.", "T", "0"},
        {kBlurOnly, {"blur-only"}, "Only blur, do not sharpen.", {}, {}},
        {kTime, {"time"}, "Print the elapsed milliseconds as \"N ms\".", {}, {}},
        {kThreads, {"threads"}, "Threads to use, default 0: every core.", "N", "0"},
        {kQuality, {"quality"}, "JPEG quality, 1 to 100, default 95.", "Q", "95"},
        {kSubsampling, {"subsampling"},
         "JPEG chroma subsampling: 444 (full colour), 422 or 420; default 444 from quality 90 on, else 420.", "S", {}},
        {kFormat, {"format"},
         QStringLiteral("Format to write (%1): for OUTPUT '-' (default png), or instead of each OUTPUT's extension.")
             .arg(QString::fromLatin1(OutputFormats().join(", "))),
         "F", {}},
        {kDir, {"o", "output-dir"}, "Write each INPUT's result under its own name in DIR (made if missing).", "DIR", {}},
        {kSuffix, {"suffix"}, "Write each result as INPUT's name + S + extension (in DIR with -o, else beside INPUT).", "S", {}},
        {kStrip, {"strip"}, "Do not copy INPUT's metadata (EXIF, XMP, IPTC, ICC profile) to OUTPUT.", {}, {}},
        {kPrecise, {"precise"},
         "Keep the blur's histories in double precision: closer to a Gaussian at large radii on large pictures, but "
         "not the defined filter's bytes (docs/filter.md).",
         {}, {}},
        {kAutoOrient, {"auto-orient"},
         "Turn the picture upright as its EXIF orientation says before sharpening; the orientation written is 1.", {},
         {}},
    };
    // This compares the number of rows with the enum, not which option each row names, so every
    // row must name a different one.
    static_assert(std::extent_v<decltype(rows)> == kOptions, "one row for each option");
    // QCommandLineOption has no default constructor, so the slots start with a placeholder that
    // the loop below overwrites. Each row goes to the slot of its enum value, which makes the
    // enum's order, not the rows', the order of the help.
    std::vector<QCommandLineOption> options(kOptions, QCommandLineOption(QStringLiteral("unset")));
    for (const Row& r : rows)
        options[std::size_t(r.option)] = QCommandLineOption(r.names, r.help, r.value, r.fallback);
    return options;
}

}  // namespace

QString WiderThanPrecise(float radius)
{
    return QStringLiteral("--radius: %1 is above %2, the widest the precise blur takes")
        .arg(double(radius))
        .arg(double(filters::kWidestPreciseRadius));
}

namespace {

// The settings from the options; an error's text, or empty.
QString ReadSettings(const QCommandLineParser& parser, const std::vector<QCommandLineOption>& options, UnsharpOptions& o)
{
    // An option left out yields its fallback from the table, so the defaults pass through the same
    // parsing and checks as typed values.
    if (const auto radius = platform::ParseFloat32(parser.value(options[kRadius])))
        o.radius = *radius;
    else
        return QStringLiteral("--radius: '%1' is not a finite number").arg(parser.value(options[kRadius]));
    // The whole numbers: where each goes, its range, and what it must be.
    const std::int64_t least = std::numeric_limits<std::int32_t>::min(), most = std::numeric_limits<std::int32_t>::max();
    // Each row points at the field of o it fills. The bounds are 64-bit so that a number is
    // checked against its range before it is narrowed to 32 bits. The range is also spelt out in
    // the message text, so the two must be changed together: "--quality 0" fails the bound 1 and
    // reports "'0' is not a quality from 1 to 100".
    const struct {
        Option option;
        std::int32_t* to;
        std::int64_t from, upTo;
        const char* must;
    } numbers[] = {
        {kAmount, &o.amount, least, most, "a 32-bit whole number"},
        {kThreshold, &o.threshold, least, most, "a 32-bit whole number"},
        {kThreads, &o.threads, 0, kMaxThreads, "a count from 0 to 1024"},
        {kQuality, &o.quality, 1, 100, "a quality from 1 to 100"},
    };
    for (const auto& n : numbers) {
        const QString text = parser.value(options[n.option]);
        const auto value = platform::ParseInteger(text, n.from, n.upTo);
        if (!value)
            return QStringLiteral("--%1: '%2' is not %3").arg(options[n.option].names().first(), text,
                                                                  QLatin1String(n.must));
        *n.to = std::int32_t(*value);
    }
    o.blurOnly = parser.isSet(options[kBlurOnly]);
    o.time = parser.isSet(options[kTime]);
    o.strip = parser.isSet(options[kStrip]);
    o.autoOrient = parser.isSet(options[kAutoOrient]);
    o.precise = parser.isSet(options[kPrecise]);
    // Without the option o.sampling is left as it was, since the default depends on the quality.
    if (parser.isSet(options[kSubsampling])) {
        const QString text = parser.value(options[kSubsampling]);
        const std::map<QString, files::ChromaSampling> kinds{{QStringLiteral("444"), files::ChromaSampling::Full444},
                                                             {QStringLiteral("422"), files::ChromaSampling::Half422},
                                                             {QStringLiteral("420"), files::ChromaSampling::Quarter420}};
        const auto kind = kinds.find(text);
        if (kind == kinds.end())
            return QStringLiteral("--subsampling: '%1' is none of 444, 422, 420").arg(text);
        o.sampling = kind->second;
    }
    // Needs both the radius and the precise flag, so it comes after they are read. A radius equal
    // to the limit passes. The limit for 16-bit pictures, which the help mentions, depends on the
    // picture and cannot be judged here.
    if (o.precise && o.radius > filters::kWidestPreciseRadius)
        return WiderThanPrecise(o.radius);
    return QString();
}

// The jobs the file arguments ask for, every name worked out; an error's
// text, or empty.
QString MakeJobs(const QCommandLineParser& parser, const std::vector<QCommandLineOption>& options,
                 const QByteArray& format, UnsharpOptions& o)
{
    const QStringList files = parser.positionalArguments();
    // Either option switches to batch mode, where every file argument is an INPUT; otherwise there
    // must be exactly two, INPUT and OUTPUT.
    o.batch = parser.isSet(options[kDir]) || parser.isSet(options[kSuffix]);
    for (qsizetype i = 0; i < files.size(); ++i)
        if (files[i].isEmpty())
            return QStringLiteral("%1: the file name is empty")
                .arg(o.batch || i == 0 ? QStringLiteral("INPUT") : QStringLiteral("OUTPUT"));
    if (!o.batch) {
        if (files.size() != 2)
            return QStringLiteral("expected INPUT and OUTPUT, got %1 file argument(s); see --help").arg(files.size());
        UnsharpJob job{files[0], files[1], format};
        // --format comes first, then png for standard output, which has no extension to go by,
        // then OUTPUT's extension.
        if (job.format.isEmpty())
            job.format = job.output == QLatin1String("-") ? QByteArray("png") : WriterFormat(job.output);
        if (job.format.isEmpty())
            return QStringLiteral("%1: cannot write pictures of type '.%2'").arg(job.output, QFileInfo(job.output).suffix());
        o.jobs.push_back(job);
        return QString();
    }
    if (files.isEmpty())
        return QStringLiteral("expected one INPUT or more after -o or --suffix; see --help");
    QString dir = parser.value(options[kDir]);
    const QString suffix = parser.value(options[kSuffix]);
    // isSet tells "-o ''", an error, from no -o at all, where dir is empty too and results go
    // beside their inputs.
    if (parser.isSet(options[kDir]) && dir.isEmpty())
        return QStringLiteral("-o: the folder name is empty");
    // "out/" names the folder "out": no "//" in the names made in it.
    while (dir.size() > 1 && dir.endsWith(QLatin1Char('/')))
        dir.chop(1);
    o.outputDir = dir;
    // A slash would move the result into another folder than the one chosen.
    if (parser.isSet(options[kSuffix]) && suffix.contains(QLatin1Char('/')))
        return QStringLiteral("--suffix: '%1' may not hold a '/'").arg(suffix);
    for (const QString& input : files) {
        if (input == QLatin1String("-"))
            return QStringLiteral("INPUT '-' (standard input) takes a single OUTPUT, not -o or --suffix");
        const QFileInfo in(input);
        UnsharpJob job{input, QString(), format.isEmpty() ? WriterFormat(input) : format};
        // Unreadable types fail as that file's error when it comes up.
        const QString extension = format.isEmpty() ? in.suffix() : ExtensionFor(format);
        // completeBaseName keeps all but the last extension: "trip.v2.png" with "--suffix -s"
        // becomes "trip.v2-s.png". An INPUT without an extension gets no trailing dot.
        const QString name = in.completeBaseName() + suffix + (extension.isEmpty() ? QString() : "." + extension);
        // path() is "." for a bare file name, so the result is "./name". With -o the INPUT's own
        // folder is dropped, which is how inputs from different folders can come to share a name.
        job.output = (parser.isSet(options[kDir]) ? dir : in.path()) + QLatin1Char('/') + name;
        o.jobs.push_back(job);
    }
    // Every name is known before any work: no result may replace another,
    // or any INPUT of the run.
    return BatchClash(o.jobs);
}

}  // namespace

// Ends in one of three ways: a usage error with its message, a text for help or version, or
// options ready to use. The run flag is set in the last case alone, so the caller must look at it
// before using the jobs; after an error the options may be half filled.
UnsharpArguments ParseUnsharpArguments(const QStringList& arguments)
{
    UnsharpArguments result;
    auto usage = [&result](const QString& message) {
        result.status = command::kUsageError;
        result.text = message;
        return result;
    };
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Sharpens a picture with an unsharp mask whose blur is a recursive Gaussian filter."));
    parser.addHelpOption();
    parser.addVersionOption();
    const std::vector<QCommandLineOption> options = OptionTable();
    parser.addOptions(QList<QCommandLineOption>(options.begin(), options.end()));
    parser.addPositionalArgument(QStringLiteral("INPUT"),
                                 QStringLiteral("Picture to read (BMP, JPEG, PNG, PPM, ...); '-' reads standard input."));
    parser.addPositionalArgument(
        QStringLiteral("OUTPUT"),
        QStringLiteral("Picture to write; its extension names the format; '-' writes standard output. "
                       "With -o or --suffix: no OUTPUT, one INPUT or more."),
        QStringLiteral("OUTPUT | INPUT..."));

    // parse, unlike QCommandLineParser's process, neither prints nor exits, so errors, help and
    // version all go back to the caller as text.
    if (!parser.parse(arguments))
        return usage(parser.errorText());
    // Asked before any value is checked, so --help works even beside a bad --radius or with no
    // files.
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
        result.text = parser.helpText();
        return result;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        result.text = QStringLiteral("unsharp %1\n").arg(QStringLiteral(UNSHARP_VERSION));
        return result;
    }
    UnsharpOptions& o = result.options;
    if (const QString error = ReadSettings(parser, options, o); !error.isEmpty())
        return usage(error);
    QByteArray format;
    if (parser.isSet(options[kFormat])) {
        // The made-up name "x." plus the value lets --format share the extension lookup: "PNG"
        // becomes "x.png", so the option takes the same spellings as OUTPUT's extension, in either
        // case.
        format = WriterFormat(QStringLiteral("x.") + parser.value(options[kFormat]).toLower());
        if (format.isEmpty())
            return usage(QStringLiteral("--format: cannot write pictures of type '%1'").arg(parser.value(options[kFormat])));
    }
    if (const QString error = MakeJobs(parser, options, format, o); !error.isEmpty())
        return usage(error);
    result.run = true;
    return result;
}

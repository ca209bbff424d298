#include "command/Job.h"

#include "codecs/Convert.h"
#include "command/Terminal.h"
#include "files/Formats.h"
#include "files/Metadata.h"
#include "files/Reader.h"
#include "files/Writer.h"
#include "filters/FastBlur.h"

#include <QFileInfo>
#include <QImage>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace command {

namespace {

// The output format's row; every job's format is one of the table's.
const files::Format& FormatOf(const UnsharpJob& job) { return *files::FormatNamed(job.format); }

// A picture read at 8 bits (blue-green-red rows, its alpha apart), or at
// its own depth, or why it was not.
struct Opened {
    Outcome outcome;
    QString notice;  // printed before the outcome, success or not
    QImage image;    // Format_BGR888
    // Goes with `image` only, whose three-channel pixels have no room for it; null when there is
    // nothing to put back.
    QImage alpha;
    // When this is set, `image` stays null. After a successful opening one of the two is there,
    // and Finish relies on that when it dereferences them.
    std::optional<files::DeepPicture> deep;
};

Outcome FileError(const QString& message, bool noMemory = false) { return {kFileError, message, noMemory, {}}; }

// Said of a file of several pages, of which one picture is read.
QString PagesLeftOut(const QString& input, int pages)
{
    if (pages <= 1)
        return QString();
    return pages == 2 ? QStringLiteral("%1: only the first page is read; page 2 is left out").arg(input)
                      : QStringLiteral("%1: only the first page is read; pages 2 to %2 are left out").arg(input).arg(pages);
}

// Reads one picture into a buffer of its own, turned upright if asked.
Opened OpenPicture(const UnsharpJob& job, const UnsharpOptions& o)
{
    Opened r;
    const QString input = Shown(job.input, false);
    const QString output = Shown(job.output, true);
    if (job.format.isEmpty()) {
        r.outcome = FileError(QStringLiteral("%1: cannot write pictures of type '.%2'").arg(output, QFileInfo(job.output).suffix()));
        return r;
    }
    try {
        // A stream at depth is read whole first, then decoded as a file is.
        const bool stream = job.input == QLatin1String("-");
        QByteArray streamed;
        if (stream && FormatOf(job).depth) {
            if (const files::Failure failed = files::ReadStreamBytes(STDIN_FILENO, streamed)) {
                r.outcome = FileError(failed.Message(input), failed.kind == files::Failure::Kind::NoMemory);
                return r;
            }
        }
        if (FormatOf(job).depth) {
            files::DeepLoaded deep = stream ? files::ReadDeepBytes(streamed) : files::ReadDeepFile(job.input);
            if (deep.deep && deep.failure) {
                r.outcome = FileError(deep.failure.Message(input), deep.failure.kind == files::Failure::Kind::NoMemory);
                return r;
            }
            if (deep.deep) {
                if (o.autoOrient)
                    files::Orient(deep.picture, stream ? files::ReadOrientation(streamed)
                                                       : files::ReadOrientation(job.input));
                r.notice = PagesLeftOut(input, deep.picture.pages);
                r.deep = std::move(deep.picture);
                return r;
            }
        }
        // Transparency is kept where the output holds it, flattened elsewhere.
        const files::Transparency transparency =
            FormatOf(job).alpha ? files::Transparency::Keep : files::Transparency::Flatten;
        const files::Orientation orientation =
            o.autoOrient ? files::Orientation::Upright : files::Orientation::AsStored;
        files::Loaded loaded = !stream ? files::ReadFile(job.input, transparency, nullptr, orientation)
                               : FormatOf(job).depth
                                   ? files::ReadBytes(std::move(streamed), transparency, nullptr, orientation)
                                   : files::ReadStream(STDIN_FILENO, transparency, nullptr, orientation);
        if (loaded.failure) {
            r.outcome = FileError(loaded.failure.Message(input), loaded.failure.kind == files::Failure::Kind::NoMemory);
            return r;
        }
        r.image = files::ConvertImage(loaded.image, QImage::Format_BGR888);
        if (r.image.isNull()) {
            r.outcome = FileError(QStringLiteral("%1: not enough memory for a %2 x %3 picture")
                                    .arg(input)
                                    .arg(loaded.image.width())
                                    .arg(loaded.image.height()),
                                true);
            return r;
        }
        r.alpha = std::move(loaded.alpha);
        r.notice = PagesLeftOut(input, loaded.pages);
    } catch (const std::bad_alloc&) {
        r.image = QImage();
        r.outcome = FileError(QStringLiteral("%1: not enough memory to open it").arg(input), true);
    }
    return r;
}

// Writes OUTPUT through `save` with INPUT's metadata where the format holds
// it; each block left out becomes a notice.
using Saver = std::function<files::Failure(const files::Metadata& metadata, QStringList* notices)>;
Outcome Write(const UnsharpOptions& o, const UnsharpJob& job, const Saver& save)
{
    const QString output = Shown(job.output, true);
    const bool carry = !o.strip && job.input != QLatin1String("-") && FormatOf(job).metadata;
    files::Metadata metadata = carry ? files::Metadata::From(job.input) : files::Metadata();
    if (o.autoOrient)
        metadata.SetUpright();
    QStringList notices;
    if (const files::Failure saved = save(metadata, &notices))
        return FileError(saved.Message(output), saved.kind == files::Failure::Kind::NoMemory);
    Outcome done;
    for (const QString& notice : notices)
        done.notices << QStringLiteral("%1: %2").arg(output, notice);
    return done;
}

// One picture as the filter takes it: interleaved samples of 8 or 16 bits,
// one grey or three colours a pixel, or four whose last (alpha) is kept.
struct Samples {
    void* data;
    bool sixteen;
    int channels;
    std::int64_t stride;  // bytes
    std::int32_t width, height;
};

// The one call to the filter, for every depth and option: 8 bits get the
// defined filter's bytes (or double histories with --precise), 16 bits the
// precise mode always. *ms gets its time; false without memory.
bool Filter(const UnsharpOptions& o, const Samples& s, std::int32_t* ms)
{
    filters::FilterOptions options;
    options.history = o.precise ? filters::History::Float64 : filters::History::Float32;
    options.channels = s.channels;
    const auto start = std::chrono::steady_clock::now();
    bool done;
    if (s.sixteen) {
        auto* p = static_cast<std::uint16_t*>(s.data);
        done = o.blurOnly ? filters::FastGaussianBlurInto(p, s.stride, p, s.stride, s.width, s.height, o.radius, options)
                          : filters::FastUnsharpMaskInto(p, s.stride, p, s.stride, s.width, s.height, o.radius, o.amount,
                                                         o.threshold, options);
    } else {
        auto* p = static_cast<std::uint8_t*>(s.data);
        done = o.blurOnly ? filters::FastGaussianBlur(p, s.width, s.height, s.stride, o.radius, options)
                          : filters::FastUnsharpMask(p, s.width, s.height, s.stride, o.radius, o.amount, o.threshold,
                                                     options);
    }
    *ms = std::int32_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                           .count());
    return done;
}

// A deep picture's colour channels through the filter: grey with alpha as
// grey alone, the alpha set aside; 8-bit samples as bytes.
bool FilterDeep(const UnsharpOptions& o, files::DeepPicture& p, std::int32_t* ms)
{
    const bool split = p.channels == 2;
    const int channels = split ? 1 : p.channels;
    const std::int64_t pixels = std::int64_t(p.width) * p.height;
    const std::int64_t count = pixels * channels;
    std::vector<std::uint16_t> grey;
    if (split) {
        grey.resize(std::size_t(pixels));
        for (std::int64_t i = 0; i < pixels; ++i)
            grey[std::size_t(i)] = p.samples[std::size_t(2 * i)];
    }
    std::uint16_t* samples = split ? grey.data() : p.samples.data();
    std::vector<std::uint8_t> bytes;
    if (p.bits == 8) {
        bytes.resize(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i)
            bytes[std::size_t(i)] = std::uint8_t(samples[i]);
    }
    const bool sixteen = p.bits == 16;
    const Samples view{sixteen ? static_cast<void*>(samples) : static_cast<void*>(bytes.data()), sixteen, channels,
                       std::int64_t(p.width) * channels * (sixteen ? 2 : 1), p.width, p.height};
    if (!Filter(o, view, ms))
        return false;
    if (!sixteen)
        for (std::int64_t i = 0; i < count; ++i)
            samples[i] = bytes[std::size_t(i)];
    if (split)
        for (std::int64_t i = 0; i < pixels; ++i)
            p.samples[std::size_t(2 * i)] = grey[std::size_t(i)];
    return true;
}

Outcome SharpenAndWriteDeep(const UnsharpOptions& o, const UnsharpJob& job, files::DeepPicture& picture,
                            std::int32_t* ms)
{
    const QString input = Shown(job.input, false);
    const QString output = Shown(job.output, true);
    if (!FormatOf(job).alpha)
        files::FlattenAlpha(picture);
    if (FormatOf(job).greyOnly && !picture.Grey())
        return FileError(QStringLiteral("%1: cannot write (a %2 holds grey pictures only; %3 has colour)")
                           .arg(output, QLatin1String(FormatOf(job).label), input));
    if (picture.bits == 16 && o.radius > filters::kWidestPreciseRadius)
        return FileError(QStringLiteral("%1: %2, which 16-bit pictures always get").arg(input, WiderThanPrecise(o.radius)));
    if (!FilterDeep(o, picture, ms))
        return FileError(QStringLiteral("%1: not enough memory to %2 it").arg(input, o.blurOnly ? "blur" : "sharpen"), true);
    return Write(o, job, [&](const files::Metadata& metadata, QStringList* notices) {
        return job.output == QLatin1String("-")
                   ? files::WriteDeepPicture(picture, STDOUT_FILENO, job.format)
                   : files::SaveDeepPicture(picture, job.output, job.format, &metadata, notices);
    });
}

// Sharpens an opened picture and writes it; *ms gets the filter's time.
Outcome SharpenAndWrite(const UnsharpOptions& o, const UnsharpJob& job, Opened& opened, std::int32_t* ms)
{
    const QString input = Shown(job.input, false);
    const QString output = Shown(job.output, true);
    QImage& image = opened.image;
    const Samples view{image.bits(), false, 3, image.bytesPerLine(), image.width(), image.height()};
    if (!Filter(o, view, ms))
        return FileError(QStringLiteral("%1: not enough memory to %2 it").arg(input, o.blurOnly ? "blur" : "sharpen"), true);

    if (const int most = FormatOf(job).mostSide; most > 0 && (image.width() > most || image.height() > most))
        return FileError(QStringLiteral("%1: cannot write (an %2 holds at most %3 x %3 pixels; the picture is %4 x %5)")
                           .arg(output, QLatin1String(FormatOf(job).label)).arg(most).arg(image.width()).arg(image.height()));
    const QImage written = opened.alpha.isNull() ? image : files::WithAlpha(image, opened.alpha);
    if (written.isNull())
        return FileError(QStringLiteral("%1: not enough memory to write it").arg(output), true);
    opened.alpha = QImage();
    files::EncodeSettings settings;
    settings.quality = FormatOf(job).quality ? o.quality : -1;
    settings.sampling = o.sampling;
    // EXIF (its orientation too: the pixels keep their stored orientation,
    // unless turned upright, when it says 1), XMP, IPTC and the colour
    // profile go where the output format holds them.
    return Write(o, job, [&](const files::Metadata& metadata, QStringList* notices) {
        return job.output == QLatin1String("-")
                   ? files::WritePicture(written, STDOUT_FILENO, job.format, settings)
                   : files::SavePicture(written, job.output, job.format, settings, &metadata, notices);
    });
}

Outcome Finish(const UnsharpOptions& o, const UnsharpJob& job, Opened& opened, std::int32_t* ms)
{
    if (opened.outcome.status != 0)
        return opened.outcome;
    try {
        if (opened.deep)
            return SharpenAndWriteDeep(o, job, *opened.deep, ms);
        return SharpenAndWrite(o, job, opened, ms);
    } catch (const std::bad_alloc&) {
        return FileError(QStringLiteral("%1: not enough memory to sharpen and write it").arg(Shown(job.input, false)), true);
    }
}

// Below this many pixels a picture's reading and writing take far longer
// than its filtering, which runs on few threads: such pictures go side by side.
constexpr std::int64_t kSmallPicture = 1 << 20;

}  // namespace

Done ProcessJob(const UnsharpOptions& o, const UnsharpJob& job)
{
    Done d;
    Opened opened = OpenPicture(job, o);
    d.notice = opened.notice;
    if (!opened.image.isNull())
        d.pixels = std::int64_t(opened.image.width()) * opened.image.height();
    if (opened.deep)
        d.pixels = std::int64_t(opened.deep->width) * opened.deep->height;
    d.small = d.pixels > 0 && d.pixels < kSmallPicture;
    d.outcome = Finish(o, job, opened, &d.ms);
    return d;
}

}  // namespace command

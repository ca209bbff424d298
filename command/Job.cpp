#include "command/Job.h"

#include "command/Terminal.h"
#include "files/Convert.h"
#include "files/Formats.h"
#include "filters/FastBlur.h"
#include "image/Cimage.h"
#include "platform/Picture.h"
#include "files/Metadata.h"
#include "files/Reader.h"
#include "files/Writer.h"
#include "platform/TickCount.h"

#include <QFileInfo>
#include <QImage>

#include <unistd.h>

#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace command {

namespace {

// The output format's row; every job's format is one of the table's.
const files::Format& FormatOf(const UnsharpJob& job) { return *files::FormatNamed(job.format); }

// A picture read into the buffer, or at its own depth, or why it was not.
struct Opened {
    Outcome outcome;
    QString notice;  // printed before the outcome, success or not
    std::unique_ptr<Cimage> image;
    QImage alpha;
    std::optional<files::DeepPicture> deep;
};

Outcome Failure(const QString& message, bool noMemory = false) { return {kFileError, message, noMemory, {}}; }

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
        r.outcome = Failure(QStringLiteral("%1: cannot write pictures of type '.%2'").arg(output, QFileInfo(job.output).suffix()));
        return r;
    }
    try {
        // A stream at depth is read whole first, then decoded as a file is.
        const bool stream = job.input == QLatin1String("-");
        QByteArray streamed;
        if (stream && FormatOf(job).depth) {
            if (const files::Failure failed = files::ReadStreamBytes(STDIN_FILENO, streamed)) {
                r.outcome = Failure(failed.Message(input), failed.kind == files::Failure::Kind::NoMemory);
                return r;
            }
        }
        if (FormatOf(job).depth) {
            files::DeepLoaded deep = stream ? files::ReadDeepBytes(streamed) : files::ReadDeepFile(job.input);
            if (deep.deep && deep.failure) {
                r.outcome = Failure(deep.failure.Message(input), deep.failure.kind == files::Failure::Kind::NoMemory);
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
        const platform::Transparency transparency =
            FormatOf(job).alpha ? platform::Transparency::Keep : platform::Transparency::Flatten;
        const platform::Orientation orientation =
            o.autoOrient ? platform::Orientation::Upright : platform::Orientation::AsStored;
        platform::LoadResult loaded = !stream ? platform::LoadPicture(job.input, transparency, orientation)
                                      : FormatOf(job).depth
                                          ? platform::DecodePicture(std::move(streamed), transparency, orientation)
                                          : platform::ReadPicture(STDIN_FILENO, transparency, orientation);
        if (!loaded.picture) {
            r.outcome = Failure(loaded.Message(input), loaded.failure.kind == files::Failure::Kind::NoMemory);
            return r;
        }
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
        r.notice = PagesLeftOut(input, loaded.pages);
    } catch (const std::bad_alloc&) {
        r.image.reset();
        r.outcome = Failure(QStringLiteral("%1: not enough memory to open it").arg(input), true);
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
        return Failure(saved.Message(output), saved.kind == files::Failure::Kind::NoMemory);
    Outcome done;
    for (const QString& notice : notices)
        done.notices << QStringLiteral("%1: %2").arg(output, notice);
    return done;
}

// The colour channels of a deep picture filtered at its depth: 16 bits
// always in the precise mode, 8 bits as the buffer would be. Grey with
// alpha is filtered as grey alone, the alpha set aside.
bool FilterDeep(const UnsharpOptions& o, files::DeepPicture& p)
{
    const bool split = p.channels == 2;
    const int channels = split ? 1 : p.channels;
    const std::int64_t pixels = std::int64_t(p.width) * p.height;
    std::vector<std::uint16_t> grey;
    if (split) {
        grey.resize(std::size_t(pixels));
        for (std::int64_t i = 0; i < pixels; ++i)
            grey[std::size_t(i)] = p.samples[std::size_t(2 * i)];
    }
    std::uint16_t* samples = split ? grey.data() : p.samples.data();
    const std::int64_t count = pixels * channels;
    filters::FilterOptions options;
    options.history = o.precise ? filters::History::Float64 : filters::History::Float32;
    options.channels = channels;
    bool done;
    if (p.bits == 16) {
        const std::int64_t stride = std::int64_t(p.width) * channels * 2;
        done = o.blurOnly ? filters::FastGaussianBlurInto(samples, stride, samples, stride, p.width, p.height,
                                                          o.radius, options)
                          : filters::FastUnsharpMaskInto(samples, stride, samples, stride, p.width, p.height,
                                                         o.radius, o.amount, o.threshold, options);
    } else {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i)
            bytes[std::size_t(i)] = std::uint8_t(samples[i]);
        const std::int64_t stride = std::int64_t(p.width) * channels;
        done = o.blurOnly ? filters::FastGaussianBlur(bytes.data(), p.width, p.height, stride, o.radius, options)
                          : filters::FastUnsharpMask(bytes.data(), p.width, p.height, stride, o.radius, o.amount,
                                                     o.threshold, options);
        for (std::int64_t i = 0; i < count; ++i)
            samples[i] = bytes[std::size_t(i)];
    }
    if (split)
        for (std::int64_t i = 0; i < pixels; ++i)
            p.samples[std::size_t(2 * i)] = grey[std::size_t(i)];
    return done;
}

Outcome SharpenAndWriteDeep(const UnsharpOptions& o, const UnsharpJob& job, files::DeepPicture& picture,
                            std::int32_t* ms)
{
    const QString input = Shown(job.input, false);
    const QString output = Shown(job.output, true);
    if (!FormatOf(job).alpha)
        files::FlattenAlpha(picture);
    if (FormatOf(job).greyOnly && !picture.Grey())
        return Failure(QStringLiteral("%1: cannot write (a %2 holds grey pictures only; %3 has colour)")
                           .arg(output, QLatin1String(FormatOf(job).label), input));
    const std::uint32_t start = platform::GetTickCount();
    if (!FilterDeep(o, picture))
        return Failure(QStringLiteral("%1: not enough memory to %2 it").arg(input, o.blurOnly ? "blur" : "sharpen"), true);
    *ms = platform::TicksBetween(start, platform::GetTickCount());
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
    Cimage& image = *opened.image;
    if (o.blurOnly || o.precise) {
        // The filters themselves: the buffer's own sharpening is the defined one.
        filters::FilterOptions options;
        options.history = o.precise ? filters::History::Float64 : filters::History::Float32;
        const std::uint32_t start = platform::GetTickCount();
        const bool done =
            o.blurOnly ? filters::FastGaussianBlur(image.Pointer(), image.Width(), image.Height(), image.Stride(),
                                                   o.radius, options)
                       : filters::FastUnsharpMask(image.Pointer(), image.Width(), image.Height(), image.Stride(),
                                                  o.radius, o.amount, o.threshold, options);
        if (!done)
            return Failure(QStringLiteral("%1: not enough memory to %2 it").arg(input, o.blurOnly ? "blur" : "sharpen"), true);
        *ms = platform::TicksBetween(start, platform::GetTickCount());
    } else if (const auto elapsed = image.UnsharpMask(o.radius, o.amount, o.threshold)) {
        *ms = *elapsed;
    } else {
        return Failure(QStringLiteral("%1: not enough memory to sharpen it").arg(input), true);
    }

    if (const int most = FormatOf(job).mostSide; most > 0 && (image.Width() > most || image.Height() > most))
        return Failure(QStringLiteral("%1: cannot write (an %2 holds at most %3 x %3 pixels; the picture is %4 x %5)")
                           .arg(output, QLatin1String(FormatOf(job).label)).arg(most).arg(image.Width()).arg(image.Height()));
    const QImage sharpened(image.Pointer(), image.Width(), image.Height(), image.Stride(), QImage::Format_BGR888);
    const QImage view = opened.alpha.isNull() ? sharpened : files::WithAlpha(sharpened, opened.alpha);
    if (view.isNull())
        return Failure(QStringLiteral("%1: not enough memory to write it").arg(output), true);
    opened.alpha = QImage();
    const int quality = FormatOf(job).quality ? o.quality : -1;
    // EXIF (its orientation too: the pixels keep their stored orientation,
    // unless turned upright, when it says 1), XMP, IPTC and the colour
    // profile go where the output format holds them.
    return Write(o, job, [&](const files::Metadata& metadata, QStringList* notices) {
        return job.output == QLatin1String("-")
                   ? files::WritePicture(view, STDOUT_FILENO, job.format, quality)
                   : files::SavePicture(view, job.output, job.format, quality, &metadata, notices);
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
        return Failure(QStringLiteral("%1: not enough memory to sharpen and write it").arg(Shown(job.input, false)), true);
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
    if (opened.image)
        d.small = std::int64_t(opened.image->Width()) * opened.image->Height() < kSmallPicture;
    if (opened.deep)
        d.small = std::int64_t(opened.deep->width) * opened.deep->height < kSmallPicture;
    d.outcome = Finish(o, job, opened, &d.ms);
    return d;
}

}  // namespace command

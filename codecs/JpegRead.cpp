#include "codecs/Jpeg.h"
#include "codecs/JpegCommon.h"

#include "codecs/Convert.h"
#include "codecs/FileStructure.h"

#include "filters/FastBlur.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <memory>
#include <optional>
#include <utility>
#include <vector>


namespace files {

using namespace jpeg;

bool JpegMessageIsDamage(const char* text)
{
    // libjpeg's own table, by code: a warning that is not harmless is
    // damage. Compared on each message's words before its first argument.
    jpeg_error_mgr manager;
    jpeg_std_error(&manager);
    for (int code = JWRN_ADOBE_XFORM; code <= manager.last_jpeg_message; ++code) {
        const char* format = manager.jpeg_message_table[code];
        if (!format || Harmless(code))
            continue;
        const std::size_t words = std::strcspn(format, "%");
        if (words > 0 && std::strncmp(text, format, words) == 0)
            return true;
    }
    return false;
}

namespace {

// Where the decoded rows of a stream `width` x `height` go. A whole picture:
// into `image`, made once the header confirms the size. A strip of one: rows
// [keepFrom, keepFrom + keep) to `rows` (one each `pitch` bytes), the others,
// decoded only for what they lend their neighbours, to `scratch`. A check:
// a stream of any kind libjpeg decodes, every row to `scratch`, which holds
// `scratchBytes`.
struct Target {
    QImage image;
    bool check = false;
    // A four-component (CMYK, YCCK) whole picture's rows as decoded, before
    // they are made blue-green-red: kMcu rows of the width.
    std::vector<uchar> inks;
    std::size_t scratchBytes = 0;
    int width = 0, height = 0;
    int keepFrom = 0, keep = 0;
    uchar* rows = nullptr;
    qsizetype pitch = 0;
    uchar* scratch = nullptr;

    // For a whole picture: makes `image` and points `rows` and `pitch` at it.
    bool Allocate(bool fourInks)
    {
        try {
            image = QImage(width, height, QImage::Format_BGR888);
            if (fourInks)
                inks.resize(std::size_t(width) * 4 * kMcu);
        } catch (const std::bad_alloc&) {
            return false;
        }
        rows = image.isNull() ? nullptr : image.bits();
        pitch = image.bytesPerLine();
        return rows != nullptr;
    }
};

// What every stream decoded here ends with: a restart marker, then the end
// of the image. libjpeg reports the bytes it dropped before a restart
// marker (junk in the data) only when it next looks for a marker itself;
// one more marker after the data makes that happen at the end of every
// stream, a strip's or a whole file's, so that such damage is found however
// the file was cut into strips. After the last scan the marker is ignored.
constexpr char kTail[4] = {char(0xFF), char(0xD0), char(0xFF), char(0xD9)};

// The file as decoded whole: up to its end-of-image marker, then kTail.
// Empty when the marker cannot be found (the file is then decoded as it is).
QByteArray WithTail(const QByteArray& file)
{
    const MemorySource source(file);
    const std::int64_t end = JpegEnd(source);
    if (end < 2)
        return QByteArray();
    QByteArray stream;
    stream.reserve(qsizetype(end) + 2);
    stream.append(file.constData(), qsizetype(end) - 2);
    stream.append(kTail, sizeof kTail);
    return stream;
}

// Four inks as libjpeg gives them (an Adobe file's, stored inverted) made
// blue-green-red the way Qt's reader makes them: each ink scaled by the
// black one.
void InksToBgr(const uchar* in, int width, uchar* out)
{
    for (int x = 0; x < width; ++x, in += 4, out += 3) {
        const int k = in[3];
        out[0] = uchar(k * in[2] / 255);
        out[1] = uchar(k * in[1] / 255);
        out[2] = uchar(k * in[0] / 255);
    }
}

// Nothing with a destructor lives in this frame, which the error path leaves
// by longjmp. Not handled: a stream not of the kind decoded here, or one the
// decoder gave up on (left to Qt's reader, which says why).
JpegRead::Status DecodeInto(const uchar* data, std::size_t size, Target* t, ErrorManager& errors)
{
    jpeg_decompress_struct c;
    c.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = LeaveOnError;
    errors.base.emit_message = NoteWarning;
    if (setjmp(errors.jump)) {
        const bool noMemory = errors.base.msg_code == JERR_OUT_OF_MEMORY;
        jpeg_destroy_decompress(&c);
        return noMemory ? JpegRead::Status::NoMemory : JpegRead::Status::NotHandled;
    }
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, data, static_cast<unsigned long>(size));
    const bool header = jpeg_read_header(&c, TRUE) == JPEG_HEADER_OK;
    // Colour in any picture or strip; grey and four inks in whole pictures.
    const bool whole = !t->check && !t->rows;
    const bool colour = c.num_components == 3 && c.jpeg_color_space == JCS_YCbCr;
    const bool grey = c.num_components == 1 && c.jpeg_color_space == JCS_GRAYSCALE;
    const bool inks = c.num_components == 4 && (c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK);
    if (!header || (!t->check && (c.data_precision != 8 || !(colour || (whole && (grey || inks)))))) {
        jpeg_destroy_decompress(&c);
        return JpegRead::Status::NotHandled;
    }
    if (!t->check)
        c.out_color_space = inks ? JCS_CMYK : JCS_EXT_BGR;
    jpeg_start_decompress(&c);
    if (int(c.output_width) != t->width || int(c.output_height) != t->height ||
        (t->check && std::size_t(c.output_width) * std::size_t(c.output_components) > t->scratchBytes)) {
        jpeg_destroy_decompress(&c);
        return JpegRead::Status::NotHandled;
    }
    if (t->check) {
        t->keepFrom = t->keep = 0;
    } else if (whole) {
        t->keepFrom = 0;
        t->keep = t->height;
        if (!t->Allocate(inks)) {
            jpeg_destroy_decompress(&c);
            return JpegRead::Status::NoMemory;
        }
    }
    uchar* const bits = t->rows;
    const qsizetype pitch = t->pitch;
    const int from = t->keepFrom, to = t->keepFrom + t->keep;
    JSAMPROW lines[kMcu];
    while (c.output_scanline < c.output_height) {
        const int first = int(c.output_scanline);
        const int n = std::min<int>(kMcu, int(c.output_height) - first);
        for (int i = 0; i < n; ++i) {
            const int y = first + i;
            lines[i] = inks ? t->inks.data() + qsizetype(i) * t->width * 4
                       : y >= from && y < to ? bits + qsizetype(y - from) * pitch
                                             : t->scratch;
        }
        const int read = int(jpeg_read_scanlines(&c, lines, JDIMENSION(n)));
        if (inks)
            for (int i = 0; i < read; ++i)
                InksToBgr(lines[i], t->width, bits + qsizetype(first + i) * pitch);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return errors.damage > 0 ? JpegRead::Status::Damaged : JpegRead::Status::Decoded;
}

// A baseline, interleaved three-component scan with restart markers: where
// its parts lie in the file, for decoding it in strips.
struct RestartLayout {
    int width = 0, height = 0;
    int mcuWidth = 0, mcuHeight = 0, mcuColumns = 0, mcuRows = 0;
    unsigned interval = 0;  // MCUs between restarts
    qsizetype frame = 0;    // the frame header segment
    qsizetype data = 0;     // where the scan's coded data starts
    // For each restart marker: where the interval before it ends (its first
    // 0xFF) and where the next one starts (after it).
    std::vector<std::pair<qsizetype, qsizetype>> restarts;
    qsizetype end = 0;  // where the last interval ends: the end-of-image marker
    int unitRows = 0;   // MCU rows from one restart that starts a row to the next
};

std::optional<RestartLayout> FindRestarts(const QByteArray& file)
{
    const auto* d = reinterpret_cast<const uchar*>(file.constData());
    RestartLayout l;
    int components = 0, maxH = 1, maxV = 1;
    // The header, then the coded data marker by marker: restarts in their
    // order, then the end.
    const auto header = [&](const JpegMarker& m) {
        const uchar* segment = d + m.at + 4;
        const int code = m.code;
        if (code == 0xC0 || code == 0xC1) {
            if (m.length < 8 + 3 * 3 || segment[0] != 8 || segment[5] != 3 || l.frame != 0)
                return false;
            l.frame = qsizetype(m.at);
            l.height = (segment[1] << 8) | segment[2];
            l.width = (segment[3] << 8) | segment[4];
            components = segment[5];
            for (int i = 0; i < 3; ++i) {
                maxH = std::max(maxH, segment[6 + 3 * i + 1] >> 4);
                maxV = std::max(maxV, segment[6 + 3 * i + 1] & 15);
            }
        } else if ((code >= 0xC2 && code <= 0xCF && code != 0xC4 && code != 0xCC) || code == 0xD8 ||
                   m.length == 0) {
            return false;  // progressive, arithmetic, lossless, or not a header segment
        } else if (code == 0xDD) {
            if (m.length != 4)
                return false;
            l.interval = (unsigned(segment[0]) << 8) | segment[1];
        } else if (code == 0xDA) {
            // Only an interleaved scan of the three with restarts is cut.
            if (m.length < 3 || segment[0] != 3 || components != 3 || l.interval == 0)
                return false;
            l.data = qsizetype(m.end);
        }
        return true;
    };
    const std::int64_t end = WalkJpeg(MemorySource(file), [&](const JpegMarker& m) {
        if (!m.inScan)
            return l.data == 0 && header(m);  // a second scan is not cut
        if (m.code >= 0xD0 && m.code <= 0xD7) {
            if (m.code - 0xD0 != int(l.restarts.size() % 8))
                return false;
            l.restarts.emplace_back(qsizetype(m.from), qsizetype(m.end));
            return true;
        }
        if (m.code != 0xD9)
            return false;  // another scan, or a marker in the data
        l.end = qsizetype(m.from);
        return true;
    });
    if (end < 0 || l.width <= 0 || l.height <= 0 || maxH > 4 || maxV > 4)
        return std::nullopt;
    l.mcuWidth = 8 * maxH;
    l.mcuHeight = 8 * maxV;
    l.mcuColumns = (l.width + l.mcuWidth - 1) / l.mcuWidth;
    l.mcuRows = (l.height + l.mcuHeight - 1) / l.mcuHeight;
    const std::int64_t mcus = std::int64_t(l.mcuColumns) * l.mcuRows;
    if (std::int64_t(l.restarts.size()) + 1 != (mcus + l.interval - 1) / l.interval)
        return std::nullopt;
    l.unitRows = int(l.interval / std::gcd(l.interval, unsigned(l.mcuColumns)));
    return l;
}

// A file whose restarts let it be cut into strips decoded side by side: a
// strip decodes from the restart that starts its first row, with a row unit
// above and below it for the smooth chroma upsampling that reaches across
// rows, of which only its own rows are kept. A null image when any strip
// fails: the whole file is then decoded in one piece.
QImage ReadInStrips(const QByteArray& file, const RestartLayout& l)
{
    const int units = (l.mcuRows + l.unitRows - 1) / l.unitRows;
    const int threads = std::max(1, filters::ThreadCount());
    const int unitsPerStrip = (units + std::min(units, threads) - 1) / std::min(units, threads);
    const int strips = (units + unitsPerStrip - 1) / unitsPerStrip;
    if (strips < 2)
        return QImage();
    QImage image(l.width, l.height, QImage::Format_BGR888);
    if (image.isNull())
        return image;
    uchar* const bits = image.bits();
    const qsizetype pitch = image.bytesPerLine();
    const std::int64_t intervals = std::int64_t(l.restarts.size()) + 1;
    const int unitHeight = l.unitRows * l.mcuHeight;
    const bool decoded = EveryBand(
        strips,
        [&](std::int64_t s) {
            const int first = int(s) * unitsPerStrip, last = std::min(units, first + unitsPerStrip);
            const int from = std::max(0, first - 1), to = std::min(units, last + 1);  // with the rows around
            const int top = from * unitHeight;
            const auto interval = [&](int unit) {
                return unit == units ? intervals : std::int64_t(unit) * l.unitRows * l.mcuColumns / l.interval;
            };
            const std::int64_t i0 = interval(from), i1 = interval(to);
            const qsizetype start = i0 == 0 ? l.data : l.restarts[std::size_t(i0 - 1)].second;
            const qsizetype end = i1 == intervals ? l.end : l.restarts[std::size_t(i1 - 1)].first;
            Target t;
            t.width = l.width;
            t.height = std::min(to * unitHeight, l.height) - top;
            t.keepFrom = first * unitHeight - top;
            t.keep = std::min(last * unitHeight, l.height) - first * unitHeight;
            t.rows = bits + qsizetype(first) * unitHeight * pitch;
            t.pitch = pitch;
            std::vector<uchar> scratch(std::size_t(3 * qsizetype(l.width)));
            t.scratch = scratch.data();
            ErrorManager errors;
            // The header with this strip's height, then its intervals, their
            // restart markers counted again from 0, and the end.
            QByteArray stream;
            stream.reserve(l.data + (end - start) + 2);
            stream.append(file.constData(), l.data);
            stream[l.frame + 5] = char(t.height >> 8);
            stream[l.frame + 6] = char(t.height & 0xFF);
            const qsizetype offset = stream.size() - start;
            stream.append(file.constData() + start, end - start);
            for (std::int64_t j = i0; j + 1 < i1; ++j)
                stream[l.restarts[std::size_t(j)].second - 1 + offset] = char(0xD0 + (j - i0) % 8);
            stream.append(kTail, sizeof kTail);
            return DecodeInto(reinterpret_cast<const uchar*>(stream.constData()), std::size_t(stream.size()), &t,
                              errors) == JpegRead::Status::Decoded;
        },
        1);
    return decoded ? image : QImage();
}

// A whole file into `t`, with kTail after its data; the status, and the
// damage in libjpeg's words, into `r`.
void DecodeWhole(const QByteArray& file, Target& t, JpegRead& r)
{
    ErrorManager errors;
    const QByteArray tailed = WithTail(file);
    const QByteArray& stream = tailed.isEmpty() ? file : tailed;
    r.status = DecodeInto(reinterpret_cast<const uchar*>(stream.constData()), std::size_t(stream.size()), &t, errors);
    if (r.status == JpegRead::Status::Damaged)
        r.why = QString::fromLatin1(errors.first);
}

}  // namespace

QByteArray JpegEssentials(const QByteArray& file)
{
    const auto* d = reinterpret_cast<const uchar*>(file.constData());
    std::vector<std::pair<qsizetype, qsizetype>> dropped;  // where each dropped segment starts, and its size
    const bool walked = WalkHeader(d, file.size(), [&](uchar m, qsizetype at, qsizetype length) {
        if (m == 0xFE || (m >= 0xE1 && m <= 0xEF && m != 0xEE))
            dropped.emplace_back(at, 2 + length);
        return true;
    });
    if (!walked || dropped.empty())
        return file;
    QByteArray kept;
    kept.reserve(file.size());
    qsizetype from = 0;
    for (const auto& [at, size] : dropped) {
        kept.append(file.constData() + from, at - from);
        from = at + size;
    }
    kept.append(file.constData() + from, file.size() - from);
    return kept;
}

QImage ReadJpegInStrips(const QByteArray& file, QSize size)
{
    const std::optional<RestartLayout> restarts = FindRestarts(file);
    return restarts && QSize(restarts->width, restarts->height) == size ? ReadInStrips(file, *restarts) : QImage();
}

JpegRead ReadJpeg(const QByteArray& file, QSize size)
{
    JpegRead r;
    // Strips first; any trouble in one, and the whole file is decoded in
    // one piece, whose verdict stands.
    if (std::int64_t(size.width()) * size.height() >= (1 << 20)) {
        if (QImage image = ReadJpegInStrips(file, size); !image.isNull()) {
            r.status = JpegRead::Status::Decoded;
            r.image = std::move(image);
            return r;
        }
    }
    Target whole;
    whole.width = size.width();
    whole.height = size.height();
    DecodeWhole(file, whole, r);
    if (r.status == JpegRead::Status::Decoded)
        r.image = std::move(whole.image);
    return r;
}

JpegRead CheckJpeg(const QByteArray& file, QSize size)
{
    JpegRead r;
    // Room for a row of any kind: up to four components, each sample a
    // byte here (the decoder's 8-bit build).
    Target check;
    check.check = true;
    check.width = size.width();
    check.height = size.height();
    check.scratchBytes = std::size_t(std::max(1, size.width())) * 4;
    std::unique_ptr<uchar[]> row(new (std::nothrow) uchar[check.scratchBytes]);
    if (!row) {
        r.status = JpegRead::Status::NoMemory;
        return r;
    }
    check.scratch = row.get();
    DecodeWhole(file, check, r);
    return r;
}

}  // namespace files

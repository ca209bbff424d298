#include "codecs/Tiff.h"

#include "codecs/Convert.h"
#include "codecs/FileStructure.h"
#include "codecs/Jpeg.h"
#include "codecs/Limits.h"

#include <QString>

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

namespace files {

bool IsTiff(const QByteArray& head)
{
    return head.startsWith(QByteArray("II*\0", 4)) || head.startsWith(QByteArray("MM\0*", 4)) ||
           head.startsWith(QByteArray("II+\0", 4)) || head.startsWith(QByteArray("MM\0+", 4));
}

namespace {

using Kind = Failure::Kind;

// A file in memory as libtiff's client I/O sees it: read from `in`, or
// written into `out`, which grows as it is written.
struct MemoryFile {
    const QByteArray* in = nullptr;
    QByteArray* out = nullptr;
    toff_t offset = 0;
    QString error;  // libtiff's first error message on this file
    // The first warning of damaged data that libjpeg gave on a JPEG strip
    // or tile: what refuses a JPEG file refuses it here too.
    QString jpegDamage;
    bool noMemory = false;  // a write could not grow the file

    toff_t Size() const { return toff_t(in ? in->size() : out->size()); }
};

MemoryFile& FileOf(thandle_t h) { return *static_cast<MemoryFile*>(h); }

tmsize_t Read(thandle_t h, void* buffer, tmsize_t size)
{
    MemoryFile& f = FileOf(h);
    if (!f.in || size < 0 || f.offset >= f.Size())
        return 0;
    const tmsize_t n = tmsize_t(std::min<toff_t>(toff_t(size), f.Size() - f.offset));
    std::memcpy(buffer, f.in->constData() + f.offset, std::size_t(n));
    f.offset += toff_t(n);
    return n;
}

tmsize_t Write(thandle_t h, void* buffer, tmsize_t size)
{
    MemoryFile& f = FileOf(h);
    if (!f.out || size < 0)
        return -1;
    try {
        const toff_t end = f.offset + toff_t(size);
        if (end > toff_t(f.out->size())) {
            if (end > toff_t(f.out->capacity()))
                f.out->reserve(qsizetype(std::max<toff_t>(end, 2 * toff_t(f.out->capacity()))));
            f.out->resize(qsizetype(end));
        }
        std::memcpy(f.out->data() + f.offset, buffer, std::size_t(size));
        f.offset = end;
        return size;
    } catch (const std::bad_alloc&) {
        f.noMemory = true;
        return -1;
    }
}

toff_t Seek(thandle_t h, toff_t offset, int whence)
{
    MemoryFile& f = FileOf(h);
    const toff_t base = whence == SEEK_CUR ? f.offset : whence == SEEK_END ? f.Size() : 0;
    f.offset = base + offset;
    return f.offset;
}

int Close(thandle_t) { return 0; }
toff_t SizeOf(thandle_t h) { return FileOf(h).Size(); }

int Map(thandle_t h, void** base, toff_t* size)
{
    MemoryFile& f = FileOf(h);
    if (!f.in)
        return 0;
    *base = const_cast<char*>(f.in->constData());
    *size = f.Size();
    return 1;
}

void Unmap(thandle_t, void*, toff_t) {}

// The name libtiff gives the file in its messages, left out of ours,
// which name the file themselves.
constexpr char kClientName[] = "TIFF";

QString Words(const char* format, va_list arguments)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    QString words = QString::fromUtf8(text);
    const QString named = QStringLiteral("%1: ").arg(QLatin1String(kClientName));
    if (words.startsWith(named))
        words.remove(0, named.size());
    return words;
}

// Per file, so that pictures read side by side keep their messages apart;
// nothing goes to the terminal. (libtiff's messages name the function
// that failed, left out.)
int OnError(TIFF*, void* user, const char*, const char* format, va_list arguments)
{
    auto* f = static_cast<MemoryFile*>(user);
    if (f->error.isEmpty())
        f->error = Words(format, arguments);
    return 1;
}

int OnWarning(TIFF*, void* user, const char* module, const char* format, va_list arguments)
{
    auto* f = static_cast<MemoryFile*>(user);
    if (f->jpegDamage.isEmpty() && module && std::strcmp(module, "JPEGLib") == 0) {
        const QString words = Words(format, arguments);
        if (JpegMessageIsDamage(words.toUtf8().constData()))
            f->jpegDamage = words;
    }
    return 1;
}

struct Closer {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using Handle = std::unique_ptr<TIFF, Closer>;

Handle Open(MemoryFile& file, const char* mode)
{
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, &file);
    // No buffer of libtiff's own larger than the largest picture's rows need.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(MaxPicturePixels() * 8 + (std::int64_t(64) << 20)));
    TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, &file);
    TIFF* t = TIFFClientOpenExt(kClientName, mode, &file, Read, Write, Seek, Close, SizeOf, Map, Unmap, options);
    TIFFOpenOptionsFree(options);
    return Handle(t);
}

Failure Damaged(const MemoryFile& f, const char* otherwise)
{
    return Failure::Reading(Kind::Damaged, f.error.isEmpty() ? QString::fromLatin1(otherwise) : f.error);
}

struct Layout {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    int colour = 1;  // colour samples: 1 grey, 3 RGB
    bool alpha = false, premultiplied = false;
};

Layout ReadLayout(TIFF* t)
{
    Layout l;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l.height);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &l.planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &l.format);
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &l.photometric))
        l.photometric = l.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    l.colour = l.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    std::uint16_t extras = 0;
    std::uint16_t* kinds = nullptr;
    if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extras, &kinds) && extras > 0 && l.samples > l.colour) {
        l.alpha = kinds[0] == EXTRASAMPLE_ASSOCALPHA || kinds[0] == EXTRASAMPLE_UNASSALPHA;
        l.premultiplied = kinds[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    return l;
}

// Samples this reader takes as they are stored; the rest go through RGBA.
bool ReadAsStored(const Layout& l)
{
    const bool kind = l.photometric == PHOTOMETRIC_RGB || l.photometric == PHOTOMETRIC_MINISBLACK ||
                      l.photometric == PHOTOMETRIC_MINISWHITE;
    return kind && (l.bits == 8 || l.bits == 16) && l.format == SAMPLEFORMAT_UINT && l.samples >= l.colour &&
           (l.planar == PLANARCONFIG_CONTIG || l.planar == PLANARCONFIG_SEPARATE);
}

// One stored sample (8 or 16 bits, already in the machine's order).
inline std::uint16_t SampleIn(const std::vector<std::uint8_t>& buffer, std::size_t i, int bits)
{
    if (bits == 8)
        return buffer[i];
    std::uint16_t v;
    std::memcpy(&v, buffer.data() + 2 * i, 2);
    return v;
}

// Bands of strips, each `band(i)` on one of our threads; false when memory
// ran out in any.
bool EveryStripBand(std::int64_t bands, const std::function<void(std::int64_t)>& band)
{
    return EveryBand(bands, [&](std::int64_t i) {
        try {
            band(i);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }, 1);
}

// How many strips of `stripBytes` make a band of about a megabyte.
std::int64_t StripsPerBand(std::int64_t stripBytes)
{
    return std::max<std::int64_t>(1, (std::int64_t(1) << 20) / std::max<std::int64_t>(1, stripBytes));
}

// Rows or tiles of samples as stored, into the picture's channels. A large
// picture in strips is read in bands of whole strips side by side, each
// through a handle of its own on the same bytes: the same samples, and the
// failure the first band in the file's order met, as one pass would stop at.
Failure ReadDirect(TIFF* t, MemoryFile& f, const Layout& l, DeepPicture& p)
{
    const int stored = l.planar == PLANARCONFIG_CONTIG ? l.samples : 1;  // samples a pixel in one plane
    const int planes = l.planar == PLANARCONFIG_CONTIG ? 1 : l.samples;
    const int keep = p.channels;
    const auto put = [&](std::uint32_t x, std::uint32_t y, int plane, const std::vector<std::uint8_t>& buffer,
                         std::size_t at) {
        for (int c = 0; c < keep; ++c) {
            const int sample = c < l.colour ? c : l.colour;  // the alpha follows the colours
            if (planes > 1 && sample != plane)
                continue;
            const std::size_t i = planes > 1 ? at : at + std::size_t(sample);
            std::uint16_t v = SampleIn(buffer, i, l.bits);
            if (l.photometric == PHOTOMETRIC_MINISWHITE && c < l.colour)
                v = std::uint16_t((l.bits == 8 ? 255 : 65535) - v);
            p.samples[std::size_t(std::int64_t(y) * p.RowSamples() + std::int64_t(x) * keep + c)] = v;
        }
    };
    if (TIFFIsTiled(t)) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
        if (tw == 0 || th == 0)
            return Damaged(f, "a tiled TIFF without a tile size");
        // A tile far larger than the picture is not one to read: its buffer
        // would be taken and cleared before any data is looked at.
        if (std::int64_t(tw) * th > std::max<std::int64_t>(std::int64_t(l.width) * l.height, std::int64_t(1) << 20))
            return Damaged(f, "a tile larger than any picture within the limit");
        std::vector<std::uint8_t> tile(std::size_t(TIFFTileSize(t)));
        for (int plane = 0; plane < planes; ++plane)
            for (std::uint32_t y0 = 0; y0 < l.height; y0 += th)
                for (std::uint32_t x0 = 0; x0 < l.width; x0 += tw) {
                    if (TIFFReadTile(t, tile.data(), x0, y0, 0, std::uint16_t(plane)) < 0)
                        return Damaged(f, "a tile cannot be read");
                    for (std::uint32_t y = y0; y < std::min(l.height, y0 + th); ++y)
                        for (std::uint32_t x = x0; x < std::min(l.width, x0 + tw); ++x)
                            put(x, y, plane, tile, (std::size_t(y - y0) * tw + (x - x0)) * std::size_t(stored));
                }
        return {};
    }
    std::uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    rowsPerStrip = rowsPerStrip == 0 ? l.height : std::min(rowsPerStrip, l.height);
    const std::int64_t strips = (std::int64_t(l.height) + rowsPerStrip - 1) / rowsPerStrip;
    const std::int64_t rowBytes = std::int64_t(TIFFScanlineSize(t));
    if (planes == 1 && f.in && strips >= 2 && std::int64_t(l.width) * l.height >= (std::int64_t(1) << 20)) {
        const std::int64_t perBand = StripsPerBand(rowsPerStrip * rowBytes);
        const std::int64_t bands = (strips + perBand - 1) / perBand;
        std::vector<MemoryFile> files(static_cast<std::size_t>(bands));
        std::vector<char> failed(static_cast<std::size_t>(bands), 0);
        const bool all = EveryStripBand(bands, [&](std::int64_t band) {
            MemoryFile& mine = files[std::size_t(band)];
            mine.in = f.in;
            const Handle h = Open(mine, "rm");
            if (!h) {
                failed[std::size_t(band)] = 1;
                return;
            }
            std::vector<std::uint8_t> row(std::size_t(TIFFScanlineSize(h.get())));
            const std::int64_t from = band * perBand * rowsPerStrip;
            const std::int64_t to = std::min<std::int64_t>(l.height, (band + 1) * perBand * rowsPerStrip);
            for (std::int64_t y = from; y < to; ++y) {
                if (TIFFReadScanline(h.get(), row.data(), std::uint32_t(y), 0) < 0) {
                    failed[std::size_t(band)] = 1;
                    return;
                }
                for (std::uint32_t x = 0; x < l.width; ++x)
                    put(x, std::uint32_t(y), 0, row, std::size_t(x) * std::size_t(stored));
            }
        });
        if (!all)
            return Failure::Reading(Kind::NoMemory);
        for (std::size_t band = 0; band < files.size(); ++band)
            if (failed[band])
                return Damaged(files[band], "a row cannot be read");
        for (const MemoryFile& band : files)
            if (!band.jpegDamage.isEmpty()) {
                f.jpegDamage = band.jpegDamage;
                break;
            }
        return {};
    }
    std::vector<std::uint8_t> row(static_cast<std::size_t>(rowBytes));
    for (int plane = 0; plane < planes; ++plane)
        for (std::uint32_t y = 0; y < l.height; ++y) {
            if (TIFFReadScanline(t, row.data(), y, std::uint16_t(plane)) < 0)
                return Damaged(f, "a row cannot be read");
            for (std::uint32_t x = 0; x < l.width; ++x)
                put(x, y, plane, row, std::size_t(x) * std::size_t(stored));
        }
    return {};
}

// Any other kind libtiff can render, as 8-bit RGB(A). libtiff gives
// colours multiplied by alpha, whichever alpha the file holds.
Failure ReadAsRgba(TIFF* t, const MemoryFile& f, const Layout& l, DeepPicture& p, bool& premultiplied)
{
    char why[1024] = {};
    if (!TIFFRGBAImageOK(t, why))
        return Failure::Reading(Kind::Undecodable, QStringLiteral("a TIFF of a kind not read here (%1)").arg(QString::fromUtf8(why)));
    // Not cleared: libtiff fills every pixel or fails, and pages of a large
    // picture are only taken as its data arrive.
    const std::size_t pixels = std::size_t(l.width) * l.height;
    const std::unique_ptr<std::uint32_t[]> raster(new std::uint32_t[pixels]);
    // Stopped at the first error: a strip that cannot be read is damage,
    // not a black band.
    if (!TIFFReadRGBAImageOriented(t, l.width, l.height, raster.get(), ORIENTATION_TOPLEFT, 1) ||
        !f.error.isEmpty())
        return Damaged(f, "the picture cannot be read");
    p.bits = 8;
    p.channels = l.alpha ? 4 : 3;
    premultiplied = l.alpha;
    p.samples.resize(std::size_t(p.RowSamples()) * l.height);
    for (std::size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < p.channels; ++c)
            p.samples[i * std::size_t(p.channels) + std::size_t(c)] = std::uint16_t((raster[i] >> (8 * c)) & 0xFF);
    return {};
}

// Colours multiplied by alpha made straight, as every other format and
// the filter take them: rounded to the nearest, a transparent pixel black.
void Unpremultiply(DeepPicture& p)
{
    const std::int64_t top = p.bits == 8 ? 255 : 65535;
    const int colours = p.channels - 1;
    const std::size_t pixels = std::size_t(p.width) * std::size_t(p.height);
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint16_t* px = p.samples.data() + i * std::size_t(p.channels);
        const std::int64_t a = px[colours];
        for (int c = 0; c < colours; ++c)
            px[c] = a == 0 ? 0 : std::uint16_t(std::min<std::int64_t>(top, (px[c] * top + a / 2) / a));
    }
}

// Whether every strip or tile lies inside the file, and holds at least a
// byte (all it must hold, uncompressed): checked before the picture's
// memory is taken, so that a small file declaring a large picture costs
// nothing.
bool DataPresent(TIFF* t, const MemoryFile& f)
{
    const std::uint32_t count = TIFFIsTiled(t) ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    const std::uint64_t whole = TIFFIsTiled(t) ? std::uint64_t(TIFFTileSize64(t)) : 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        int missing = 0;
        const std::uint64_t offset = TIFFGetStrileOffsetWithErr(t, i, &missing);
        const std::uint64_t bytes = TIFFGetStrileByteCountWithErr(t, i, &missing);
        if (missing || bytes == 0 || offset > f.Size() || bytes > f.Size() - offset)
            return false;
        if (compression == COMPRESSION_NONE && whole > 0 && bytes < whole)
            return false;
    }
    return count > 0;
}

// Pages beyond the first, as libtiff counts the chain of directories
// (previews in SubIFDs are not in it).
int Pages(TIFF* t)
{
    const tdir_t n = TIFFNumberOfDirectories(t);
    return n > 0 ? int(std::min<tdir_t>(n, 65535)) : 1;
}

}  // namespace

Failure DecodeTiff(const QByteArray& file, DeepPicture& picture)
{
    try {
        MemoryFile f;
        f.in = &file;
        const Handle t = Open(f, "rm");  // read through our memory, not a mapping of its own
        if (!t)
            return Damaged(f, "not a TIFF that can be read");
        const Layout l = ReadLayout(t.get());
        if (l.width == 0 || l.height == 0)
            return Damaged(f, "a TIFF without a size");
        // A colour and an alpha are kept; a few more samples are passed over.
        if (l.samples > 16)
            return Failure::Reading(Kind::Undecodable, QStringLiteral("a TIFF of %1 samples a pixel").arg(l.samples));
        if (std::int64_t(l.width) * l.height > MaxPicturePixels())
            return PictureTooLarge(l.width, l.height);
        std::uint16_t compression = COMPRESSION_NONE;
        TIFFGetFieldDefaulted(t.get(), TIFFTAG_COMPRESSION, &compression);
        if (!TIFFIsCODECConfigured(compression))
            return Failure::Reading(Kind::Undecodable,
                                    QStringLiteral("a TIFF compressed by scheme %1, which is not read here").arg(compression));
        if (l.format == SAMPLEFORMAT_IEEEFP || l.format == SAMPLEFORMAT_INT)
            return Failure::Reading(Kind::Undecodable,
                                    QStringLiteral("a TIFF of %1 samples, which are not read here")
                                        .arg(l.format == SAMPLEFORMAT_INT ? "signed integer" : "floating-point"));
        if (!DataPresent(t.get(), f))
            return Damaged(f, "the picture's data lie past the end of the file");
        DeepPicture p;
        p.width = std::int32_t(l.width);
        p.height = std::int32_t(l.height);
        bool premultiplied = l.premultiplied;
        if (ReadAsStored(l)) {
            p.bits = l.bits;
            p.channels = l.colour + (l.alpha ? 1 : 0);
            p.samples.resize(std::size_t(p.RowSamples()) * l.height);
            if (Failure failed = ReadDirect(t.get(), f, l, p))
                return failed;
        } else if (Failure failed = ReadAsRgba(t.get(), f, l, p, premultiplied)) {
            return failed;
        }
        if (!f.jpegDamage.isEmpty())
            return Failure::Reading(Kind::Damaged, f.jpegDamage);
        if (premultiplied)
            Unpremultiply(p);
        p.pages = Pages(t.get());
        picture = std::move(p);
        return {};
    } catch (const std::bad_alloc&) {
        return Failure::Reading(Kind::NoMemory);
    }
}

namespace {

// The fields of a file (or of a band of its rows) as written: every band is
// compressed as the whole file's strips would be.
void SetFields(TIFF* h, const DeepPicture& p, std::int32_t rows)
{
    TIFFSetField(h, TIFFTAG_IMAGEWIDTH, std::uint32_t(p.width));
    TIFFSetField(h, TIFFTAG_IMAGELENGTH, std::uint32_t(rows));
    TIFFSetField(h, TIFFTAG_BITSPERSAMPLE, std::uint16_t(p.bits));
    TIFFSetField(h, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(p.channels));
    TIFFSetField(h, TIFFTAG_PHOTOMETRIC, p.Grey() ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(h, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(h, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    if (p.Alpha()) {
        const std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(h, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    TIFFSetField(h, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(h, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    // A fast level for large pictures, as for PNG: the file is a little larger.
    TIFFSetField(h, TIFFTAG_ZIPQUALITY, std::int64_t(p.width) * p.height >= (std::int64_t(1) << 20) ? 1 : 6);
    TIFFSetField(h, TIFFTAG_XRESOLUTION, 96.0);
    TIFFSetField(h, TIFFTAG_YRESOLUTION, 96.0);
    TIFFSetField(h, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
}

Failure WriteFailure(const MemoryFile& f)
{
    return Failure::Writing(f.noMemory || f.error.isEmpty() ? Kind::NoMemory : Kind::Encoder, f.error);
}

// Rows [from, from + rows) written through `h`, one scanline at a time.
bool WriteRows(TIFF* h, const DeepPicture& p, std::int32_t from, std::int32_t rows)
{
    const std::size_t n = std::size_t(p.RowSamples());
    std::vector<std::uint8_t> row(n * std::size_t(p.bits / 8));
    for (std::int32_t y = 0; y < rows; ++y) {
        const std::uint16_t* in = p.samples.data() + std::size_t(from + y) * n;
        if (p.bits == 8)
            for (std::size_t i = 0; i < n; ++i)
                row[i] = std::uint8_t(in[i]);
        else
            std::memcpy(row.data(), in, 2 * n);
        if (TIFFWriteScanline(h, row.data(), std::uint32_t(y), 0) < 0)
            return false;
    }
    return true;
}

// The compressed strips of rows [from, from + rows), `rowsPerStrip` rows a
// strip as in the whole file: encoded by libtiff in a file of their own,
// then taken out of it.
Failure CompressBand(const DeepPicture& p, std::int32_t from, std::int32_t rows, std::uint32_t rowsPerStrip,
                     std::vector<QByteArray>& strips)
{
    QByteArray out;
    MemoryFile f;
    f.out = &out;
    Handle t = Open(f, "w");
    if (!t)
        return Failure::Writing(Kind::Encoder, f.error);
    TIFF* h = t.get();
    SetFields(h, p, rows);
    TIFFSetField(h, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    // The strips' data out, the directory never written.
    if (!WriteRows(h, p, from, rows) || !TIFFFlushData(h))
        return WriteFailure(f);
    const std::uint32_t count = TIFFNumberOfStrips(h);
    for (std::uint32_t s = 0; s < count; ++s) {
        const std::uint64_t offset = TIFFGetStrileOffset(h, s), size = TIFFGetStrileByteCount(h, s);
        if (size == 0 || offset + size > std::uint64_t(out.size()))
            return Failure::Writing(Kind::Encoder, QStringLiteral("a band's strip lies outside it"));
        strips.push_back(out.mid(qsizetype(offset), qsizetype(size)));
    }
    if (!f.error.isEmpty())
        return Failure::Writing(Kind::Encoder, f.error);
    return {};
}

}  // namespace

Failure EncodeTiff(const DeepPicture& p, QByteArray& file)
{
    try {
        QByteArray out;
        MemoryFile f;
        f.out = &out;
        // BigTIFF only where a classic file's 32-bit offsets could not reach
        // the end of the data.
        const std::int64_t bytes = std::int64_t(p.samples.size()) * (p.bits / 8);
        Handle t = Open(f, bytes > (std::int64_t(3) << 30) ? "w8" : "w");
        if (!t)
            return Failure::Writing(Kind::Encoder, f.error);
        TIFF* h = t.get();
        SetFields(h, p, p.height);
        const std::uint32_t rowsPerStrip = TIFFDefaultStripSize(h, 0);
        TIFFSetField(h, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        // Each strip is a deflate stream of its own: bands of strips are
        // compressed side by side, each as libtiff compresses it, and their
        // bytes written in order as they are, the same file as one pass gives.
        const std::int64_t stripBytes = std::int64_t(rowsPerStrip) * p.RowSamples() * (p.bits / 8);
        const std::int64_t perBand = StripsPerBand(stripBytes);
        const std::int64_t strips = (std::int64_t(p.height) + rowsPerStrip - 1) / rowsPerStrip;
        const std::int64_t bands = (strips + perBand - 1) / perBand;
        std::vector<std::vector<QByteArray>> compressed(static_cast<std::size_t>(bands));
        std::vector<Failure> failed(static_cast<std::size_t>(bands));
        const bool all = EveryStripBand(bands, [&](std::int64_t band) {
            const std::int64_t from = band * perBand * rowsPerStrip;
            const std::int64_t to = std::min<std::int64_t>(p.height, (band + 1) * perBand * rowsPerStrip);
            failed[std::size_t(band)] = CompressBand(p, std::int32_t(from), std::int32_t(to - from), rowsPerStrip,
                                                     compressed[std::size_t(band)]);
        });
        if (!all)
            return Failure::Writing(Kind::NoMemory);
        for (const Failure& band : failed)
            if (band)
                return band;
        std::uint32_t strip = 0;
        for (std::vector<QByteArray>& band : compressed)
            for (QByteArray& s : band) {
                if (TIFFWriteRawStrip(h, strip++, s.data(), s.size()) < 0)
                    return WriteFailure(f);
                s = QByteArray();
            }
        if (!TIFFFlush(h))
            return WriteFailure(f);
        t.reset();
        if (!f.error.isEmpty())
            return Failure::Writing(Kind::Encoder, f.error);
        file = std::move(out);
        return {};
    } catch (const std::bad_alloc&) {
        return Failure::Writing(Kind::NoMemory);
    }
}

const Codec kTiffCodec{
    .readsDeep = [](const QByteArray& head, bool) { return IsTiff(head); },
    // libtiff reads the file from memory.
    .readDeep =
        [](const ByteSource& file, const QByteArray&, DeepPicture& picture) {
            const QByteArray bytes = file.All();
            if (bytes.size() != file.Size())
                return Failure::Reading(Failure::Kind::System, QStringLiteral("the file could not be read whole"));
            return DecodeTiff(bytes, picture);
        },
    .writeDeep =
        [](const DeepPicture& picture, QIODevice& device) {
            QByteArray file;
            if (Failure failed = EncodeTiff(picture, file))
                return failed;
            device.write(file);
            return Failure();
        },
    .readsBack =
        [](const ByteSource& file, const DeepPicture& picture) {
            DeepPicture back;
            const QByteArray bytes = file.All();
            return !bytes.isEmpty() && !DecodeTiff(bytes, back) && back.width == picture.width && back.height == picture.height && back.bits == picture.bits;
        },
};

}  // namespace files

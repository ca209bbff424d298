/*
 * Decodes a PNG from a ByteSource into a 32-bit QImage or, for 16-bit files, into samples at their
 * own depth. DecodePng sets up libpng, reads the header, checks the size, allocates the pixels and
 * only then fills them, so the header must come first. One Context, shared with libpng's
 * callbacks, supplies the bytes and remembers what failed. An error leaves libpng by a jump into
 * ReadHeader or ReadPixels, which return false, and the Context then becomes the Failure.
 */
#include "codecs/PngRead.h"

#include <png.h>

#include <QtEndian>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace files {

namespace {

using Kind = Failure::Kind;

// What libpng's callbacks share with the decoder: where the next bytes
// come from, and what went wrong.
struct Context {
    const ByteSource* source = nullptr;
    std::int64_t at = 0;
    // Read ahead in pieces, so that libpng's many small reads cost no call each.
    std::vector<char> buffer;
    // The buffer holds the file's bytes from bufferAt up to, not including, bufferEnd. Both start
    // equal, so the first read fills it.
    std::int64_t bufferAt = 0, bufferEnd = 0;
    // Kept apart from the message, since libpng's error carries only text and would otherwise pass
    // for damage.
    bool noMemory = false;
    bool truncated = false;
    bool readError = false;
    char error[256] = {};
};

Context& ContextOf(png_structp png) { return *static_cast<Context*>(png_get_io_ptr(png)); }

// Must not return: libpng counts on its error function to leave by a jump.
void OnError(png_structp png, png_const_charp message)
{
    auto* c = static_cast<Context*>(png_get_error_ptr(png));
    // The first message wins, as the one nearest the cause.
    if (c->error[0] == '\0')
        std::snprintf(c->error, sizeof c->error, "%s", message ? message : "damaged data");
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

png_voidp OnMalloc(png_structp png, png_alloc_size_t size)
{
    void* p = std::malloc(size);
    if (!p)
        static_cast<Context*>(png_get_mem_ptr(png))->noMemory = true;
    return p;
}

void OnFree(png_structp, png_voidp p) { std::free(p); }

// Delivers exactly n bytes or raises an error. With 65536 bytes buffered from 0, a read of 10 at
// 65530 copies 6, refills at 65536 and copies the other 4.
void OnRead(png_structp png, png_bytep to, png_size_t n)
{
    Context& c = ContextOf(png);
    std::size_t done = 0;
    while (done < n) {
        if (c.at >= c.bufferAt && c.at < c.bufferEnd) {
            const std::size_t take = std::min<std::size_t>(n - done, std::size_t(c.bufferEnd - c.at));
            std::memcpy(to + done, c.buffer.data() + (c.at - c.bufferAt), take);
            done += take;
            c.at += std::int64_t(take);
            continue;
        }
        const std::int64_t got = c.source->ReadAt(c.at, c.buffer.data(), std::int64_t(c.buffer.size()));
        // Zero is the end of the file, a negative count a failed read. A short read is neither:
        // the loop comes back for the rest.
        if (got <= 0) {
            (got < 0 ? c.readError : c.truncated) = true;
            png_error(png, got < 0 ? "the file cannot be read" : "the file is truncated");
        }
        // `at` has not moved, so the next turn copies from the buffer's start.
        c.bufferAt = c.at;
        c.bufferEnd = c.at + got;
    }
}

// libpng's structures, freed however the decoding ends.
struct Png {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~Png() { png_destroy_read_struct(&png, &info, nullptr); }
};

// What the header says, and the rows as they will be decoded.
struct Header {
    png_uint_32 width = 0, height = 0;
    int depth = 0, colourType = 0, channels = 0;
    bool alpha = false;
    png_size_t rowBytes = 0;
};

// Each of the two steps below runs inside libpng's error handling: a
// jump back from libpng lands on its setjmp, with nothing of ours to be
// destroyed on the way. False on an error.
bool ReadHeader(Png& p, Header& h)
{
    // ReadPixels sets its own jump target again, because this one is dead once the function
    // returns.
    if (setjmp(png_jmpbuf(p.png)))
        return false;
    // Stops before the pixel data; a tRNS chunk comes earlier, so transparency is known from here
    // on.
    png_read_info(p.png, p.info);
    int interlace = 0;
    png_get_IHDR(p.png, p.info, &h.width, &h.height, &h.depth, &h.colourType, &interlace, nullptr, nullptr);
    const bool transparentColour = png_get_valid(p.png, p.info, PNG_INFO_tRNS) != 0;
    h.alpha = (h.colourType & PNG_COLOR_MASK_ALPHA) != 0 || transparentColour;
    // The depth in `h` stays the file's, but a palette has at most 8 bits, so it takes the 32-bit
    // branch below.
    if (h.colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(p.png);
    if (h.colourType == PNG_COLOR_TYPE_GRAY && h.depth < 8)
        png_set_expand_gray_1_2_4_to_8(p.png);
    if (transparentColour)
        png_set_tRNS_to_alpha(p.png);
    const bool grey = (h.colourType & PNG_COLOR_MASK_COLOR) == 0;
    if (h.depth == 16) {
        // At its depth: the samples in the machine's order, grey kept grey.
        if (Q_BYTE_ORDER == Q_LITTLE_ENDIAN)
            png_set_swap(p.png);
        h.channels = (grey ? 1 : 3) + (h.alpha ? 1 : 0);
    } else {
        // Qt's 32-bit pixels: blue, green, red, alpha in memory.
        if (grey)
            png_set_gray_to_rgb(p.png);
        png_set_bgr(p.png);
        // The fourth byte is filled with 0xFF, so a picture without alpha still has 4 bytes a
        // pixel.
        if (!h.alpha)
            png_set_filler(p.png, 0xFF, PNG_FILLER_AFTER);
        h.channels = 4;
    }
    // Lets png_read_image go over an interlaced file's passes; it has to be set before the update
    // below fixes the output layout.
    png_set_interlace_handling(p.png);
    png_read_update_info(p.png, p.info);
    // The size after the conversions: an 8-bit RGB row of 100 pixels is 300 bytes in the file but
    // 400 here.
    h.rowBytes = png_get_rowbytes(p.png, p.info);
    return true;
}

// `rows` needs one pointer for each row of the picture, each to rowBytes writable bytes. The array
// belongs to the caller, so a jump skips no destructor.
bool ReadPixels(Png& p, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(p.png)))
        return false;
    png_read_image(p.png, rows);
    // Through the end chunk: damage after the pixels is damage too.
    png_read_end(p.png, nullptr);
    return true;
}

// libpng's words, in ours: a sentence's capital lowered ("Not enough image
// data"), a chunk's name kept ("IDAT: CRC error").
QString Reason(const Context& c)
{
    QString why = QString::fromLatin1(c.error);
    if (why.size() > 1 && why[0].isUpper() && why[1].isLower())
        why[0] = why[0].toLower();
    return why;
}

Failure Refused(const Context& c)
{
    // Asked first, since a failed allocation may also leave a libpng message that would read as
    // damage.
    if (c.noMemory)
        return Failure::Reading(Kind::NoMemory);
    if (c.readError)
        return Failure::Reading(Kind::System, Reason(c));
    return Failure::Reading(Kind::Damaged, Reason(c));
}

Failure CheckSize(const Header& h, SizeCheck fits)
{
    // Sides come first: past this check the product is at most 10^12, which fits 64 bits.
    if (h.width > png_uint_32(kMostPngSide) || h.height > png_uint_32(kMostPngSide)) {
        Failure f = Failure::Reading(Kind::TooLarge,
                                     QStringLiteral("%1 x %2 pixels, more than a PNG side of %3 that is read")
                                         .arg(h.width).arg(h.height).arg(kMostPngSide));
        f.size = QSize(int(h.width), int(h.height));
        f.limit = kMostPngSide;
        // Tells that `limit` counts pixels along a side, where PictureTooLarge gives megapixels.
        f.limitIsSide = true;
        return f;
    }
    const std::int64_t w = h.width, ht = h.height;
    if (w * ht > MaxPicturePixels() || (fits && !fits(w, ht)))
        return PictureTooLarge(w, ht);
    return {};
}

}  // namespace

bool IsPng(const QByteArray& head) { return head.startsWith("\x89PNG\r\n\x1a\n"); }

bool IsPng16(const QByteArray& head)
{
    // The signature takes 8 bytes and the chunk length 4, so the type is at 12, width at 16,
    // height at 20 and depth at 24.
    return IsPng(head) && head.size() > 25 && head.mid(12, 4) == "IHDR" && head[24] == 16;
}

// `out` is assigned only on success; after a failure it is as the caller left it.
Failure DecodePng(const ByteSource& source, PngPixels& out, SizeCheck fits)
{
    try {
        // Declared before `p`, so it outlives the libpng structures that hold its address.
        Context c;
        c.source = &source;
        // Its size is the length of each read, so it must be set before libpng asks for bytes.
        c.buffer.resize(std::size_t(1) << 16);
        Png p;
        p.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &c, OnError, OnWarning, &c, OnMalloc, OnFree);
        if (!p.png)
            return Failure::Reading(Kind::NoMemory);
        p.info = png_create_info_struct(p.png);
        if (!p.info)
            return Failure::Reading(Kind::NoMemory);
        png_set_read_fn(p.png, &c, OnRead);
        // Sides are limited below, with a reason of our own.
        png_set_user_limits(p.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
        Header h;
        if (!ReadHeader(p, h))
            return Refused(c);
        if (Failure tooLarge = CheckSize(h, fits))
            return tooLarge;
        std::vector<png_bytep> rows(h.height);
        PngPixels result;
        if (h.depth == 16) {
            DeepPicture& d = result.picture;
            d.width = std::int32_t(h.width);
            d.height = std::int32_t(h.height);
            d.bits = 16;
            d.channels = h.channels;
            // libpng writes rowBytes through each row pointer, so a mismatch would run past the
            // samples or leave gaps.
            if (h.rowBytes != png_size_t(d.RowSamples()) * 2)
                return Failure::Reading(Kind::Undecodable, QStringLiteral("a PNG layout not read here"));
            d.samples.resize(std::size_t(d.RowSamples()) * h.height);
            for (png_uint_32 y = 0; y < h.height; ++y)
                rows[y] = reinterpret_cast<png_bytep>(d.samples.data() + std::size_t(y) * std::size_t(d.RowSamples()));
            result.deep = true;
        } else {
            result.image = QImage(int(h.width), int(h.height), h.alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
            if (result.image.isNull())
                return Failure::Reading(Kind::NoMemory);
            // The same guard for the image, whose rows take 4 bytes a pixel.
            if (h.rowBytes != png_size_t(h.width) * 4)
                return Failure::Reading(Kind::Undecodable, QStringLiteral("a PNG layout not read here"));
            for (png_uint_32 y = 0; y < h.height; ++y)
                rows[y] = result.image.scanLine(int(y));
        }
        // Rows decoded before an error are dropped with `result`; no partial picture is handed
        // out.
        if (!ReadPixels(p, rows.data()))
            return Refused(c);
        out = std::move(result);
        return {};
    } catch (const std::bad_alloc&) {
        // From our own vectors; libpng's failed allocations arrive through noMemory instead.
        return Failure::Reading(Kind::NoMemory);
    }
}

// Without a SizeCheck, the side and pixel limits still hold. A PNG of lower depth is decoded whole
// before it is refused, so IsPng16 is the cheap test to make first.
Failure ReadPng16(const ByteSource& file, DeepPicture& picture)
{
    PngPixels png;
    if (Failure failed = DecodePng(file, png))
        return failed;
    if (!png.deep)
        return Failure::Reading(Failure::Kind::Undecodable, QStringLiteral("not a 16-bit PNG"));
    picture = std::move(png.picture);
    return {};
}

}  // namespace files

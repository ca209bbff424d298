#include "codecs/Jpeg.h"
#include "codecs/JpegCommon.h"

#include "codecs/Convert.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace files {

using namespace jpeg;

namespace {

// One strip encoded as a picture of its own, into a buffer the strip owns:
// libjpeg's own memory destination frees its buffer as it grows it and
// hands the new one back only at the end, so after a failure part-way the
// caller cannot tell what is still its to free.
struct Strip {
    jpeg_destination_mgr destination{};
    unsigned char* data = nullptr;  // malloc'd, grown with realloc
    std::size_t capacity = 0;
    std::size_t size = 0;
    bool noMemory = false;
    char message[JMSG_LENGTH_MAX] = {};
    Strip() = default;
    Strip(const Strip&) = delete;
    Strip& operator=(const Strip&) = delete;
    ~Strip() { std::free(data); }
};

// The destination's callbacks; `client_data` of the compressor is its strip.
Strip& StripOf(j_compress_ptr c) { return *static_cast<Strip*>(c->client_data); }

extern "C" void StartStrip(j_compress_ptr c)
{
    Strip& s = StripOf(c);
    s.size = 0;
    if (!s.data) {
        s.capacity = std::size_t(64) << 10;
        s.data = static_cast<unsigned char*>(std::malloc(s.capacity));
        if (!s.data) {
            s.capacity = 0;
            ERREXIT1(c, JERR_OUT_OF_MEMORY, 0);
        }
    }
    s.destination.next_output_byte = s.data;
    s.destination.free_in_buffer = s.capacity;
}

// The buffer is full: twice the room, the strip's pointer always the live one.
extern "C" boolean GrowStrip(j_compress_ptr c)
{
    Strip& s = StripOf(c);
    const std::size_t bigger = s.capacity * 2;
    auto* grown = static_cast<unsigned char*>(std::realloc(s.data, bigger));
    if (!grown)
        ERREXIT1(c, JERR_OUT_OF_MEMORY, 1);
    s.data = grown;
    s.destination.next_output_byte = grown + s.capacity;
    s.destination.free_in_buffer = bigger - s.capacity;
    s.capacity = bigger;
    return TRUE;
}

extern "C" void EndStrip(j_compress_ptr c)
{
    Strip& s = StripOf(c);
    s.size = s.capacity - s.destination.free_in_buffer;
}

// Nothing with a destructor lives in this frame, which the error path leaves
// by longjmp.
bool EncodeStrip(const uchar* bits, qsizetype pitch, int width, int rows, int quality, int dotsPerInch,
                 ChromaSampling sampling, Strip& strip)
{
    jpeg_compress_struct c;
    ErrorManager errors;
    c.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = LeaveOnError;
    errors.base.emit_message = NoteWarning;  // never printed
    if (setjmp(errors.jump)) {
        strip.noMemory = errors.base.msg_code == JERR_OUT_OF_MEMORY;
        (*errors.base.format_message)(reinterpret_cast<j_common_ptr>(&c), strip.message);
        jpeg_destroy_compress(&c);
        return false;
    }
    jpeg_create_compress(&c);
    c.client_data = &strip;
    strip.destination.init_destination = StartStrip;
    strip.destination.empty_output_buffer = GrowStrip;
    strip.destination.term_destination = EndStrip;
    c.dest = &strip.destination;
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(rows);
    c.input_components = 3;
    c.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    // The luma's sampling factors against the chroma's 1 x 1.
    c.comp_info[0].h_samp_factor = sampling == ChromaSampling::Full444 ? 1 : 2;
    c.comp_info[0].v_samp_factor = sampling == ChromaSampling::Quarter420 ? 2 : 1;
    c.density_unit = 1;
    c.X_density = c.Y_density = UINT16(dotsPerInch);
    jpeg_start_compress(&c, TRUE);
    JSAMPROW lines[kMcu];
    while (c.next_scanline < c.image_height) {
        const int n = std::min<int>(kMcu, int(c.image_height - c.next_scanline));
        for (int i = 0; i < n; ++i)
            lines[i] = const_cast<JSAMPROW>(bits + (qsizetype(c.next_scanline) + i) * pitch);
        jpeg_write_scanlines(&c, lines, JDIMENSION(n));
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return true;
}

// Where the segment with `marker` starts in an encoder's own output, and
// where it ends; -1 when it is not there up to the scan header.
qsizetype FindSegment(const Strip& s, uchar marker, qsizetype* end)
{
    qsizetype found = -1;
    WalkHeader(s.data, qsizetype(s.size), [&](uchar m, qsizetype at, qsizetype length) {
        if (m != marker)
            return true;
        found = at;
        *end = at + 2 + length;
        return false;  // found: no need to go on
    });
    return found;
}

// The MCU's size for a sampling.
QSize McuOf(ChromaSampling sampling)
{
    return sampling == ChromaSampling::Full444 ? QSize(8, 8)
           : sampling == ChromaSampling::Half422 ? QSize(16, 8)
                                                 : QSize(kMcu, kMcu);
}

// Strips from a megapixel on; below, one pass.
Layout LayoutOf(const QImage& image, ChromaSampling sampling)
{
    const QSize mcu = McuOf(sampling);
    Layout layout = LayoutFor(image.width(), image.height(), mcu.width(), mcu.height());
    if (std::int64_t(image.width()) * image.height() < (1 << 20) && layout.strips > 1) {
        layout.stripRows = (image.height() + mcu.height() - 1) / mcu.height() * mcu.height();
        layout.strips = 1;
    }
    return layout;
}

}  // namespace

ChromaSampling SamplingFor(int quality) { return quality >= 90 ? ChromaSampling::Full444 : ChromaSampling::Quarter420; }

bool JpegInStrips(const QImage& image)
{
    if (image.format() != QImage::Format_BGR888 || std::int64_t(image.width()) * image.height() < (1 << 20) ||
        image.width() > JPEG_MAX_DIMENSION || image.height() > JPEG_MAX_DIMENSION)
        return false;
    return LayoutFor(image.width(), image.height()).strips >= 2;
}

Failure WriteJpegInStrips(const QImage& image, int quality, int dotsPerInch, QIODevice& device,
                          ChromaSampling sampling)
{
    const Layout layout = LayoutOf(image, sampling);
    if (layout.strips <= 0)
        return Failure::Writing(Failure::Kind::Encoder, QStringLiteral("a picture too wide for a JPEG"));
    std::vector<Strip> strips(std::size_t(layout.strips));
    const uchar* const bits = image.constBits();
    const qsizetype pitch = image.bytesPerLine();
    const bool encoded = EveryBand(
        layout.strips,
        [&](std::int64_t k) {
            const int y = int(k) * layout.stripRows;
            return EncodeStrip(bits + y * pitch, pitch, image.width(), std::min(layout.stripRows, image.height() - y),
                               quality, dotsPerInch, sampling, strips[std::size_t(k)]);
        },
        1);
    if (!encoded) {
        for (const Strip& s : strips)
            if (s.message[0] != '\0') {
                return s.noMemory ? Failure::Writing(Failure::Kind::NoMemory)
                                  : Failure::Writing(Failure::Kind::Encoder, QString::fromLatin1(s.message));
            }
        return Failure::Writing(Failure::Kind::NoMemory);  // a strip's memory, outside the library
    }

    // The first strip's header, for the whole height and with the restart
    // interval, then each strip's scan data between restart markers.
    qsizetype frameEnd = 0, scanEnd = 0;
    const Strip& first = strips.front();
    const qsizetype frame = FindSegment(first, 0xC0, &frameEnd);
    const qsizetype scan = FindSegment(first, 0xDA, &scanEnd);
    if (frame < 0 || scan < 0) {
        return Failure::Writing(Failure::Kind::Encoder, QStringLiteral("the encoder wrote no frame or scan header"));
    }
    QByteArray head(reinterpret_cast<const char*>(first.data), scan);
    head[frame + 5] = char(image.height() >> 8);
    head[frame + 6] = char(image.height() & 0xFF);
    // One strip is the whole picture, as one pass writes it: no restarts.
    if (strips.size() > 1) {
        const unsigned interval = unsigned(layout.mcuColumns) * unsigned(layout.stripRows / McuOf(sampling).height());
        head += QByteArray("\xFF\xDD\x00\x04", 4);
        head += char(interval >> 8);
        head += char(interval & 0xFF);
    }
    head.append(reinterpret_cast<const char*>(first.data) + scan, scanEnd - scan);
    device.write(head);
    for (std::size_t k = 0; k < strips.size(); ++k) {
        const Strip& s = strips[k];
        qsizetype start = 0;
        if (FindSegment(s, 0xDA, &start) < 0 || s.size < std::size_t(start) + 2 || s.data[s.size - 2] != 0xFF ||
            s.data[s.size - 1] != 0xD9) {
            return Failure::Writing(Failure::Kind::Encoder, QStringLiteral("the encoder wrote no complete scan"));
        }
        if (k > 0) {
            const char restart[2] = {char(0xFF), char(0xD0 + (k - 1) % 8)};
            device.write(restart, 2);
        }
        device.write(reinterpret_cast<const char*>(s.data) + start, qint64(s.size) - start - 2);
    }
    device.write("\xFF\xD9", 2);
    return {};
}

}  // namespace files

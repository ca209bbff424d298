#include "platform/Jpeg.h"

#include "platform/Drawing.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

namespace platform {

namespace {

// The encoder's minimum coded unit with its usual sampling (luma at full
// size, both chroma planes halved each way): 16 x 16 pixels.
constexpr int kMcu = 16;
// At most this many strips: enough to keep every core busy, few enough that
// the markers between them cost nothing.
constexpr int kMostStrips = 64;
constexpr unsigned kMostMcusBetweenRestarts = 65535;

struct Layout {
    int mcuColumns = 0;
    int stripRows = 0;  // pixel rows per strip, a multiple of kMcu
    int strips = 0;
};

Layout LayoutFor(int width, int height)
{
    Layout l;
    l.mcuColumns = (width + kMcu - 1) / kMcu;
    const int mcuRows = (height + kMcu - 1) / kMcu;
    if (l.mcuColumns <= 0 || unsigned(l.mcuColumns) > kMostMcusBetweenRestarts)
        return l;
    const int byCount = (mcuRows + kMostStrips - 1) / kMostStrips;
    const int byInterval = int(kMostMcusBetweenRestarts / unsigned(l.mcuColumns));
    const int stripMcuRows = std::max(1, std::min(byCount, byInterval));
    l.stripRows = stripMcuRows * kMcu;
    l.strips = (mcuRows + stripMcuRows - 1) / stripMcuRows;
    return l;
}

// libjpeg reports errors by calling error_exit, which must not return.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    bool warned = false;
};

extern "C" void LeaveOnError(j_common_ptr common)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(common->err)->jump, 1);
}

// Warnings (level -1) mark damaged data; traces are of no concern.
extern "C" void NoteWarning(j_common_ptr common, int level)
{
    if (level < 0)
        reinterpret_cast<ErrorManager*>(common->err)->warned = true;
}

// Where the decoded rows go, once the header gives the size.
struct Rows {
    QImage image;
    static uchar* Allocate(Rows* rows, int width, int height, qsizetype* pitch)
    {
        try {
            rows->image = QImage(width, height, QImage::Format_BGR888);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        *pitch = rows->image.bytesPerLine();
        return rows->image.isNull() ? nullptr : rows->image.bits();
    }
};

// Nothing with a destructor lives in this frame, which the error path leaves
// by longjmp. False when the file is not one of the kind decoded here or
// the decoder failed or warned.
bool DecodeInto(const uchar* data, std::size_t size, Rows* rows)
{
    jpeg_decompress_struct c;
    ErrorManager errors;
    c.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = LeaveOnError;
    errors.base.emit_message = NoteWarning;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&c);
        return false;
    }
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&c, TRUE) != JPEG_HEADER_OK || c.num_components != 3 || c.jpeg_color_space != JCS_YCbCr ||
        c.data_precision != 8 || errors.warned) {
        jpeg_destroy_decompress(&c);
        return false;
    }
    c.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&c);
    qsizetype pitch = 0;
    uchar* const bits = Rows::Allocate(rows, int(c.output_width), int(c.output_height), &pitch);
    if (!bits) {
        jpeg_destroy_decompress(&c);
        return false;
    }
    JSAMPROW lines[kMcu];
    while (c.output_scanline < c.output_height) {
        const int n = std::min<int>(kMcu, int(c.output_height - c.output_scanline));
        for (int i = 0; i < n; ++i)
            lines[i] = bits + (qsizetype(c.output_scanline) + i) * pitch;
        jpeg_read_scanlines(&c, lines, JDIMENSION(n));
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return !errors.warned;
}

// One strip encoded as a picture of its own.
struct Strip {
    unsigned char* data = nullptr;  // from the library's memory destination: free()
    unsigned long size = 0;
    bool noMemory = false;
    char message[JMSG_LENGTH_MAX] = {};
    Strip() = default;
    Strip(const Strip&) = delete;
    Strip& operator=(const Strip&) = delete;
    ~Strip() { std::free(data); }
};

// Nothing with a destructor lives in this frame, which the error path leaves
// by longjmp.
bool EncodeStrip(const uchar* bits, qsizetype pitch, int width, int rows, int quality, int dotsPerInch, Strip& strip)
{
    jpeg_compress_struct c;
    ErrorManager errors;
    c.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = LeaveOnError;
    if (setjmp(errors.jump)) {
        strip.noMemory = errors.base.msg_code == JERR_OUT_OF_MEMORY;
        (*errors.base.format_message)(reinterpret_cast<j_common_ptr>(&c), strip.message);
        jpeg_destroy_compress(&c);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &strip.data, &strip.size);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(rows);
    c.input_components = 3;
    c.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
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
// where it ends; -1 when it is not there before the scan.
qsizetype FindSegment(const Strip& s, uchar marker, qsizetype* end)
{
    qsizetype at = 2;  // after SOI
    while (at + 4 <= qsizetype(s.size) && s.data[at] == 0xFF) {
        const qsizetype next = at + 2 + ((qsizetype(s.data[at + 2]) << 8) | s.data[at + 3]);
        if (s.data[at + 1] == marker) {
            *end = next;
            return next <= qsizetype(s.size) ? at : -1;
        }
        if (s.data[at + 1] == 0xDA)
            return -1;
        at = next;
    }
    return -1;
}

}  // namespace

QImage ReadJpeg(const QByteArray& file)
{
    Rows rows;
    if (!DecodeInto(reinterpret_cast<const uchar*>(file.constData()), std::size_t(file.size()), &rows))
        return QImage();
    return rows.image;
}

bool JpegInStrips(const QImage& image)
{
    if (image.format() != QImage::Format_BGR888 || std::int64_t(image.width()) * image.height() < (1 << 20) ||
        image.width() > JPEG_MAX_DIMENSION || image.height() > JPEG_MAX_DIMENSION)
        return false;
    return LayoutFor(image.width(), image.height()).strips >= 2;
}

JpegStripsResult WriteJpegInStrips(const QImage& image, int quality, int dotsPerInch, QIODevice& device, QString* why)
{
    const Layout layout = LayoutFor(image.width(), image.height());
    std::vector<Strip> strips(std::size_t(layout.strips));
    const uchar* const bits = image.constBits();
    const qsizetype pitch = image.bytesPerLine();
    const bool encoded = EveryBand(
        layout.strips,
        [&](std::int64_t k) {
            const int y = int(k) * layout.stripRows;
            return EncodeStrip(bits + y * pitch, pitch, image.width(), std::min(layout.stripRows, image.height() - y),
                               quality, dotsPerInch, strips[std::size_t(k)]);
        },
        1);
    if (!encoded) {
        for (const Strip& s : strips)
            if (s.message[0] != '\0') {
                *why = QString::fromLatin1(s.message);
                return s.noMemory ? JpegStripsResult::NoMemory : JpegStripsResult::Failed;
            }
        *why = QStringLiteral("not enough memory to encode the picture");
        return JpegStripsResult::NoMemory;
    }

    // The first strip's header, for the whole height and with the restart
    // interval, then each strip's scan data between restart markers.
    qsizetype frameEnd = 0, scanEnd = 0;
    const Strip& first = strips.front();
    const qsizetype frame = FindSegment(first, 0xC0, &frameEnd);
    const qsizetype scan = FindSegment(first, 0xDA, &scanEnd);
    if (frame < 0 || scan < 0) {
        *why = QStringLiteral("the encoder wrote no frame or scan header");
        return JpegStripsResult::Failed;
    }
    QByteArray head(reinterpret_cast<const char*>(first.data), scan);
    head[frame + 5] = char(image.height() >> 8);
    head[frame + 6] = char(image.height() & 0xFF);
    const unsigned interval = unsigned(layout.mcuColumns) * unsigned(layout.stripRows / kMcu);
    head += QByteArray("\xFF\xDD\x00\x04", 4);
    head += char(interval >> 8);
    head += char(interval & 0xFF);
    head.append(reinterpret_cast<const char*>(first.data) + scan, scanEnd - scan);
    device.write(head);
    for (std::size_t k = 0; k < strips.size(); ++k) {
        const Strip& s = strips[k];
        qsizetype start = 0;
        if (FindSegment(s, 0xDA, &start) < 0 || s.size < std::size_t(start) + 2 || s.data[s.size - 2] != 0xFF ||
            s.data[s.size - 1] != 0xD9) {
            *why = QStringLiteral("the encoder wrote no complete scan");
            return JpegStripsResult::Failed;
        }
        if (k > 0) {
            const char restart[2] = {char(0xFF), char(0xD0 + (k - 1) % 8)};
            device.write(restart, 2);
        }
        device.write(reinterpret_cast<const char*>(s.data) + start, qint64(s.size) - start - 2);
    }
    device.write("\xFF\xD9", 2);
    return JpegStripsResult::Written;
}

}  // namespace platform

// Our own writers, round trip: the fuzzer's bytes make a picture (its size,
// alpha and content), which the PNG-in-pieces, JPEG-in-strips and PPM
// writers write; libpng (through Qt's reader), libjpeg and a reading of our
// own here must give it back: PNG and PPM exactly, JPEG as the pixels of
// one whole encoding of it by libjpeg. At depth (8 or 16 bits, grey or
// colour, with or without alpha) TIFF, PNG and PGM/PPM written by our
// encoders and read back by our decoders give exactly the samples. A
// difference aborts.
#include "codecs/FileStructure.h"
#include "codecs/Jpeg.h"
#include "codecs/PngRead.h"
#include "codecs/PngWrite.h"
#include "files/Deep.h"
#include "files/Writer.h"
#include "tests/LibjpegEncode.h"

#include <QBuffer>
#include <QImage>
#include <QtGlobal>

#include <sys/mman.h>
#include <unistd.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include <jpeglib.h>

namespace {

void Quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

struct Errors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

extern "C" void Leave(j_common_ptr c) { std::longjmp(reinterpret_cast<Errors*>(c->err)->jump, 1); }
extern "C" void Silent(j_common_ptr, int) {}

// libjpeg's decoding into 24-bit rows; a null image when it fails.
QImage DecodeWithLibjpeg(const QByteArray& file)
{
    QImage image;
    jpeg_decompress_struct c;
    Errors errors;
    c.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = Leave;
    errors.base.emit_message = Silent;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&c);
        return QImage();
    }
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(file.constData()), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&c, TRUE);
    c.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&c);
    image = QImage(int(c.output_width), int(c.output_height), QImage::Format_BGR888);
    while (c.output_scanline < c.output_height) {
        JSAMPROW row = image.scanLine(int(c.output_scanline));
        jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return image;
}

// The whole picture encoded by libjpeg in one piece, with the settings the
// strips use.
QByteArray EncodeWhole(const QImage& image, int quality)
{
    LibjpegSettings settings;
    settings.in = JCS_EXT_BGR;
    settings.quality = quality;
    return EncodeWithLibjpeg(image.constBits(), long(image.bytesPerLine()), image.width(), image.height(), settings);
}

[[noreturn]] void Mismatch(const char* what, const QImage& image)
{
    std::fprintf(stderr, "round trip differs: %s, %d x %d\n", what, image.width(), image.height());
    std::abort();
}

[[noreturn]] void Mismatch(const char* what, const files::DeepPicture& p)
{
    std::fprintf(stderr, "round trip at depth differs: %s, %d x %d, %d channels of %d bits\n", what, p.width, p.height,
                 p.channels, p.bits);
    std::abort();
}

// Colour c (0 to 2) of pixel i, the grey for all three of a grey picture;
// and its alpha, the largest sample where it has none.
std::uint16_t Colour(const files::DeepPicture& p, std::size_t i, int c)
{
    return p.samples[i * std::size_t(p.channels) + std::size_t(p.Grey() ? 0 : c)];
}

std::uint16_t AlphaOf(const files::DeepPicture& p, std::size_t i)
{
    return p.Alpha() ? p.samples[i * std::size_t(p.channels) + std::size_t(p.channels - 1)]
                     : std::uint16_t(p.bits == 8 ? 255 : 65535);
}

void CheckAtDepth(const files::DeepPicture& p, const char* format)
{
    QByteArray file;
    QBuffer device(&file);
    device.open(QIODevice::WriteOnly);
    if (files::EncodeDeep(p, format, device))
        return;  // refused (colour as PGM) or out of memory
    const std::size_t pixels = std::size_t(p.width) * std::size_t(p.height);
    if (p.bits == 8 && std::strcmp(format, "png") == 0) {
        // An 8-bit PNG reads as 32-bit pixels.
        files::PngPixels back;
        const files::MemorySource source(file);
        if (files::DecodePng(source, back) || back.deep || back.image.size() != QSize(p.width, p.height))
            Mismatch(format, p);
        for (std::size_t i = 0; i < pixels; ++i) {
            const QRgb px = back.image.pixel(int(i % std::size_t(p.width)), int(i / std::size_t(p.width)));
            const int got[3] = {qRed(px), qGreen(px), qBlue(px)};
            for (int c = 0; c < 3; ++c)
                if (got[c] != Colour(p, i, c))
                    Mismatch(format, p);
            if (qAlpha(px) != AlphaOf(p, i))
                Mismatch(format, p);
        }
        return;
    }
    if (p.bits == 8 && std::strcmp(format, "tiff") != 0)
        return;  // 8-bit anymaps are the 24-bit reader's, checked above
    files::DeepPicture back;
    files::Failure failure;
    if (!files::ReadDeep(file, back, failure) || failure || back.width != p.width || back.height != p.height ||
        back.bits != p.bits)
        Mismatch(format, p);
    const bool anymap = std::strcmp(format, "tiff") != 0 && std::strcmp(format, "png") != 0;
    const int channels = anymap ? (std::strcmp(format, "pgm") == 0 ? 1 : 3) : p.channels;
    if (back.channels != channels)
        Mismatch(format, p);
    for (std::size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < channels; ++c)
            if (back.samples[i * std::size_t(channels) + std::size_t(c)] !=
                (anymap ? Colour(p, i, c) : p.samples[i * std::size_t(p.channels) + std::size_t(c)]))
                Mismatch(format, p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = [] {
        qInstallMessageHandler(&Quiet);
        return true;
    }();
    (void)ready;
    if (size < 5)
        return 0;
    // The first bytes choose the picture: its size, alpha, the JPEG quality;
    // the rest are its samples, over and over.
    const int width = 1 + ((data[0] | (data[1] & 3) << 8) % 320);
    const int height = 1 + (data[2] % 200);
    const bool alpha = (data[3] & 1) != 0;
    const int quality = 1 + data[4] % 100;
    const std::uint8_t* samples = data + 5;
    const std::size_t count = size - 5;
    std::size_t at = 0;
    const auto next = [&] { return count ? samples[at++ % count] : std::uint8_t(0); };
    QImage rows(width, height, QImage::Format_BGR888);
    QImage argb(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        uchar* r = rows.scanLine(y);
        auto* a = reinterpret_cast<QRgb*>(argb.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const std::uint8_t b = next(), g = next(), red = next();
            r[3 * x] = b;
            r[3 * x + 1] = g;
            r[3 * x + 2] = red;
            a[x] = qRgba(red, g, b, alpha ? next() : 255);
        }
    }

    // PNG in pieces, read back by libpng: exactly the pixels and alpha.
    {
        const QImage input = alpha ? argb : argb.convertToFormat(QImage::Format_RGB32);
        QByteArray file;
        QBuffer device(&file);
        device.open(QIODevice::WriteOnly);
        if (!files::WritePngInPieces(input, data[4] % 10, device)) {
            const QImage back = QImage::fromData(file, "png").convertToFormat(QImage::Format_ARGB32);
            if (back != argb)
                Mismatch("PNG", argb);
        }
    }
    // JPEG in strips, decoded by libjpeg: the pixels of one whole encoding.
    {
        QByteArray file;
        QBuffer device(&file);
        device.open(QIODevice::WriteOnly);
        if (!files::WriteJpegInStrips(rows, quality, 96, device)) {
            const QImage strips = DecodeWithLibjpeg(file);
            const QImage whole = DecodeWithLibjpeg(EncodeWhole(rows, quality));
            if (strips.isNull() || strips != whole)
                Mismatch("JPEG", rows);
        }
    }
    // At depth, through our own encoders and decoders.
    {
        files::DeepPicture p;
        p.width = std::min(width, 48);
        p.height = std::min(height, 48);
        p.channels = 1 + (data[3] >> 1) % 4;
        p.bits = (data[3] & 8) != 0 ? 16 : 8;
        p.samples.resize(std::size_t(p.RowSamples()) * std::size_t(p.height));
        for (std::uint16_t& v : p.samples)
            v = p.bits == 16 ? std::uint16_t(next() << 8 | next()) : next();
        for (const char* format : {"tiff", "png", "ppm", "pgm"})
            CheckAtDepth(p, format);
    }
    // PPM through the stream writer, read here: exactly the bytes.
    {
        const int fd = memfd_create("fuzz-ppm", MFD_CLOEXEC);
        if (fd >= 0) {
            if (!files::WritePicture(rows, fd, "ppm")) {
                const QByteArray head = QByteArray("P6\n") + QByteArray::number(width) + ' ' +
                                        QByteArray::number(height) + "\n255\n";
                QByteArray file(head.size() + 3 * qsizetype(width) * height + 1, '\0');
                const ssize_t n = pread(fd, file.data(), std::size_t(file.size()), 0);
                bool same = n == file.size() - 1 && file.startsWith(head);
                for (int y = 0; same && y < height; ++y)
                    for (int x = 0; same && x < width; ++x) {
                        const uchar* in = rows.constScanLine(y) + 3 * x;
                        const char* out = file.constData() + head.size() + (qsizetype(y) * width + x) * 3;
                        same = uchar(out[0]) == in[2] && uchar(out[1]) == in[1] && uchar(out[2]) == in[0];
                    }
                if (!same)
                    Mismatch("PPM", rows);
            }
            close(fd);
        }
    }
    return 0;
}

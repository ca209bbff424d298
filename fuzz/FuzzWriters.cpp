// Our own writers, round trip: the fuzzer's bytes make a picture (its size,
// alpha and content), which the PNG-in-pieces, JPEG-in-strips and PPM
// writers write; libpng (through Qt's reader), libjpeg and a reading of our
// own here must give it back: PNG and PPM exactly, JPEG as the pixels of
// one whole encoding of it by libjpeg. A difference aborts.
#include "files/Jpeg.h"
#include "files/Writer.h"
#include "files/Png.h"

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
QByteArray EncodeWithLibjpeg(const QImage& image, int quality)
{
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_compress_struct c;
    Errors errors;
    c.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = Leave;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&c);
        std::free(out);
        return QByteArray();
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(image.width());
    c.image_height = JDIMENSION(image.height());
    c.input_components = 3;
    c.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(image.constScanLine(int(c.next_scanline)));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    QByteArray file(reinterpret_cast<const char*>(out), qsizetype(size));
    std::free(out);
    return file;
}

[[noreturn]] void Mismatch(const char* what, const QImage& image)
{
    std::fprintf(stderr, "round trip differs: %s, %d x %d\n", what, image.width(), image.height());
    std::abort();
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
            const QImage whole = DecodeWithLibjpeg(EncodeWithLibjpeg(rows, quality));
            if (strips.isNull() || strips != whole)
                Mismatch("JPEG", rows);
        }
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

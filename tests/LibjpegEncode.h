// A JPEG written by libjpeg itself, the reference the codec tests and the
// writer fuzzer hold our own JPEG code to: rows of 3 samples (RGB or BGR)
// or 4 inks, with the settings given. Empty when libjpeg refuses.
#pragma once

#include <QByteArray>

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstdlib>

#include <jpeglib.h>

struct LibjpegSettings {
    J_COLOR_SPACE in = JCS_RGB;        // JCS_RGB, JCS_EXT_BGR, or JCS_CMYK for four inks
    J_COLOR_SPACE stored = JCS_UNKNOWN;  // as the library chooses; or JCS_CMYK, JCS_YCCK
    int quality = 90;
    int lumaH = 0, lumaV = 0;  // the luma plane's sampling; 0: the library's (2 x 2)
    bool progressive = false;
    int restartRows = 0;       // a restart marker every so many MCU rows,
    unsigned restartMcus = 0;  // or MCUs
};

namespace libjpeg_encode {
struct Errors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};
extern "C" inline void LeaveEncoding(j_common_ptr c) { std::longjmp(reinterpret_cast<Errors*>(c->err)->jump, 1); }
}  // namespace libjpeg_encode

// Nothing with a destructor lives in this frame, which the error path leaves by longjmp.
inline QByteArray EncodeWithLibjpeg(const unsigned char* rows, long pitch, int width, int height,
                                    const LibjpegSettings& s)
{
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_compress_struct c;
    libjpeg_encode::Errors errors;
    c.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = libjpeg_encode::LeaveEncoding;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&c);
        std::free(out);
        return QByteArray();
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(width);
    c.image_height = JDIMENSION(height);
    c.input_components = s.in == JCS_CMYK ? 4 : 3;
    c.in_color_space = s.in;
    jpeg_set_defaults(&c);
    if (s.stored != JCS_UNKNOWN)
        jpeg_set_colorspace(&c, s.stored);
    jpeg_set_quality(&c, s.quality, TRUE);
    if (s.lumaH > 0) {
        c.comp_info[0].h_samp_factor = s.lumaH;
        c.comp_info[0].v_samp_factor = s.lumaV;
    }
    if (s.progressive)
        jpeg_simple_progression(&c);
    c.restart_in_rows = s.restartRows;
    c.restart_interval = s.restartMcus;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rows + long(c.next_scanline) * pitch);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    QByteArray file(reinterpret_cast<const char*>(out), qsizetype(size));
    std::free(out);
    return file;
}

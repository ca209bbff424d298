// A picture at its own depth: 8 or 16 bits a sample, grey or colour, with
// or without alpha, as TIFF, PNG and the portable anymaps hold them.
#pragma once

#include <cstdint>
#include <vector>

namespace files {

struct DeepPicture {
    std::int32_t width = 0, height = 0;
    int channels = 0;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
    int bits = 16;     // per sample as the file held it: 8 or 16
    int pages = 1;     // in the file; only the first is read
    // Interleaved rows without padding; 8-bit samples hold 0 .. 255; colours
    // straight (a TIFF's associated alpha is undone on reading).
    std::vector<std::uint16_t> samples;

    bool Alpha() const { return channels == 2 || channels == 4; }
    bool Grey() const { return channels <= 2; }
    std::int64_t RowSamples() const { return std::int64_t(width) * channels; }
    std::uint16_t Max() const { return bits == 8 ? 255 : 65535; }
};

// The samples of a row as a file holds them: bytes, or two bytes each with
// the most significant first.
void BigEndianSamples(const std::uint16_t* in, std::size_t n, int bits, unsigned char* out);

}  // namespace files

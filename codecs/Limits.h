// How large a picture the readers take: one place for every decoder.
#pragma once

#include "codecs/Failure.h"

#include <cstdint>

namespace files {

// The largest picture that is decoded: 2^28 pixels (256 megapixels). Its
// decoded image takes 1 GiB, its working copies about 1.5 GiB more.
constexpr std::int64_t kMaxPicturePixels = std::int64_t(1) << 28;
// Lowers (or restores) that limit; for fuzzing, where every run must be quick.
void SetMaxPicturePixels(std::int64_t pixels);
std::int64_t MaxPicturePixels();
// The failure for a picture that declares more pixels than that.
Failure PictureTooLarge(std::int64_t width, std::int64_t height);

// The largest file that a picture within the limit may need: 8 bytes a
// pixel (16-bit colour and alpha, uncompressed) and room for metadata.
std::int64_t MaxFileBytes();

// The longest side of a PNG that is read or written in one piece by libpng.
constexpr int kMostPngSide = 1000000;

// A further limit on a picture's size, beside the pixel count: false for a
// size the caller cannot take (one it cannot measure, say).
using SizeCheck = bool (*)(std::int64_t width, std::int64_t height);

}  // namespace files

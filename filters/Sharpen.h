// The entry points the programs use: the shared library's C interface, on
// the 24-bit buffer, with the thread count the program was given.
#pragma once

#include "filters/FastBlur.h"
#include "filters/RecursiveGaussian.h"

#include <unsharp.h>

namespace filters {

inline unsigned LibraryFlags(History history) { return history == History::Float64 ? UNSHARP_PRECISE : 0u; }

// Blurs in place; false (picture untouched) when work memory cannot be had.
inline bool GaussianBlur(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int64_t stride,
                         float radius, History history = History::Float32) noexcept
{
    return unsharp_blur(pixels, width, height, stride, 3, radius, LibraryFlags(history), ThreadCount()) == UNSHARP_OK;
}

// Sharpens in place; false (picture untouched) when work memory cannot be had.
inline bool UnsharpMask(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int64_t stride,
                        float radius, std::int32_t amount, std::int32_t threshold,
                        History history = History::Float32) noexcept
{
    return unsharp_sharpen(pixels, width, height, stride, 3, radius, amount, threshold, LibraryFlags(history),
                           ThreadCount()) == UNSHARP_OK;
}

}  // namespace filters

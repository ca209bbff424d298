// The entry points the image buffer uses.
#pragma once

#include "filters/FastBlur.h"
#include "filters/RecursiveGaussian.h"
#include "filters/UnsharpMask.h"

namespace filters {

// Blurs in place; false (picture untouched) when work memory cannot be had.
inline bool GaussianBlur(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int64_t stride,
                         float radius, History history = History::Float32) noexcept
{
    return FastGaussianBlur(pixels, width, height, stride, radius, {history});
}

// Sharpens in place; false (picture untouched) when work memory cannot be had.
inline bool UnsharpMask(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int64_t stride,
                        float radius, std::int32_t amount, std::int32_t threshold,
                        History history = History::Float32) noexcept
{
    return FastUnsharpMask(pixels, width, height, stride, radius, amount, threshold, {history});
}

}  // namespace filters

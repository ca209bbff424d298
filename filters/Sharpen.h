// The entry points the image buffer uses.
#pragma once

#include "filters/RecursiveGaussian.h"
#include "filters/UnsharpMask.h"

namespace filters {

// Blurs in place; false (picture untouched) when work memory cannot be had.
inline bool GaussianBlur(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int64_t stride,
                         float radius) noexcept
{
    return GaussianBlurReference(pixels, width, height, stride, radius);
}

}  // namespace filters

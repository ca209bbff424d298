/*
 * Walks the saved and the blurred picture in step and overwrites each blurred byte with its
 * sharpened value.
 */
#include "filters/UnsharpMask.h"

namespace filters {

void CombineUnsharpMask(const std::uint8_t* saved, std::uint8_t* pixels, std::int32_t width,
                        std::int32_t height, std::int64_t stride, std::int32_t amount,
                        std::int32_t threshold) noexcept
{
    // Widened before multiplying. Width 3 gives 9 bytes, so in a 12-byte stride the last 3 stay
    // untouched.
    const std::int64_t rowBytes = 3 * static_cast<std::int64_t>(width);
    for (std::int64_t y = 0; y < height; ++y) {
        const std::uint8_t* s = saved + y * stride;
        std::uint8_t* p = pixels + y * stride;
        for (std::int64_t i = 0; i < rowBytes; ++i)
            p[i] = UnsharpByte(s[i], p[i], amount, threshold);
    }
}

}  // namespace filters

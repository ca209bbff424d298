// Unsharp mask: each byte's difference from its blurred value, scaled by a
// percentage, is added back where the difference reaches the threshold.
#pragma once

#include <cstdint>

namespace filters {

// One byte: saved value s, blurred value b. The quotient truncates toward
// zero; the product is formed in 64 bits so no amount can overflow it.
inline std::uint8_t UnsharpByte(std::int32_t s, std::int32_t b, std::int32_t amount,
                                std::int32_t threshold) noexcept
{
    const std::int32_t d = s - b;
    const std::int32_t magnitude = d < 0 ? -d : d;
    if (magnitude < threshold)
        return static_cast<std::uint8_t>(s);
    const std::int64_t v = s + (static_cast<std::int64_t>(d) * amount) / 100;
    if (v >= 256)
        return 255;
    if (v < 0)
        return 0;
    return static_cast<std::uint8_t>(v);
}

// The same on 16-bit samples, the threshold in 16-bit units.
inline std::uint16_t UnsharpU16(std::int64_t s, std::int64_t b, std::int64_t amount, std::int64_t threshold) noexcept
{
    const std::int64_t d = s - b;
    if ((d < 0 ? -d : d) < threshold)
        return static_cast<std::uint16_t>(s);
    const std::int64_t v = s + d * amount / 100;
    return static_cast<std::uint16_t>(v < 0 ? 0 : v > 65535 ? 65535 : v);
}

// On floats, in double precision and unclamped; the threshold in the
// samples' units. A difference that is not a number keeps the sample.
inline float UnsharpFloat(float s, float b, double amount, double threshold) noexcept
{
    const double d = double(s) - double(b);
    if (!((d < 0 ? -d : d) >= threshold))
        return s;
    return static_cast<float>(double(s) + d * amount / 100.0);
}

// Combines the saved picture with the blurred one held in `pixels`, row by
// row, leaving each row's padding as it is.
void CombineUnsharpMask(const std::uint8_t* saved, std::uint8_t* pixels, std::int32_t width,
                        std::int32_t height, std::int64_t stride, std::int32_t amount,
                        std::int32_t threshold) noexcept;

}  // namespace filters

// Small pictures for the filter and buffer tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace testpic {

// A 24-bit picture with row padding, in the buffer's layout.
struct Bytes {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int64_t stride = 0;
    std::vector<std::uint8_t> data;

    Bytes(std::int32_t w, std::int32_t h, std::uint8_t padding = 0xA5)
        : width(w), height(h), stride((3 * std::int64_t(w) + 3) & ~std::int64_t(3)),
          data(static_cast<std::size_t>(stride * h), padding)
    {
    }
    std::uint8_t& at(std::int64_t x, std::int64_t y, int c) { return data[y * stride + 3 * x + c]; }
    std::uint8_t* pixels() { return data.data(); }

    // All three channels of pixel (x, y) set to v.
    void SetGrey(std::int64_t x, std::int64_t y, std::uint8_t v)
    {
        for (int c = 0; c < 3; ++c)
            at(x, y, c) = v;
    }
    void FillRandom(std::mt19937& rng)
    {
        std::uniform_int_distribution<int> byte(0, 255);
        for (std::int64_t y = 0; y < height; ++y)
            for (std::int64_t i = 0; i < 3 * std::int64_t(width); ++i)
                data[y * stride + i] = static_cast<std::uint8_t>(byte(rng));
    }
    // Smooth gradients with a little noise: the case where stored-float
    // rounding differences show most.
    void FillSmooth(std::mt19937& rng)
    {
        std::uniform_int_distribution<int> noise(-2, 2);
        for (std::int64_t y = 0; y < height; ++y)
            for (std::int64_t x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c) {
                    const int v = int((x * (37 + 11 * c)) / (width + 1) + (y * (53 + 7 * c)) / (height + 1)) + 60 +
                                  noise(rng);
                    at(x, y, c) = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
                }
    }
};

}  // namespace testpic

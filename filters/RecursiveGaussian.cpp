#include "filters/RecursiveGaussian.h"

#include <cmath>
#include <memory>
#include <new>

namespace filters {

GaussianCoefficients ComputeGaussianCoefficients(float radius) noexcept
{
    const double sigma = radius;
    GaussianCoefficients k{};
    // The ranges are tested in this order and sigma is compared exactly;
    // anything below 0.5 (NaN included) blurs as 0.5 does.
    if (sigma >= 2.5)
        k.q = 0.98711 * sigma - 0.96330;
    else if (sigma >= 0.5)
        k.q = 3.97156 - 4.14554 * std::sqrt(1.0 - 0.26891 * sigma);
    else
        k.q = 0.114770501852036;

    const double q = k.q;
    // Sums in the order the parentheses show, products chained left to right.
    k.b0 = (1.4281 * q * q + (2.44413 * q + 1.57825)) + 0.422205 * q * q * q;
    k.b1 = (2.85619 * q * q + 2.44413 * q) + 1.26661 * q * q * q;
    k.b2 = -1.4281 * q * q - 1.26661 * q * q * q;
    k.b3 = 0.422205 * q * q * q;
    k.B = 1.0 - ((k.b2 + k.b1) + k.b3) / k.b0;
    k.a1 = k.b1 / k.b0;
    k.a2 = k.b2 / k.b0;
    k.a3 = k.b3 / k.b0;
    return k;
}

namespace {

template <class T>
std::uint8_t RoundToByte(T v) noexcept
{
    const T r = std::nearbyint(v);  // default rounding mode: half to even
    if (r > T(255))
        return 255;
    if (!(r >= T(0)))
        return 0;
    return static_cast<std::uint8_t>(r);
}

}  // namespace

std::uint8_t FloatToByte(float v) noexcept { return RoundToByte(v); }
std::uint8_t DoubleToByte(double v) noexcept { return RoundToByte(v); }

namespace {

// H: the history's type, float as defined or double when precise.
template <class H>
inline H Step(const GaussianCoefficients& k, double input, H h1, H h2, H h3) noexcept
{
    return static_cast<H>(((k.B * input + k.a1 * h1) + k.a2 * h2) + k.a3 * h3);
}

inline std::uint8_t ToByte(float v) noexcept { return FloatToByte(v); }
inline std::uint8_t ToByte(double v) noexcept { return DoubleToByte(v); }

// One line of n pixels whose consecutive positions are `pitch` bytes apart.
// w and y each hold 3 * (n + 6) values: position p of channel c at 3 * (p + 3) + c.
template <class H>
void FilterLine(const GaussianCoefficients& k, std::uint8_t* line, std::int64_t n,
                std::int64_t pitch, H* w, H* y) noexcept
{
    for (int c = 0; c < 3; ++c) {
        const H first = line[c];
        w[c] = w[3 + c] = w[6 + c] = first;
    }
    for (std::int64_t p = 0; p < n; ++p) {
        const std::uint8_t* px = line + p * pitch;
        H* wp = w + 3 * (p + 3);
        for (int c = 0; c < 3; ++c)
            wp[c] = Step<H>(k, px[c], wp[c - 3], wp[c - 6], wp[c - 9]);
    }
    const std::uint8_t* last = line + (n - 1) * pitch;
    for (std::int64_t p = n; p < n + 3; ++p) {
        H* wp = w + 3 * (p + 3);
        for (int c = 0; c < 3; ++c)
            wp[c] = Step<H>(k, last[c], wp[c - 3], wp[c - 6], wp[c - 9]);
    }
    for (std::int64_t p = n; p < n + 3; ++p)
        for (int c = 0; c < 3; ++c)
            y[3 * (p + 3) + c] = w[3 * (p + 3) + c];
    for (std::int64_t p = n - 1; p >= 0; --p) {
        H* yp = y + 3 * (p + 3);
        const H* wp = w + 3 * (p + 3);
        std::uint8_t* px = line + p * pitch;
        for (int c = 0; c < 3; ++c) {
            yp[c] = Step<H>(k, wp[c], yp[c + 3], yp[c + 6], yp[c + 9]);
            px[c] = ToByte(yp[c]);
        }
    }
}

template <class H>
bool Reference(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int64_t stride,
               float radius) noexcept
{
    const std::int64_t longest = width > height ? width : height;
    const std::size_t size = static_cast<std::size_t>(3 * longest + 19);
    std::unique_ptr<H[]> w(new (std::nothrow) H[size]);
    std::unique_ptr<H[]> y(new (std::nothrow) H[size]);
    if (!w || !y)
        return false;

    const GaussianCoefficients k = ComputeGaussianCoefficients(radius);
    for (std::int64_t r = 0; r < height; ++r)
        FilterLine<H>(k, pixels + r * stride, width, 3, w.get(), y.get());
    for (std::int64_t x = 0; x < width; ++x)
        FilterLine<H>(k, pixels + 3 * x, height, stride, w.get(), y.get());
    return true;
}

}  // namespace

bool GaussianBlurReference(std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                           std::int64_t stride, float radius, History history) noexcept
{
    if (pixels == nullptr || width <= 0 || height <= 0)
        return true;
    return history == History::Float32 ? Reference<float>(pixels, width, height, stride, radius)
                                       : Reference<double>(pixels, width, height, stride, radius);
}

}  // namespace filters

#include "filters/RecursiveGaussian.h"

#include <algorithm>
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

EdgeMatrix ComputeEdgeMatrix(const GaussianCoefficients& k) noexcept
{
    // Past the last pixel the deviations from the steady state follow the
    // homogeneous forward recursion, e[m] = a1 e[m-1] + a2 e[m-2] + a3 e[m-3],
    // and the backward values' deviations are f[n + r] = sum over t of
    // h[t] e[n + r + t], h the backward recursion's impulse response (h[0] =
    // B, then the same recursion). Both decay by about 1/q a step: 60 q steps
    // leave nothing a double holds.
    const std::int64_t steps = std::int64_t(60.0 * std::max(k.q, 1.0)) + 64;
    EdgeMatrix out{};
    for (int j = 0; j < 3; ++j) {
        // e at n - 3, n - 2, n - 1: one unit deviation, at n - 1 - j.
        double e3 = j == 2 ? 1 : 0, e2 = j == 1 ? 1 : 0, e1 = j == 0 ? 1 : 0;
        const auto next = [&] {
            const double e = k.a1 * e1 + k.a2 * e2 + k.a3 * e3;
            e3 = e2;
            e2 = e1;
            e1 = e;
            return e;
        };
        // e[n + t], e[n + t + 1], e[n + t + 2] as t runs.
        double ahead[3] = {next(), next(), next()};
        double h1 = 0, h2 = 0, h3 = 0;
        double sum[3] = {0, 0, 0};
        for (std::int64_t t = 0; t < steps; ++t) {
            const double h = t == 0 ? k.B : k.a1 * h1 + k.a2 * h2 + k.a3 * h3;
            h3 = h2;
            h2 = h1;
            h1 = h;
            for (int r = 0; r < 3; ++r)
                sum[r] += h * ahead[r];
            ahead[0] = ahead[1];
            ahead[1] = ahead[2];
            ahead[2] = next();
        }
        for (int r = 0; r < 3; ++r)
            out.m[r][j] = sum[r];
    }
    return out;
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
// With `edges` (the precise mode) the backward recursion starts from the
// exact continuation past the last pixel instead of three more forward steps.
template <class H>
void FilterLine(const GaussianCoefficients& k, const EdgeMatrix* edges, std::uint8_t* line, std::int64_t n,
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
    if (edges)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                const double u = last[c];
                double v = u;
                for (int j = 0; j < 3; ++j)
                    v += edges->m[r][j] * (double(w[3 * (n + 2 - j) + c]) - u);
                y[3 * (n + r + 3) + c] = H(v);
            }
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
    // Even edges in the precise mode.
    EdgeMatrix m{};
    if constexpr (sizeof(H) == sizeof(double))
        m = ComputeEdgeMatrix(k);
    const EdgeMatrix* edges = sizeof(H) == sizeof(double) ? &m : nullptr;
    for (std::int64_t r = 0; r < height; ++r)
        FilterLine<H>(k, edges, pixels + r * stride, width, 3, w.get(), y.get());
    for (std::int64_t x = 0; x < width; ++x)
        FilterLine<H>(k, edges, pixels + 3 * x, height, stride, w.get(), y.get());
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

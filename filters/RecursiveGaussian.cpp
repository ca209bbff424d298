#include "filters/RecursiveGaussian.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

namespace filters {

// The defined filter, as docs/filter.md sets it out: its coefficients, its
// float histories and its ties to even make the bytes.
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
    // leave nothing a double holds. No more than the widest radius needs
    // (q is below the radius there), so that no radius makes a call hang.
    const std::int64_t steps = std::int64_t(60.0 * std::clamp(k.q, 1.0, double(kWidestPreciseRadius))) + 64;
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

template <class S, class T>
S RoundTo(T v) noexcept
{
    constexpr T top = T(std::numeric_limits<S>::max());
    const T r = std::nearbyint(v);  // default rounding mode: half to even
    if (r > top)
        return std::numeric_limits<S>::max();
    if (!(r >= T(0)))
        return 0;
    return static_cast<S>(r);
}

}  // namespace

std::uint8_t FloatToByte(float v) noexcept { return RoundTo<std::uint8_t>(v); }
std::uint8_t DoubleToByte(double v) noexcept { return RoundTo<std::uint8_t>(v); }
std::uint16_t DoubleToU16(double v) noexcept { return RoundTo<std::uint16_t>(v); }

namespace {

// H: the history's type, float as defined or double when precise.
template <class H>
inline H Step(const GaussianCoefficients& k, double input, H h1, H h2, H h3) noexcept
{
    return static_cast<H>(((k.B * input + k.a1 * h1) + k.a2 * h2) + k.a3 * h3);
}

inline std::uint8_t ToByte(float v) noexcept { return FloatToByte(v); }
inline std::uint8_t ToByte(double v) noexcept { return DoubleToByte(v); }

// A history value as the sample it becomes.
template <class T, class H>
T ToSample(H v) noexcept
{
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return ToByte(v);
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return DoubleToU16(v);
    else
        return static_cast<float>(v);
}

// One line of n pixels whose consecutive positions are `pitch` samples apart,
// channels [0, F) of C interleaved filtered. w and y each hold C * (n + 6)
// values: position p of channel c at C * (p + 3) + c. With `edges` (the
// precise mode) the backward recursion starts from the exact continuation
// past the last pixel instead of three more forward steps.
template <class H, class T>
void FilterLine(const GaussianCoefficients& k, const EdgeMatrix* edges, T* line, std::int64_t n, std::int64_t pitch,
                int C, int F, H* w, H* y) noexcept
{
    for (int c = 0; c < F; ++c) {
        const H first = H(line[c]);
        w[c] = w[C + c] = w[2 * C + c] = first;
    }
    for (std::int64_t p = 0; p < n; ++p) {
        const T* px = line + p * pitch;
        H* wp = w + C * (p + 3);
        for (int c = 0; c < F; ++c)
            wp[c] = Step<H>(k, double(px[c]), wp[c - C], wp[c - 2 * C], wp[c - 3 * C]);
    }
    const T* last = line + (n - 1) * pitch;
    for (std::int64_t p = n; p < n + 3; ++p) {
        H* wp = w + C * (p + 3);
        for (int c = 0; c < F; ++c)
            wp[c] = Step<H>(k, double(last[c]), wp[c - C], wp[c - 2 * C], wp[c - 3 * C]);
    }
    for (std::int64_t p = n; p < n + 3; ++p)
        for (int c = 0; c < F; ++c)
            y[C * (p + 3) + c] = w[C * (p + 3) + c];
    if (edges)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < F; ++c) {
                const double u = double(last[c]);
                double v = u;
                for (int j = 0; j < 3; ++j)
                    v += edges->m[r][j] * (double(w[C * (n + 2 - j) + c]) - u);
                y[C * (n + r + 3) + c] = H(v);
            }
    for (std::int64_t p = n - 1; p >= 0; --p) {
        H* yp = y + C * (p + 3);
        const H* wp = w + C * (p + 3);
        T* px = line + p * pitch;
        for (int c = 0; c < F; ++c) {
            yp[c] = Step<H>(k, wp[c], yp[c + C], yp[c + 2 * C], yp[c + 3 * C]);
            px[c] = ToSample<T>(yp[c]);
        }
    }
}

// Rows, then columns; `stride` in samples. The precise mode when H is double.
template <class H, class T>
bool Reference(T* pixels, std::int32_t width, std::int32_t height, std::int64_t stride, int channels,
               float radius) noexcept
{
    const std::int64_t longest = width > height ? width : height;
    const std::size_t size = static_cast<std::size_t>(channels * (longest + 7));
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
    const int filtered = channels == 4 ? 3 : channels;
    for (std::int64_t r = 0; r < height; ++r)
        FilterLine<H, T>(k, edges, pixels + r * stride, width, channels, channels, filtered, w.get(), y.get());
    for (std::int64_t x = 0; x < width; ++x)
        FilterLine<H, T>(k, edges, pixels + channels * x, height, stride, channels, filtered, w.get(), y.get());
    return true;
}

}  // namespace

bool GaussianBlurReference(std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                           std::int64_t stride, float radius, History history) noexcept
{
    if (pixels == nullptr || width <= 0 || height <= 0)
        return true;
    return history == History::Float32 ? Reference<float>(pixels, width, height, stride, 3, radius)
                                       : Reference<double>(pixels, width, height, stride, 3, radius);
}

namespace {

template <class T>
bool WideReference(T* pixels, std::int32_t width, std::int32_t height, std::int64_t stride, int channels,
                   float radius) noexcept
{
    if (pixels == nullptr || width <= 0 || height <= 0)
        return true;
    if (stride % std::int64_t(sizeof(T)) != 0 || (channels != 1 && channels != 3 && channels != 4))
        return false;
    return Reference<double>(pixels, width, height, stride / std::int64_t(sizeof(T)), channels, radius);
}

}  // namespace

bool PreciseBlurReference(std::uint16_t* pixels, std::int32_t width, std::int32_t height, std::int64_t stride,
                          int channels, float radius) noexcept
{
    return WideReference(pixels, width, height, stride, channels, radius);
}

bool PreciseBlurReference(float* pixels, std::int32_t width, std::int32_t height, std::int64_t stride, int channels,
                          float radius) noexcept
{
    return WideReference(pixels, width, height, stride, channels, radius);
}

}  // namespace filters

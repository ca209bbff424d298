// Recursive (IIR) Gaussian blur after Young and van Vliet, on 24-bit pixel
// rows laid out blue, green, red with a row stride. No Qt, no platform.
#pragma once

#include <cstddef>
#include <cstdint>

namespace filters {

// Everything derived from sigma once per call. All in double precision.
struct GaussianCoefficients {
    double q, b0, b1, b2, b3;
    double B, a1, a2, a3;
};

GaussianCoefficients ComputeGaussianCoefficients(float radius) noexcept;

// The precise mode's even edges: where a line ends, the backward recursion
// starts from the exact continuation of the forward one past the last pixel,
// as if that pixel went on forever (its steady state, as the forward
// recursion starts from the first pixel's). The three backward values
// y[n + k] are u + sum over j of m[k][j] * (w[n - 1 - j] - u), u the last
// pixel, w the forward values (after Triggs and Sdika, found here by running
// the two recursions on from each of the three unit deviations).
struct EdgeMatrix {
    double m[3][3];
};

EdgeMatrix ComputeEdgeMatrix(const GaussianCoefficients& k) noexcept;

// The widest radius the precise mode (16-bit and float samples always)
// takes: its edges cost a step a pixel of radius, 4 ms at this radius, and
// beyond it a double barely holds the input's share of each step (B is
// about 4 / q^3). The interfaces refuse a wider one by name.
constexpr float kWidestPreciseRadius = 10000.0f;

// How the recursions keep their history values: rounded to 32-bit floats,
// as the filter is defined, or in double precision with even edges (the
// precise mode, for large pictures at large radii, where the floats drift
// from a Gaussian, and for edges that behave alike at both ends).
enum class History { Float32, Float64 };

// Rounds half to even and clamps to a byte; the stored float is what is rounded.
std::uint8_t FloatToByte(float v) noexcept;
// The same for a double-precision history value.
std::uint8_t DoubleToByte(double v) noexcept;
// The same to 16 bits, 0 .. 65535.
std::uint16_t DoubleToU16(double v) noexcept;

// The straightforward transcription of the filter: every row top to bottom,
// then every column left to right, in place. Only the 3 * width pixel bytes of
// each row are touched. Returns false (and leaves the picture untouched) when
// the work memory cannot be had; an empty picture is left alone and counts as
// done.
bool GaussianBlurReference(std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                           std::int64_t stride, float radius, History history = History::Float32) noexcept;

// The same, always precise, for 16-bit or float samples: `channels` (1, 3,
// or 4 whose fourth is left as it is) interleaved, the stride in bytes (a
// whole number of samples; false otherwise, untouched).
bool PreciseBlurReference(std::uint16_t* pixels, std::int32_t width, std::int32_t height, std::int64_t stride,
                          int channels, float radius) noexcept;
bool PreciseBlurReference(float* pixels, std::int32_t width, std::int32_t height, std::int64_t stride, int channels,
                          float radius) noexcept;

}  // namespace filters

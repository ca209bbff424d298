// A second, separately written transcription of the recursive Gaussian and
// the mask, one channel and one line at a time, to check the library's
// version against. Compiled, like the library, without contraction.
#pragma once

#include "TestPictures.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace independent {

// Turns a radius into four recursion weights and filters a picture with them. For computes the
// weights, Line runs one line forward and then backward through them, and Blur feeds it the rows
// and then the columns of three channels. Results go back into the picture as bytes between the
// passes, so rows must come first to match. Sharpen blurs a copy and adds a share of the
// difference.
struct Coeffs {
    double B, a1, a2, a3;
};

inline Coeffs For(float radius)
{
    const double s = static_cast<double>(radius);
    double q = 0.114770501852036;
    // Below 0.5, q keeps the constant, about what the square-root branch gives at 0.5 (0.1148). A
    // radius of 5 takes this branch: 4.93555 - 0.9633 = 3.97225.
    if (s >= 2.5) {
        q = 0.98711 * s - 0.96330;
    } else if (s >= 0.5) {
        const double root = std::sqrt(1.0 - 0.26891 * s);
        q = 3.97156 - 4.14554 * root;
    }
    // (1.4281 q) q equals 1.4281 (q q) only sometimes; keep the chained order.
    const double b0 = (1.4281 * q * q + (2.44413 * q + 1.57825)) + 0.422205 * q * q * q;
    const double b1 = (2.85619 * q * q + 2.44413 * q) + 1.26661 * q * q * q;
    const double b2 = -(1.4281 * q * q) - 1.26661 * q * q * q;
    const double b3 = 0.422205 * q * q * q;
    // B is one minus the sum of the other three weights, so a constant line keeps its level.
    return {1.0 - ((b2 + b1) + b3) / b0, b1 / b0, b2 / b0, b3 / b0};
}

inline int ToByte(float f)
{
    double r = std::floor(double(f));
    const double frac = double(f) - r;
    // Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4.
    if (frac > 0.5 || (frac == 0.5 && std::fmod(r, 2.0) != 0.0))
        r += 1.0;
    return r < 0 ? 0 : r > 255 ? 255 : int(r);
}

// One channel of one line, in and out.
inline std::vector<int> Line(const std::vector<int>& p, const Coeffs& k)
{
    // The line must hold at least one sample, since p[0] and p[n - 1] are read unconditionally.
    const std::size_t n = p.size();
    std::vector<float> w(n + 6), y(n + 6);  // index i holds position i - 3
    w[0] = w[1] = w[2] = float(p[0]);
    // Runs three positions past the end on the repeated last sample; those values start the
    // backward pass.
    for (std::size_t i = 0; i < n + 3; ++i) {
        const double in = i < n ? p[i] : p[n - 1];
        double acc = k.B * in;
        acc = acc + k.a1 * double(w[i + 2]);
        acc = acc + k.a2 * double(w[i + 1]);
        acc = acc + k.a3 * double(w[i]);
        w[i + 3] = float(acc);
    }
    for (std::size_t i = n; i < n + 3; ++i)
        y[i + 3] = w[i + 3];
    std::vector<int> out(n);
    for (std::size_t j = n; j-- > 0;) {
        double acc = k.B * double(w[j + 3]);
        acc = acc + k.a1 * double(y[j + 4]);
        acc = acc + k.a2 * double(y[j + 5]);
        acc = acc + k.a3 * double(y[j + 6]);
        y[j + 3] = float(acc);
        // Rounds the stored float, not the double sum, as the next step's history does.
        out[j] = ToByte(y[j + 3]);
    }
    return out;
}

inline void Blur(testpic::Bytes& img, float radius)
{
    const Coeffs k = For(radius);
    for (int c = 0; c < 3; ++c) {
        for (std::int64_t r = 0; r < img.height; ++r) {
            std::vector<int> line(static_cast<std::size_t>(img.width));
            for (std::int64_t x = 0; x < img.width; ++x)
                line[x] = img.at(x, r, c);
            const std::vector<int> out = Line(line, k);
            for (std::int64_t x = 0; x < img.width; ++x)
                img.at(x, r, c) = std::uint8_t(out[x]);
        }
    }
    // The columns read bytes the row pass has already rounded.
    for (int c = 0; c < 3; ++c) {
        for (std::int64_t x = 0; x < img.width; ++x) {
            std::vector<int> line(static_cast<std::size_t>(img.height));
            for (std::int64_t r = 0; r < img.height; ++r)
                line[r] = img.at(x, r, c);
            const std::vector<int> out = Line(line, k);
            for (std::int64_t r = 0; r < img.height; ++r)
                img.at(x, r, c) = std::uint8_t(out[r]);
        }
    }
}

inline void Sharpen(testpic::Bytes& img, float radius, std::int32_t amount, std::int32_t threshold)
{
    testpic::Bytes blurred = img;
    Blur(blurred, radius);
    for (std::int64_t r = 0; r < img.height; ++r)
        for (std::int64_t i = 0; i < 3 * std::int64_t(img.width); ++i) {
            const std::int64_t s = img.data[r * img.stride + i];
            const std::int64_t d = s - blurred.data[r * img.stride + i];
            if ((d < 0 ? -d : d) < threshold)
                continue;
            // The division truncates toward zero: d = -3 at amount 50 gives -1, not -2.
            const std::int64_t v = s + d * amount / 100;
            img.data[r * img.stride + i] = std::uint8_t(v > 255 ? 255 : v < 0 ? 0 : v);
        }
}

}  // namespace independent

// The recursive Gaussian on a group of independent lanes, four SIMD vectors
// wide. Each lane performs exactly the scalar sequence: double products and
// sums in the written order, every stored value rounded to a 32-bit float,
// output rounded half to even and clamped. Included by one source file per
// instruction set, each compiled for its own target.
#pragma once

#include "filters/RecursiveGaussian.h"

#include <cstddef>
#include <cstdint>

namespace filters::lanes {

// The mask folded into the column pass: out = S + trunc((S - B) * amount / 100)
// where |S - B| reaches the threshold. In double this is exact: |d * amount|
// < 2^40, and a non-integer quotient lies at least 1/100 from any integer.
struct Mask {
    double amount;
    double threshold;
};

struct GroupArgs {
    const std::uint8_t* in;   // lane 0 of position 0
    std::ptrdiff_t inPitch;   // bytes from one position to the next
    std::uint8_t* out;        // may equal `in`
    std::ptrdiff_t outPitch;
    std::int64_t n;           // positions, at least 1
    float* w;                 // (n + 3) x lanes floats of forward values
    const GaussianCoefficients* k;
    const Mask* mask;         // null: write the blurred bytes
};

using GroupFunction = void (*)(const GroupArgs&);

template <class V>
struct Kernel {
    using D = typename V::D;
    static constexpr int kVectors = 4;
    static constexpr int kLanes = kVectors * V::kLanes;

    static inline D Step(D x, D h1, D h2, D h3, D B, D a1, D a2, D a3)
    {
        return V::Add(V::Add(V::Add(V::Mul(B, x), V::Mul(a1, h1)), V::Mul(a2, h2)), V::Mul(a3, h3));
    }

    static inline D ToByteValue(D y)
    {
        // Clamp, then round half to even: the same as rounding first, and the
        // 2^52 trick is exact on [0, 255].
        const D magic = V::Set(4503599627370496.0);
        const D c = V::Min(V::Max(y, V::Set(0.0)), V::Set(255.0));
        return V::Sub(V::Add(c, magic), magic);
    }

    static inline D Masked(D s, D b, const Mask& m)
    {
        const D d = V::Sub(s, b);
        const D q = V::Div(V::Mul(d, V::Set(m.amount)), V::Set(100.0));
        // Past +-256 every result clamps the same way, so clamp before truncating.
        const D qt = V::Trunc(V::Min(V::Max(q, V::Set(-256.0)), V::Set(256.0)));
        const D v = V::Add(s, V::And(V::GreaterEqual(V::Abs(d), V::Set(m.threshold)), qt));
        return V::Min(V::Max(v, V::Set(0.0)), V::Set(255.0));
    }

    static void Run(const GroupArgs& a)
    {
        const D B = V::Set(a.k->B), a1 = V::Set(a.k->a1), a2 = V::Set(a.k->a2), a3 = V::Set(a.k->a3);
        constexpr int L = V::kLanes;
        D h1[kVectors], h2[kVectors], h3[kVectors];
        for (int v = 0; v < kVectors; ++v)
            h1[v] = h2[v] = h3[v] = V::FromBytes(a.in + v * L);

        // Forward, with three extra steps fed by the last position.
        const std::int64_t n = a.n;
        for (std::int64_t p = 0; p < n + 3; ++p) {
            const std::uint8_t* px = a.in + (p < n ? p : n - 1) * a.inPitch;
            float* wp = a.w + p * kLanes;
            for (int v = 0; v < kVectors; ++v) {
                const D t = Step(V::FromBytes(px + v * L), h1[v], h2[v], h3[v], B, a1, a2, a3);
                h3[v] = h2[v];
                h2[v] = h1[v];
                h1[v] = V::StoreAsFloat(wp + v * L, t);
            }
        }

        // Backward from the last three forward values, over the stored floats.
        for (int v = 0; v < kVectors; ++v) {
            h1[v] = V::FromFloats(a.w + n * kLanes + v * L);
            h2[v] = V::FromFloats(a.w + (n + 1) * kLanes + v * L);
            h3[v] = V::FromFloats(a.w + (n + 2) * kLanes + v * L);
        }
        float scratch[kLanes];
        for (std::int64_t p = n - 1; p >= 0; --p) {
            const float* wp = a.w + p * kLanes;
            std::uint8_t* op = a.out + p * a.outPitch;
            D bytes[kVectors];
            for (int v = 0; v < kVectors; ++v) {
                const D t = Step(V::FromFloats(wp + v * L), h1[v], h2[v], h3[v], B, a1, a2, a3);
                h3[v] = h2[v];
                h2[v] = h1[v];
                h1[v] = V::StoreAsFloat(scratch + v * L, t);
                bytes[v] = ToByteValue(h1[v]);
                if (a.mask)
                    bytes[v] = Masked(V::FromBytes(op + v * L), bytes[v], *a.mask);
            }
            V::StoreBytes(op, bytes);
        }
    }
};

GroupFunction Sse2Group();
GroupFunction Avx2Group();
constexpr int kSse2Lanes = 8;
constexpr int kAvx2Lanes = 16;

}  // namespace filters::lanes

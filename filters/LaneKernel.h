// The recursive Gaussian on a group of independent lanes, eight SIMD vectors
// wide. Each lane performs exactly the scalar sequence: double products and
// sums in the written order, every stored value rounded to a 32-bit float,
// output rounded half to even and clamped. Included by one source file per
// instruction set, each compiled for its own target.
#pragma once

#include "filters/RecursiveGaussian.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace filters::lanes {

// The mask folded into the column pass: out = S + trunc((S - B) * amount / 100)
// where |S - B| reaches the threshold. Past |amount| = 25600 every nonzero
// difference saturates, so the amount is clamped there; then m = d * amount
// is below 2^23 in magnitude, exact in floats, and for quotients within
// +-256 (beyond, every result clamps alike) trunc(m * 0.01 + sign(m) * 1e-3)
// is the exact quotient: a quotient that is not a whole number lies at least
// 0.01 from one, and the product's error stays below 3e-5.
struct Mask {
    double amount;  // clamped to +-25600
    double threshold;
};

struct GroupArgs {
    const std::uint8_t* in;   // lane 0 of position 0
    std::ptrdiff_t inPitch;   // bytes from one position to the next
    std::uint8_t* out;        // may equal `in`
    std::ptrdiff_t outPitch;
    std::int64_t n;           // positions, at least 1
    float* w;                 // (n + 6) x lanes floats: positions -3 .. n + 2
    const GaussianCoefficients* k;
    const Mask* mask;         // null: write the blurred bytes
};

using GroupFunction = void (*)(const GroupArgs&);

// Eight vectors in flight hide the latency of a step (three dependent adds
// and two conversions). No history is kept in registers: all three are read
// back from the stored floats, which is what the recursion defines them to
// be, and the registers stay free for the lanes in flight.
template <class V>
struct Kernel {
    using D = typename V::D;
    static constexpr int kVectors = 8;
    static constexpr int L = V::kLanes;
    static constexpr int kLanes = kVectors * L;
    // Rows this far ahead are prefetched: in the column pass each position
    // is a new row of the picture, which the hardware does not foresee.
    static constexpr int kAhead = 16;

    // The address may lie outside the picture; a prefetch never faults, and
    // integer arithmetic keeps the pointer itself in bounds.
    static inline void Prefetch(const std::uint8_t* p, std::ptrdiff_t offset)
    {
        __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + std::uintptr_t(offset)));
    }

    static inline D Step(D x, D h1, D h2, D h3, D B, D a1, D a2, D a3)
    {
        return V::Add(V::Add(V::Add(V::Mul(B, x), V::Mul(a1, h1)), V::Mul(a2, h2)), V::Mul(a3, h3));
    }

    // The output works on floats, twice the lanes per vector, and stays
    // exact: y is a float, bytes and differences are small integers, and the
    // mask's products are below 2^23 (see Mask).
    using F = typename V::F;

    static inline F ToByteValue(F y)
    {
        // Clamp, then round half to even: the same as rounding first, and the
        // 2^23 trick is exact on [0, 255].
        const F magic = V::SetF(8388608.0f);
        const F c = V::MinF(V::MaxF(y, V::SetF(0.0f)), V::SetF(255.0f));
        return V::SubF(V::AddF(c, magic), magic);
    }

    static inline F Masked(F s, F b, F amount, F threshold)
    {
        const F d = V::SubF(s, b);
        const F m = V::MulF(d, amount);
        // Within +-256 the product's error is below 3e-5, far inside the
        // margin of 1e-3 that keeps a whole quotient from truncating down.
        const F q = V::AddF(V::MulF(m, V::SetF(0.01f)), V::OrF(V::SetF(1e-3f), V::SignOfF(m)));
        // Past +-256 every result clamps the same way, so clamp before truncating.
        const F qt = V::TruncF(V::MinF(V::MaxF(q, V::SetF(-256.0f)), V::SetF(256.0f)));
        const F v = V::AddF(s, V::AndF(V::GreaterEqualF(V::AbsF(d), threshold), qt));
        return V::MinF(V::MaxF(v, V::SetF(0.0f)), V::SetF(255.0f));
    }

    // Backward: the values of positions n .. n + 2 start it as they are.
    // Backward values are kept only in a ring of four positions, in the
    // first-level cache; the forward values are only read, so their lines
    // leave the cache without being written back. Each position's bytes are
    // written as soon as its values exist.
    template <bool kMask>
    static void Backward(const GroupArgs& a, D B, D a1, D a2, D a3)
    {
        const F amount = V::SetF(kMask ? float(a.mask->amount) : 0.0f);
        // Thresholds beyond the byte range act alike; clamped, they are exact floats.
        const F threshold = V::SetF(kMask ? float(std::min(std::max(a.mask->threshold, -1.0), 256.0)) : 0.0f);
        constexpr int FL = 2 * L;  // lanes per float vector
        static_assert(kLanes == 4 * FL, "one position's bytes are stored from four float vectors");
        alignas(64) float ring[4 * kLanes];
        std::memcpy(ring + (a.n & 3) * kLanes, a.w + (a.n + 3) * kLanes, sizeof(float) * kLanes);
        std::memcpy(ring + ((a.n + 1) & 3) * kLanes, a.w + (a.n + 4) * kLanes, sizeof(float) * kLanes);
        std::memcpy(ring + ((a.n + 2) & 3) * kLanes, a.w + (a.n + 5) * kLanes, sizeof(float) * kLanes);
        for (std::int64_t p = a.n - 1; p >= 0; --p) {
            const float* wp = a.w + (p + 3) * kLanes;
            float* r0 = ring + (p & 3) * kLanes;
            const float* r1 = ring + ((p + 1) & 3) * kLanes;
            const float* r2 = ring + ((p + 2) & 3) * kLanes;
            const float* r3 = ring + ((p + 3) & 3) * kLanes;
            typename V::H y[kVectors];
            for (int v = 0; v < kVectors; ++v) {
                const D h1 = V::FromFloats(r1 + v * L);
                const D h2 = V::FromFloats(r2 + v * L);
                const D h3 = V::FromFloats(r3 + v * L);
                y[v] = V::ToFloats(Step(V::FromFloats(wp + v * L), h1, h2, h3, B, a1, a2, a3));
                V::StoreHalf(r0 + v * L, y[v]);
            }
            std::uint8_t* op = a.out + p * a.outPitch;
            Prefetch(op, -kAhead * a.outPitch);
            F bytes[4];
            for (int q = 0; q < 4; ++q) {
                bytes[q] = ToByteValue(V::Combine(y[2 * q], y[2 * q + 1]));
                if constexpr (kMask)
                    bytes[q] = Masked(V::FromBytesF(op + q * FL), bytes[q], amount, threshold);
            }
            V::StoreBytesF(op, bytes);
        }
    }

    static void Run(const GroupArgs& a)
    {
        const D B = V::Set(a.k->B), a1 = V::Set(a.k->a1), a2 = V::Set(a.k->a2), a3 = V::Set(a.k->a3);
        const std::int64_t n = a.n;
        float* const w = a.w;
        for (int v = 0; v < kVectors; ++v) {
            const D first = V::FromBytes(a.in + v * L);
            for (int p = 0; p < 3; ++p)
                V::StoreFloat(w + p * kLanes + v * L, first);
        }

        // Forward over positions 0 .. n + 2, the last three fed by the last pixel.
        for (std::int64_t p = 0; p < n + 3; ++p) {
            const std::uint8_t* px = a.in + (p < n ? p : n - 1) * a.inPitch;
            Prefetch(px, kAhead * a.inPitch);
            float* wp = w + (p + 3) * kLanes;
            for (int v = 0; v < kVectors; ++v) {
                const D h1 = V::FromFloats(wp - 1 * kLanes + v * L);
                const D h2 = V::FromFloats(wp - 2 * kLanes + v * L);
                const D h3 = V::FromFloats(wp - 3 * kLanes + v * L);
                V::StoreFloat(wp + v * L, Step(V::FromBytes(px + v * L), h1, h2, h3, B, a1, a2, a3));
            }
        }

        if (a.mask)
            Backward<true>(a, B, a1, a2, a3);
        else
            Backward<false>(a, B, a1, a2, a3);
    }
};

GroupFunction Sse2Group();
GroupFunction Avx2Group();
constexpr int kSse2Lanes = 16;
constexpr int kAvx2Lanes = 32;

}  // namespace filters::lanes

// The recursive Gaussian on a group of independent lanes, eight (or six)
// SIMD vectors wide. Each lane performs exactly the scalar sequence: double
// products and sums in the written order, every history value rounded to a
// 32-bit float (or, in the precise mode, kept as the double it is), output
// rounded half to even and clamped. Included by one source file per
// instruction set, each compiled for its own target.
#pragma once

#include "filters/RecursiveGaussian.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace filters::lanes {

// The mask folded into the column pass: out = S + trunc((S - B) * amount / 100)
// where |S - B| reaches the threshold. Past |amount| = 25600 every nonzero
// difference saturates, so the amount is clamped there. With the scale
// amount / 100 rounded to a float, m = d * scale is within 2^-23 of the
// quotient relatively; for quotients under 256 (beyond, every result
// saturates alike) m and m + sign(m) * 1e-3 stay within 1e-4 of their exact
// values. A quotient that is not a whole number lies at least 0.01 from one,
// so trunc(m + sign(m) * 1e-3) is the exact quotient.
//
// Wider samples keep the mask in doubles: for 16 bits the product of a
// difference and any 32-bit amount is a whole number below 2^47, exact, and
// its quotient by 100 truncates as the integers' does (a quotient that is
// not whole lies 0.01 or more from one); for floats nothing is rounded until
// the result is stored.
struct Mask {
    double amount;     // bytes: clamped to +-25600
    double threshold;  // in the samples' own units
};

// Pointers and pitches are in bytes whatever the samples are: uint8,
// uint16 or float, lanes side by side.
struct GroupArgs {
    const std::uint8_t* in;   // lane 0 of position 0
    std::ptrdiff_t inPitch;   // bytes from one position to the next
    std::uint8_t* out;        // may equal `in`
    std::ptrdiff_t outPitch;
    std::int64_t n;           // positions, at least 1
    double* w;                // (n + 6) x lanes floats, widened: positions -3 .. n + 2
    const GaussianCoefficients* k;
    const Mask* mask;         // null: write the blurred bytes
    bool precise = false;     // histories kept as doubles, not rounded to floats
    // The mask's saved bytes, laid out like `out`; null: `out` itself, read
    // before it is written (in place).
    const std::uint8_t* original = nullptr;
    std::ptrdiff_t originalPitch = 0;
    // The precise mode's even edges (see RecursiveGaussian.h); required then.
    const EdgeMatrix* edges = nullptr;
    // Null: every input position is there. Else how many are so far, from
    // the first on: the forward pass waits for each before it reads it (the
    // column pass starting while the row pass finishes its last blocks).
    const std::atomic<std::int64_t>* ready = nullptr;
    // With `ready`: called for positions instead of waiting on `ready`
    // itself (lanes gathered into a padded group as their rows come);
    // returns how many positions are there.
    std::int64_t (*more)(void* context, std::int64_t want) noexcept = nullptr;
    void* moreContext = nullptr;
};

// Waits until `ready` holds at least `want` positions; returns how many it
// holds. The wait is for other threads' tasks that are running already,
// short: it spins, and yields the processor when it is long.
inline std::int64_t WaitForPositions(const std::atomic<std::int64_t>& ready, std::int64_t want)
{
    std::int64_t have;
    for (int spins = 0; (have = ready.load(std::memory_order_acquire)) < want; ++spins) {
        if (spins < 4096)
            __builtin_ia32_pause();
        else
            sched_yield();
    }
    return have;
}

// Positions there to read, at least `want`.
inline std::int64_t AwaitPositions(const GroupArgs& a, std::int64_t want)
{
    return a.more ? a.more(a.moreContext, want) : WaitForPositions(*a.ready, want);
}

using GroupFunction = void (*)(const GroupArgs&);

// One set's kernels, one per sample type. The wider types always run the
// precise mode.
struct Groups {
    GroupFunction u8, u16, f32;
};

// Eight vectors in flight hide the latency of a step (three dependent adds
// and two conversions); six nearly do, and make a group of 16 rows of three
// channels, which gives a small picture's row pass more, shorter tasks. No
// history is kept in registers, which stay free for the lanes in flight.
template <class V, class T = std::uint8_t, int kInFlight = 8>
struct Kernel {
    using D = typename V::D;
    static constexpr int kVectors = kInFlight;
    static constexpr int L = V::kLanes;
    static constexpr int kLanes = kVectors * L;
    static constexpr bool kBytes = std::is_same_v<T, std::uint8_t>;
    static constexpr std::ptrdiff_t kSize = sizeof(T);
    static_assert(kBytes || std::is_same_v<T, std::uint16_t> || std::is_same_v<T, float>);

    // Vector v's first sample at position p's `base`.
    static const std::uint8_t* At(const std::uint8_t* base, int v) { return base + v * L * kSize; }

    static inline D Load(const std::uint8_t* p)
    {
        if constexpr (kBytes)
            return V::FromBytes(p);
        else if constexpr (std::is_same_v<T, std::uint16_t>)
            return V::FromU16(p);
        else
            return V::FromF32(p);
    }
    // Rows this far ahead are prefetched: in the column pass each position
    // is a new row of the picture, which the hardware does not foresee.
    static constexpr int kAhead = 16;

    // The address may lie outside the picture; a prefetch never faults, and
    // integer arithmetic keeps the pointer itself in bounds.
    static inline void Prefetch(const std::uint8_t* p, std::ptrdiff_t offset)
    {
        __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + std::uintptr_t(offset)));
    }

    // A position's lanes of wider samples span several cache lines: each is
    // fetched. As a loop: unrolled (as -O3 does), the float pass with the
    // mask took a third longer (docs/performance.md, "Choices in the code").
    static inline void PrefetchLanes(const std::uint8_t* p, std::ptrdiff_t offset)
    {
#pragma GCC unroll 1
        for (std::ptrdiff_t line = 0; line < kLanes * kSize; line += 64)
            Prefetch(p + line, offset);
    }

    static inline D Step(D x, D h1, D h2, D h3, D B, D a1, D a2, D a3)
    {
        return V::Add(V::Add(V::Add(V::Mul(B, x), V::Mul(a1, h1)), V::Mul(a2, h2)), V::Mul(a3, h3));
    }

    // The output works on floats, twice the lanes per vector, and stays
    // exact: y is a float, and bytes, differences and the mask's results are
    // small integers (see Mask).
    using F = typename V::F;

    // The precise mode's output: the double itself clamped and rounded half
    // to even (the 2^52 trick is exact on [0, 255]); a whole float after.
    static inline typename V::H RoundedToFloats(D y)
    {
        const D magic = V::Set(4503599627370496.0);
        const D c = V::Min(V::Max(y, V::Set(0.0)), V::Set(255.0));
        return V::ToFloats(V::Sub(V::Add(c, magic), magic));
    }

    static inline F ToByteValue(F y)
    {
        // Clamp, then round half to even: the same as rounding first, and the
        // 2^23 trick is exact on [0, 255].
        const F magic = V::SetF(8388608.0f);
        const F c = V::MinF(V::MaxF(y, V::SetF(0.0f)), V::SetF(255.0f));
        return V::SubF(V::AddF(c, magic), magic);
    }

    // Unclamped: s + q stays within +-2^17, exact in floats, and the byte
    // store saturates it to [0, 255].
    static inline F Masked(F s, F b, F scale, F threshold)
    {
        const F d = V::SubF(s, b);
        const F m = V::MulF(d, scale);
        const F q = V::TruncF(V::AddF(m, V::OrF(V::SetF(1e-3f), V::SignOfF(m))));
        return V::AddF(s, V::AndF(V::GreaterEqualF(V::AbsF(d), threshold), q));
    }

    // Each value is widened back to a double as soon as it is rounded to a
    // float, and stored so: the forward values in the work buffer, the
    // backward ones in a ring of four positions in the first-level cache.
    // Steps then read plain doubles and convert nothing.
    static double* Slot(double* ring, std::int64_t p) { return ring + (p & 3) * kLanes; }

    // Vector v's backward value at position p, from its forward value and
    // the ring's three values after it.
    static inline D BackwardStep(const GroupArgs& a, double* ring, std::int64_t p, int v, D B, D a1, D a2, D a3)
    {
        const D x = V::Load(a.w + (p + 3) * kLanes + v * L);
        return Step(x, V::Load(Slot(ring, p + 1) + v * L), V::Load(Slot(ring, p + 2) + v * L),
                    V::Load(Slot(ring, p + 3) + v * L), B, a1, a2, a3);
    }

    // The backward values of positions n .. n + 2: in the precise mode the
    // exact continuation past the last pixel, u: u + sum of m[r][j]
    // (w[n - 1 - j] - u), in that order, as the reference; else the forward
    // values there as they are.
    template <bool kPrecise>
    static void StartRing(const GroupArgs& a, double* ring)
    {
        if constexpr (kPrecise) {
            const std::uint8_t* last = a.in + (a.n - 1) * a.inPitch;
            for (int r = 0; r < 3; ++r)
                for (int v = 0; v < kVectors; ++v) {
                    const D u = Load(At(last, v));
                    D value = u;
                    for (int j = 0; j < 3; ++j)
                        value = V::Add(value, V::Mul(V::Set(a.edges->m[r][j]),
                                                     V::Sub(V::Load(a.w + (a.n + 2 - j) * kLanes + v * L), u)));
                    V::Store(Slot(ring, a.n + r) + v * L, value);
                }
        } else {
            for (std::int64_t p = a.n; p < a.n + 3; ++p)
                for (int v = 0; v < kVectors; ++v)
                    V::Store(Slot(ring, p) + v * L, V::Load(a.w + (p + 3) * kLanes + v * L));
        }
    }

    // Backward, from the ring's start. The forward values are only read, so
    // their lines leave the cache without being written back. Each
    // position's bytes are written as soon as its values exist.
    template <bool kMask, bool kPrecise>
    static void Backward(const GroupArgs& a, D B, D a1, D a2, D a3)
    {
        const F scale = V::SetF(kMask ? float(a.mask->amount / 100.0) : 0.0f);
        // Thresholds beyond the byte range act alike; clamped, they are exact floats.
        const F threshold = V::SetF(kMask ? float(std::min(std::max(a.mask->threshold, -1.0), 256.0)) : 0.0f);
        constexpr int FL = 2 * L;  // lanes per float vector
        constexpr int kQuads = kLanes / FL;  // float vectors a position
        static_assert(kLanes == kQuads * FL && kVectors == 2 * kQuads);
        alignas(64) double ring[4 * kLanes];
        StartRing<kPrecise>(a, ring);
        for (std::int64_t p = a.n - 1; p >= 0; --p) {
            double* r0 = Slot(ring, p);
            typename V::H y[kVectors];
#pragma GCC unroll 8
            for (int v = 0; v < kVectors; ++v) {
                const D t = BackwardStep(a, ring, p, v, B, a1, a2, a3);
                if constexpr (kPrecise) {
                    y[v] = RoundedToFloats(t);
                    V::Store(r0 + v * L, t);
                } else {
                    y[v] = V::ToFloats(t);
                    V::Store(r0 + v * L, V::Widen(y[v]));
                }
            }
            std::uint8_t* op = a.out + p * a.outPitch;
            Prefetch(op, -kAhead * a.outPitch);
            F bytes[kQuads];
            for (int q = 0; q < kQuads; ++q) {
                bytes[q] = ToByteValue(V::Combine(y[2 * q], y[2 * q + 1]));
                if constexpr (kMask)
                    bytes[q] = Masked(V::FromBytesF(a.original + p * a.originalPitch + q * FL), bytes[q], scale,
                                      threshold);
            }
            V::template StoreBytesF<kQuads>(op, bytes);
        }
    }

    // The wider samples' backward pass, always precise: each value is the
    // sample it rounds to (16 bits: clamped and rounded half to even; float:
    // rounded to the nearest float), and the mask works on those in doubles.
    template <bool kMask>
    static void BackwardWide(const GroupArgs& a, D B, D a1, D a2, D a3)
    {
        constexpr bool k16 = std::is_same_v<T, std::uint16_t>;
        const D amount = V::Set(kMask ? a.mask->amount : 0.0), hundred = V::Set(100.0);
        const D threshold = V::Set(kMask ? a.mask->threshold : 0.0);
        const D zero = V::Set(0.0), top = V::Set(65535.0), magic = V::Set(4503599627370496.0);
        // Beyond this a 16-bit result saturates alike; within it the
        // quotient converts to a 32-bit integer.
        const D reach = V::Set(131072.0);
        alignas(64) double ring[4 * kLanes];
        StartRing<true>(a, ring);
        for (std::int64_t p = a.n - 1; p >= 0; --p) {
            double* r0 = Slot(ring, p);
            std::uint8_t* op = a.out + p * a.outPitch;
            const std::uint8_t* sp = a.original + p * a.originalPitch;
            PrefetchLanes(op, -kAhead * a.outPitch);
            if constexpr (kMask)
                PrefetchLanes(sp, -kAhead * a.originalPitch);
#pragma GCC unroll 8
            for (int v = 0; v < kVectors; ++v) {
                const D t = BackwardStep(a, ring, p, v, B, a1, a2, a3);
                V::Store(r0 + v * L, t);
                D out;
                if constexpr (k16)
                    out = V::Sub(V::Add(V::Min(V::Max(t, zero), top), magic), magic);
                else
                    out = V::Widen(V::ToFloats(t));
                if constexpr (kMask) {
                    const D s = Load(At(sp, v));
                    const D d = V::Sub(s, out);
                    D q = V::Div(V::Mul(d, amount), hundred);
                    if constexpr (k16)
                        q = V::TruncSmall(V::Min(V::Max(q, V::Sub(zero, reach)), reach));
                    out = V::Add(s, V::KeepWhereAtLeast(q, V::AbsD(d), threshold));
                    if constexpr (k16)
                        out = V::Min(V::Max(out, zero), top);
                }
                if constexpr (k16)
                    V::StoreU16(op + v * L * kSize, out);
                else
                    V::StoreF32(op + v * L * kSize, out);
            }
        }
    }

    static void Run(const GroupArgs& args)
    {
        GroupArgs a = args;
        if (!a.original) {
            a.original = a.out;
            a.originalPitch = a.outPitch;
        }
        if constexpr (!kBytes)
            RunWith<true>(a);
        else if (a.precise)
            RunWith<true>(a);
        else
            RunWith<false>(a);
    }

    template <bool kPrecise>
    static void RunWith(const GroupArgs& a)
    {
        const D B = V::Set(a.k->B), a1 = V::Set(a.k->a1), a2 = V::Set(a.k->a2), a3 = V::Set(a.k->a3);
        const std::int64_t n = a.n;
        double* const w = a.w;
        std::int64_t known = a.ready ? AwaitPositions(a, 1) : n;  // positions there to read
        // Positions -3 .. -1 hold the first pixel.
        for (int v = 0; v < kVectors; ++v) {
            const D first = Load(At(a.in, v));
            for (int p = 0; p < 3; ++p)
                V::Store(w + p * kLanes + v * L, first);
        }

        // Forward over positions 0 .. n + 2, the last three fed by the last pixel.
        for (std::int64_t p = 0; p < n + 3; ++p) {
            if (p >= known && p < n)
                known = AwaitPositions(a, p + 1);
            const std::uint8_t* px = a.in + (p < n ? p : n - 1) * a.inPitch;
            if constexpr (kBytes)
                Prefetch(px, kAhead * a.inPitch);
            else
                PrefetchLanes(px, kAhead * a.inPitch);
            double* wp = w + (p + 3) * kLanes;
#pragma GCC unroll 8
            for (int v = 0; v < kVectors; ++v) {
                const D x = Load(At(px, v));
                const D t = Step(x, V::Load(wp - kLanes + v * L), V::Load(wp - 2 * kLanes + v * L),
                                 V::Load(wp - 3 * kLanes + v * L), B, a1, a2, a3);
                V::Store(wp + v * L, kPrecise ? t : V::Widen(V::ToFloats(t)));
            }
        }

        if constexpr (!kBytes) {
            if (a.mask)
                BackwardWide<true>(a, B, a1, a2, a3);
            else
                BackwardWide<false>(a, B, a1, a2, a3);
        } else if (a.mask) {
            Backward<true, kPrecise>(a, B, a1, a2, a3);
        } else {
            Backward<false, kPrecise>(a, B, a1, a2, a3);
        }
    }
};

Groups Sse2Groups();
Groups Avx2Groups();
Groups Avx512Groups();

// A kernel as the other code calls it: on return the upper halves of the
// vector registers are clear (V::Leave), so that SSE code after it on the
// thread does not pay for every instruction. (The compiler leaves them dirty
// where a function takes or returns wide vectors, as the kernel's own do.)
template <class V, class T, int kInFlight>
void Enter(const GroupArgs& a)
{
    Kernel<V, T, kInFlight>::Run(a);
    V::Leave();
}

// One set's three kernels.
template <class V, int kInFlight = 8>
Groups GroupsOf()
{
    return {&Enter<V, std::uint8_t, kInFlight>, &Enter<V, std::uint16_t, kInFlight>, &Enter<V, float, kInFlight>};
}
constexpr int kSse2Lanes = 16;
constexpr int kAvx2Lanes = 32;
constexpr int kAvx512Lanes = 64;
// Six vectors in flight: a block of 16 rows of three channels is one group.
Groups Avx512SixGroups();
constexpr int kAvx512SixLanes = 48;

}  // namespace filters::lanes

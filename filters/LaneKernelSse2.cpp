// The lane kernel on SSE2, which every x86-64 processor has.
#include "filters/LaneKernel.h"

#include <emmintrin.h>

#include <cstring>

namespace filters::lanes {
namespace {

// Wraps two-double and four-float SSE2 operations as static functions under fixed names, so that
// the kernel template can be instantiated on this type. Samples are widened to doubles or floats
// on load, worked on in registers, then narrowed and packed on store. The struct holds no state,
// and Sse2Groups passes out what GroupsOf builds from it.
struct Sse2 {
    using D = __m128d;
    using F = __m128;
    using H = __m128;  // the floats of one D, in the low half
    static constexpr int kLanes = 2;
    static void Leave() {}  // no upper halves to clear
    static D Set(double x) { return _mm_set1_pd(x); }
    static D Add(D a, D b) { return _mm_add_pd(a, b); }
    static D Mul(D a, D b) { return _mm_mul_pd(a, b); }
    static D Sub(D a, D b) { return _mm_sub_pd(a, b); }
    static D Min(D a, D b) { return _mm_min_pd(a, b); }
    static D Max(D a, D b) { return _mm_max_pd(a, b); }
    // Copies exactly two bytes, so a load at the end of a row reads nothing past it. Interleaving
    // with zero twice widens without sign: byte 200 becomes the integer 200, then 200.0.
    static D FromBytes(const std::uint8_t* p)
    {
        std::uint16_t two;
        std::memcpy(&two, p, 2);
        const __m128i b = _mm_cvtsi32_si128(two);
        const __m128i zero = _mm_setzero_si128();
        return _mm_cvtepi32_pd(_mm_unpacklo_epi16(_mm_unpacklo_epi8(b, zero), zero));
    }
    static D FromU16(const std::uint8_t* p)
    {
        std::int32_t two;
        std::memcpy(&two, p, 4);
        return _mm_cvtepi32_pd(_mm_unpacklo_epi16(_mm_cvtsi32_si128(two), _mm_setzero_si128()));
    }
    static D FromF32(const std::uint8_t* p)
    {
        return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    }
    static D Div(D a, D b) { return _mm_div_pd(a, b); }
    static D AbsD(D a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
    // The comparison gives all ones or all zeros per lane, so x passes unchanged or becomes +0.0;
    // a NaN in a or b gives zero.
    static D KeepWhereAtLeast(D x, D a, D b) { return _mm_and_pd(_mm_cmpge_pd(a, b), x); }
    // SSE2 has no rounding instruction, hence the trip through 32-bit integers, which sets the
    // range limit.
    static D TruncSmall(D a) { return _mm_cvtepi32_pd(_mm_cvttpd_epi32(a)); }  // |a| < 2^31
    // Whole values in [0, 65535]: offset into the signed range to pack.
    static void StoreU16(std::uint8_t* p, D v)
    {
        // The only 32-to-16-bit pack in SSE2 saturates as signed, so 65535 unshifted would be
        // stored as 32767. Shifted it is 32767, packs to 0x7FFF, and flipping the top bit gives
        // 0xFFFF.
        const __m128i i = _mm_sub_epi32(_mm_cvttpd_epi32(v), _mm_set1_epi32(32768));
        const __m128i u = _mm_xor_si128(_mm_packs_epi32(i, i), _mm_set1_epi16(std::int16_t(0x8000)));
        const std::int32_t two = _mm_cvtsi128_si32(u);
        std::memcpy(p, &two, 4);
    }
    static void StoreF32(std::uint8_t* p, D v)
    {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(v)));
    }
    static D Load(const double* p) { return _mm_loadu_pd(p); }
    static void Store(double* p, D t) { _mm_storeu_pd(p, t); }
    static D Widen(H h) { return _mm_cvtps_pd(h); }
    static H ToFloats(D t) { return _mm_cvtpd_ps(t); }
    // Takes the low two floats of each half, lo's first, which keeps lane order.
    static F Combine(H lo, H hi) { return _mm_movelh_ps(lo, hi); }
    static F SetF(float x) { return _mm_set1_ps(x); }
    static F AddF(F a, F b) { return _mm_add_ps(a, b); }
    static F SubF(F a, F b) { return _mm_sub_ps(a, b); }
    static F MulF(F a, F b) { return _mm_mul_ps(a, b); }
    static F MinF(F a, F b) { return _mm_min_ps(a, b); }
    static F MaxF(F a, F b) { return _mm_max_ps(a, b); }
    static F AndF(F a, F b) { return _mm_and_ps(a, b); }
    static F OrF(F a, F b) { return _mm_or_ps(a, b); }
    static F AbsF(F a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
    static F SignOfF(F a) { return _mm_and_ps(_mm_set1_ps(-0.0f), a); }
    static F GreaterEqualF(F a, F b) { return _mm_cmpge_ps(a, b); }
    static F TruncF(F a) { return _mm_cvtepi32_ps(_mm_cvttps_epi32(a)); }  // |a| < 2^17 here
    static F FromBytesF(const std::uint8_t* p)
    {
        std::int32_t four;
        std::memcpy(&four, p, 4);
        const __m128i zero = _mm_setzero_si128();
        const __m128i b = _mm_cvtsi32_si128(four);
        return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(b, zero), zero));
    }
    template <int kCount>
    static void StoreBytesF(std::uint8_t* p, const F v[kCount])
    {
        static_assert(kCount == 4);
        // Both packs saturate, so no clamp is needed first: 300 stays 300 in 16 bits and becomes
        // 255, while -7 becomes 0. Fractions are cut off, not rounded.
        const __m128i ab = _mm_packs_epi32(_mm_cvttps_epi32(v[0]), _mm_cvttps_epi32(v[1]));
        const __m128i cd = _mm_packs_epi32(_mm_cvttps_epi32(v[2]), _mm_cvttps_epi32(v[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(ab, cd));
    }
};

static_assert(Kernel<Sse2>::kLanes == kSse2Lanes);

}  // namespace

Groups Sse2Groups() { return GroupsOf<Sse2>(); }

}  // namespace filters::lanes

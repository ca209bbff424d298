// The lane kernel on SSE2, which every x86-64 processor has.
#include "filters/LaneKernel.h"

#include <emmintrin.h>

#include <cstring>

namespace filters::lanes {
namespace {

struct Sse2 {
    using D = __m128d;
    using F = __m128;
    using H = __m128;  // the floats of one D, in the low half
    static constexpr int kLanes = 2;
    static D Set(double x) { return _mm_set1_pd(x); }
    static D Add(D a, D b) { return _mm_add_pd(a, b); }
    static D Mul(D a, D b) { return _mm_mul_pd(a, b); }
    static D Sub(D a, D b) { return _mm_sub_pd(a, b); }
    static D Min(D a, D b) { return _mm_min_pd(a, b); }
    static D Max(D a, D b) { return _mm_max_pd(a, b); }
    static D FromBytes(const std::uint8_t* p)
    {
        std::uint16_t two;
        std::memcpy(&two, p, 2);
        const __m128i b = _mm_cvtsi32_si128(two);
        const __m128i zero = _mm_setzero_si128();
        return _mm_cvtepi32_pd(_mm_unpacklo_epi16(_mm_unpacklo_epi8(b, zero), zero));
    }
    static D Load(const double* p) { return _mm_loadu_pd(p); }
    static void Store(double* p, D t) { _mm_storeu_pd(p, t); }
    static D Widen(H h) { return _mm_cvtps_pd(h); }
    static H ToFloats(D t) { return _mm_cvtpd_ps(t); }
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
    static void StoreBytesF(std::uint8_t* p, const F v[4])
    {
        const __m128i ab = _mm_packs_epi32(_mm_cvttps_epi32(v[0]), _mm_cvttps_epi32(v[1]));
        const __m128i cd = _mm_packs_epi32(_mm_cvttps_epi32(v[2]), _mm_cvttps_epi32(v[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(ab, cd));
    }
};

static_assert(Kernel<Sse2>::kLanes == kSse2Lanes);

void Run(const GroupArgs& a) { Kernel<Sse2>::Run(a); }

}  // namespace

GroupFunction Sse2Group() { return &Run; }

}  // namespace filters::lanes

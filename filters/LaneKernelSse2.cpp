// The lane kernel on SSE2, which every x86-64 processor has.
#include "filters/LaneKernel.h"

#include <emmintrin.h>

#include <cstring>

namespace filters::lanes {
namespace {

struct Sse2 {
    using D = __m128d;
    static constexpr int kLanes = 2;
    static D Set(double x) { return _mm_set1_pd(x); }
    static D Add(D a, D b) { return _mm_add_pd(a, b); }
    static D Sub(D a, D b) { return _mm_sub_pd(a, b); }
    static D Mul(D a, D b) { return _mm_mul_pd(a, b); }
    static D Div(D a, D b) { return _mm_div_pd(a, b); }
    static D Min(D a, D b) { return _mm_min_pd(a, b); }
    static D Max(D a, D b) { return _mm_max_pd(a, b); }
    static D And(D a, D b) { return _mm_and_pd(a, b); }
    static D Abs(D a) { return _mm_andnot_pd(_mm_set1_pd(-0.0), a); }
    static D GreaterEqual(D a, D b) { return _mm_cmpge_pd(a, b); }
    static D Trunc(D a) { return _mm_cvtepi32_pd(_mm_cvttpd_epi32(a)); }  // |a| <= 256 here
    static D FromBytes(const std::uint8_t* p)
    {
        std::uint16_t two;
        std::memcpy(&two, p, 2);
        const __m128i b = _mm_cvtsi32_si128(two);
        const __m128i zero = _mm_setzero_si128();
        return _mm_cvtepi32_pd(_mm_unpacklo_epi16(_mm_unpacklo_epi8(b, zero), zero));
    }
    static D FromFloats(const float* p)
    {
        return _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p))));
    }
    static D StoreAsFloat(float* p, D t)
    {
        const __m128 f = _mm_cvtpd_ps(t);
        _mm_store_sd(reinterpret_cast<double*>(p), _mm_castps_pd(f));
        return _mm_cvtps_pd(f);
    }
    static void StoreBytes(std::uint8_t* p, const D v[4])
    {
        const __m128i lo = _mm_unpacklo_epi64(_mm_cvttpd_epi32(v[0]), _mm_cvttpd_epi32(v[1]));
        const __m128i hi = _mm_unpacklo_epi64(_mm_cvttpd_epi32(v[2]), _mm_cvttpd_epi32(v[3]));
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(lo, hi), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), bytes);
    }
};

static_assert(Kernel<Sse2>::kLanes == kSse2Lanes);

void Run(const GroupArgs& a) { Kernel<Sse2>::Run(a); }

}  // namespace

GroupFunction Sse2Group() { return &Run; }

}  // namespace filters::lanes

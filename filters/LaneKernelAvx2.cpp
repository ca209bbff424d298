// The lane kernel on AVX2; called only where the processor has it.
#include "filters/LaneKernel.h"

#include <immintrin.h>

#include <cstring>

namespace filters::lanes {
namespace {

struct Avx2 {
    using D = __m256d;
    static constexpr int kLanes = 4;
    static D Set(double x) { return _mm256_set1_pd(x); }
    static D Add(D a, D b) { return _mm256_add_pd(a, b); }
    static D Sub(D a, D b) { return _mm256_sub_pd(a, b); }
    static D Mul(D a, D b) { return _mm256_mul_pd(a, b); }
    static D Div(D a, D b) { return _mm256_div_pd(a, b); }
    static D Min(D a, D b) { return _mm256_min_pd(a, b); }
    static D Max(D a, D b) { return _mm256_max_pd(a, b); }
    static D And(D a, D b) { return _mm256_and_pd(a, b); }
    static D Abs(D a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    static D GreaterEqual(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static D Trunc(D a) { return _mm256_round_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
    static D FromBytes(const std::uint8_t* p)
    {
        std::int32_t four;
        std::memcpy(&four, p, 4);
        return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(four)));
    }
    static D FromFloats(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
    static D StoreAsFloat(float* p, D t)
    {
        const __m128 f = _mm256_cvtpd_ps(t);
        _mm_storeu_ps(p, f);
        return _mm256_cvtps_pd(f);
    }
    static void StoreBytes(std::uint8_t* p, const D v[4])
    {
        const __m128i a = _mm256_cvttpd_epi32(v[0]), b = _mm256_cvttpd_epi32(v[1]);
        const __m128i c = _mm256_cvttpd_epi32(v[2]), d = _mm256_cvttpd_epi32(v[3]);
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), bytes);
    }
};

static_assert(Kernel<Avx2>::kLanes == kAvx2Lanes);

void Run(const GroupArgs& a) { Kernel<Avx2>::Run(a); }

}  // namespace

GroupFunction Avx2Group() { return &Run; }

}  // namespace filters::lanes

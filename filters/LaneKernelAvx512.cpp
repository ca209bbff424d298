// The lane kernel on AVX-512 (the foundation, AVX512F); called only where
// the processor has it.
#include "filters/LaneKernel.h"

#include <immintrin.h>

// GCC 12 takes the intrinsics' own idiom for an undefined vector, used
// inside them, for an uninitialised read once they are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace filters::lanes {
namespace {

struct Avx512 {
    using D = __m512d;
    using F = __m512;
    using H = __m256;  // the floats of one D
    static constexpr int kLanes = 8;
    static void Leave() { _mm256_zeroupper(); }  // clears the zmm registers' upper parts too
    static D Set(double x) { return _mm512_set1_pd(x); }
    static D Add(D a, D b) { return _mm512_add_pd(a, b); }
    static D Mul(D a, D b) { return _mm512_mul_pd(a, b); }
    static D Sub(D a, D b) { return _mm512_sub_pd(a, b); }
    static D Min(D a, D b) { return _mm512_min_pd(a, b); }
    static D Max(D a, D b) { return _mm512_max_pd(a, b); }
    static D FromBytes(const std::uint8_t* p)
    {
        return _mm512_cvtepi32_pd(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    }
    static D FromU16(const std::uint8_t* p)
    {
        return _mm512_cvtepi32_pd(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    }
    static D FromF32(const std::uint8_t* p)
    {
        return _mm512_cvtps_pd(_mm256_loadu_ps(reinterpret_cast<const float*>(p)));
    }
    static D Div(D a, D b) { return _mm512_div_pd(a, b); }
    static D AbsD(D a) { return _mm512_abs_pd(a); }
    static D KeepWhereAtLeast(D x, D a, D b) { return _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(a, b, _CMP_GE_OQ), x); }
    static D TruncSmall(D a) { return _mm512_roundscale_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
    // Whole values in [0, 65535]: eight 32-bit integers narrowed to 16 bits.
    static void StoreU16(std::uint8_t* p, D v)
    {
        const __m512i i = _mm512_castsi256_si512(_mm512_cvttpd_epi32(v));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(_mm512_cvtepi32_epi16(i)));
    }
    static void StoreF32(std::uint8_t* p, D v) { _mm256_storeu_ps(reinterpret_cast<float*>(p), _mm512_cvtpd_ps(v)); }
    static D Load(const double* p) { return _mm512_loadu_pd(p); }
    static void Store(double* p, D t) { _mm512_storeu_pd(p, t); }
    static D Widen(H h) { return _mm512_cvtps_pd(h); }
    static H ToFloats(D t) { return _mm512_cvtpd_ps(t); }
    static F Combine(H lo, H hi)
    {
        const D both = _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(lo)), _mm256_castps_pd(hi), 1);
        return _mm512_castpd_ps(both);
    }
    static __m512i Bits(F a) { return _mm512_castps_si512(a); }
    static F FromBits(__m512i i) { return _mm512_castsi512_ps(i); }
    static F SetF(float x) { return _mm512_set1_ps(x); }
    static F AddF(F a, F b) { return _mm512_add_ps(a, b); }
    static F SubF(F a, F b) { return _mm512_sub_ps(a, b); }
    static F MulF(F a, F b) { return _mm512_mul_ps(a, b); }
    static F MinF(F a, F b) { return _mm512_min_ps(a, b); }
    static F MaxF(F a, F b) { return _mm512_max_ps(a, b); }
    static F AndF(F a, F b) { return FromBits(_mm512_and_si512(Bits(a), Bits(b))); }
    static F OrF(F a, F b) { return FromBits(_mm512_or_si512(Bits(a), Bits(b))); }
    static F AbsF(F a) { return FromBits(_mm512_and_si512(Bits(a), _mm512_set1_epi32(0x7FFFFFFF))); }
    static F SignOfF(F a) { return FromBits(_mm512_and_si512(Bits(a), _mm512_set1_epi32(std::int32_t(0x80000000u)))); }
    // All ones where a >= b, as the other sets give it.
    static F GreaterEqualF(F a, F b)
    {
        return FromBits(_mm512_maskz_mov_epi32(_mm512_cmp_ps_mask(a, b, _CMP_GE_OQ), _mm512_set1_epi32(-1)));
    }
    static F TruncF(F a) { return _mm512_roundscale_ps(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
    static F FromBytesF(const std::uint8_t* p)
    {
        return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    }
    // Vectors of whole values to 16 bytes each, in lane order, saturated to
    // [0, 255]: negatives to 0 first, then the unsigned narrowing saturates.
    template <int kCount>
    static void StoreBytesF(std::uint8_t* p, const F v[kCount])
    {
        const __m512i zero = _mm512_setzero_si512();
        for (int q = 0; q < kCount; ++q) {
            const __m512i i = _mm512_max_epi32(_mm512_cvttps_epi32(v[q]), zero);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * q), _mm512_cvtusepi32_epi8(i));
        }
    }
};

static_assert(Kernel<Avx512>::kLanes == kAvx512Lanes);
static_assert(Kernel<Avx512, std::uint8_t, 6>::kLanes == kAvx512SixLanes);

}  // namespace

Groups Avx512Groups() { return GroupsOf<Avx512>(); }
Groups Avx512SixGroups() { return GroupsOf<Avx512, 6>(); }

}  // namespace filters::lanes

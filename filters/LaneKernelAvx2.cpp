// The lane kernel on AVX2; called only where the processor has it.
#include "filters/LaneKernel.h"

#include <immintrin.h>

#include <cstring>

namespace filters::lanes {
namespace {

// Supplies the vector operations from which Kernel builds its passes, on 256-bit registers: four
// doubles at a time for the recursion, eight floats for the byte output. Samples are widened to
// doubles on loading and narrowed only when stored. Mul and Add stay separate operations, because
// a fused one would round once instead of twice and break equality with the scalar sequence.
struct Avx2 {
    using D = __m256d;
    using F = __m256;
    using H = __m128;  // the floats of one D
    static constexpr int kLanes = 4;
    static void Leave() { _mm256_zeroupper(); }
    static D Set(double x) { return _mm256_set1_pd(x); }
    static D Add(D a, D b) { return _mm256_add_pd(a, b); }
    static D Mul(D a, D b) { return _mm256_mul_pd(a, b); }
    static D Sub(D a, D b) { return _mm256_sub_pd(a, b); }
    static D Min(D a, D b) { return _mm256_min_pd(a, b); }
    // When either operand is NaN the instruction returns the second, so operand order matters: the
    // kernel's Max(t, zero) turns a NaN into 0.
    static D Max(D a, D b) { return _mm256_max_pd(a, b); }
    static D FromBytes(const std::uint8_t* p)
    {
        // Exactly four bytes are read, at any alignment, so the load never runs past the lanes.
        std::int32_t four;
        std::memcpy(&four, p, 4);
        return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(four)));
    }
    static D FromU16(const std::uint8_t* p)
    {
        return _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    }
    static D FromF32(const std::uint8_t* p) { return _mm256_cvtps_pd(_mm_loadu_ps(reinterpret_cast<const float*>(p))); }
    static D Div(D a, D b) { return _mm256_div_pd(a, b); }
    static D AbsD(D a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    // The ordered comparison is false for NaN, which makes the result +0; adding that leaves the
    // kernel's sample as it was.
    static D KeepWhereAtLeast(D x, D a, D b) { return _mm256_and_pd(_mm256_cmp_pd(a, b, _CMP_GE_OQ), x); }
    static D TruncSmall(D a) { return _mm256_round_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
    // Whole values in [0, 65535].
    static void StoreU16(std::uint8_t* p, D v)
    {
        // The pack must saturate as unsigned, since a signed one would cap samples at 32767. It
        // fills both halves with the same four samples, and only the low eight bytes are stored.
        const __m128i i = _mm256_cvttpd_epi32(v);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi32(i, i));
    }
    static void StoreF32(std::uint8_t* p, D v) { _mm_storeu_ps(reinterpret_cast<float*>(p), _mm256_cvtpd_ps(v)); }
    static D Load(const double* p) { return _mm256_loadu_pd(p); }
    static void Store(double* p, D t) { _mm256_storeu_pd(p, t); }
    static D Widen(H h) { return _mm256_cvtps_pd(h); }
    static H ToFloats(D t) { return _mm256_cvtpd_ps(t); }
    static F Combine(H lo, H hi) { return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1); }
    static F SetF(float x) { return _mm256_set1_ps(x); }
    static F AddF(F a, F b) { return _mm256_add_ps(a, b); }
    static F SubF(F a, F b) { return _mm256_sub_ps(a, b); }
    static F MulF(F a, F b) { return _mm256_mul_ps(a, b); }
    static F MinF(F a, F b) { return _mm256_min_ps(a, b); }
    static F MaxF(F a, F b) { return _mm256_max_ps(a, b); }
    static F AndF(F a, F b) { return _mm256_and_ps(a, b); }
    static F OrF(F a, F b) { return _mm256_or_ps(a, b); }
    static F AbsF(F a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    static F SignOfF(F a) { return _mm256_and_ps(_mm256_set1_ps(-0.0f), a); }
    static F GreaterEqualF(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    static F TruncF(F a) { return _mm256_round_ps(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
    static F FromBytesF(const std::uint8_t* p)
    {
        return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    }
    // Four vectors of whole values to 32 bytes, in lane order, saturated to [0, 255].
    template <int kCount>
    static void StoreBytesF(std::uint8_t* p, const F v[kCount])
    {
        static_assert(kCount == 4);
        // Packing works within each 128-bit half, so the bytes come out in fours as v0 low, v1
        // low, v2 low, v3 low, then the high halves; the permutation restores lane order.
        // Saturation takes two steps: 65535 becomes 32767, then 255, while -300 ends as 0.
        const __m256i ab = _mm256_packs_epi32(_mm256_cvttps_epi32(v[0]), _mm256_cvttps_epi32(v[1]));
        const __m256i cd = _mm256_packs_epi32(_mm256_cvttps_epi32(v[2]), _mm256_cvttps_epi32(v[3]));
        const __m256i bytes = _mm256_packus_epi16(ab, cd);
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permutevar8x32_epi32(bytes, order));
    }
};

// Eight vectors of four doubles make 32 lanes, which Run touches at every position.
static_assert(Kernel<Avx2>::kLanes == kAvx2Lanes);

}  // namespace

Groups Avx2Groups() { return GroupsOf<Avx2>(); }

}  // namespace filters::lanes

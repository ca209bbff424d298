// Small transposes of sample matrices on SSE2 vectors, by 16-byte tiles:
// what lets the row pass run its lanes across rows.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace filters {

// dst[c][r] = src[r][c] for a 16 x 16 tile of bytes.
inline void Transpose16(const std::uint8_t* src, std::ptrdiff_t srcPitch, std::uint8_t* dst, std::ptrdiff_t dstPitch)
{
    __m128i x[16];
    for (int r = 0; r < 16; ++r)
        x[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + r * srcPitch));
    // Four rounds of interleaving: bytes, then pairs, quads and eights.
    __m128i y[16];
    for (int i = 0; i < 8; ++i) {
        y[i] = _mm_unpacklo_epi8(x[2 * i], x[2 * i + 1]);
        y[i + 8] = _mm_unpackhi_epi8(x[2 * i], x[2 * i + 1]);
    }
    for (int i = 0; i < 8; ++i) {
        x[i] = _mm_unpacklo_epi16(y[2 * i], y[2 * i + 1]);
        x[i + 8] = _mm_unpackhi_epi16(y[2 * i], y[2 * i + 1]);
    }
    for (int i = 0; i < 8; ++i) {
        y[i] = _mm_unpacklo_epi32(x[2 * i], x[2 * i + 1]);
        y[i + 8] = _mm_unpackhi_epi32(x[2 * i], x[2 * i + 1]);
    }
    for (int i = 0; i < 8; ++i) {
        x[i] = _mm_unpacklo_epi64(y[2 * i], y[2 * i + 1]);
        x[i + 8] = _mm_unpackhi_epi64(y[2 * i], y[2 * i + 1]);
    }
    // After the four rounds output row c sits at a bit-reversed index.
    static constexpr int kOrder[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int c = 0; c < 16; ++c)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + c * dstPitch), x[kOrder[c]]);
}

// The same for an 8 x 8 tile of 16-bit samples (pitches in bytes).
inline void Transpose8(const std::uint8_t* src, std::ptrdiff_t srcPitch, std::uint8_t* dst, std::ptrdiff_t dstPitch)
{
    __m128i x[8], y[8];
    for (int r = 0; r < 8; ++r)
        x[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + r * srcPitch));
    for (int i = 0; i < 4; ++i) {
        y[i] = _mm_unpacklo_epi16(x[2 * i], x[2 * i + 1]);
        y[i + 4] = _mm_unpackhi_epi16(x[2 * i], x[2 * i + 1]);
    }
    for (int i = 0; i < 4; ++i) {
        x[i] = _mm_unpacklo_epi32(y[2 * i], y[2 * i + 1]);
        x[i + 4] = _mm_unpackhi_epi32(y[2 * i], y[2 * i + 1]);
    }
    for (int i = 0; i < 4; ++i) {
        y[i] = _mm_unpacklo_epi64(x[2 * i], x[2 * i + 1]);
        y[i + 4] = _mm_unpackhi_epi64(x[2 * i], x[2 * i + 1]);
    }
    static constexpr int kOrder[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    for (int c = 0; c < 8; ++c)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + c * dstPitch), y[kOrder[c]]);
}

// The same for a 4 x 4 tile of 32-bit samples.
inline void Transpose4(const std::uint8_t* src, std::ptrdiff_t srcPitch, std::uint8_t* dst, std::ptrdiff_t dstPitch)
{
    __m128i x[4], y[4];
    for (int r = 0; r < 4; ++r)
        x[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + r * srcPitch));
    y[0] = _mm_unpacklo_epi32(x[0], x[1]);
    y[1] = _mm_unpacklo_epi32(x[2], x[3]);
    y[2] = _mm_unpackhi_epi32(x[0], x[1]);
    y[3] = _mm_unpackhi_epi32(x[2], x[3]);
    const __m128i out[4] = {_mm_unpacklo_epi64(y[0], y[1]), _mm_unpackhi_epi64(y[0], y[1]),
                            _mm_unpacklo_epi64(y[2], y[3]), _mm_unpackhi_epi64(y[2], y[3])};
    for (int c = 0; c < 4; ++c)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + c * dstPitch), out[c]);
}

// Transposes a rows x cols matrix of samples, by 16-byte tiles: sample
// (r, c) at src + r * srcPitch goes to (c, r) at dst + c * dstPitch
// (pitches in bytes).
template <class T>
void TransposeSamples(const std::uint8_t* src, std::ptrdiff_t sp, std::uint8_t* dst, std::ptrdiff_t dp,
                      std::int64_t rows, std::int64_t cols)
{
    constexpr std::int64_t size = sizeof(T), tile = 16 / size;
    const auto one = [&](std::int64_t r, std::int64_t c) {
        std::memcpy(dst + c * dp + r * size, src + r * sp + c * size, size);
    };
    std::int64_t r0 = 0;
    for (; r0 + tile <= rows; r0 += tile) {
        std::int64_t c0 = 0;
        for (; c0 + tile <= cols; c0 += tile) {
            const std::uint8_t* from = src + r0 * sp + c0 * size;
            std::uint8_t* to = dst + c0 * dp + r0 * size;
            if constexpr (size == 1)
                Transpose16(from, sp, to, dp);
            else if constexpr (size == 2)
                Transpose8(from, sp, to, dp);
            else
                Transpose4(from, sp, to, dp);
        }
        for (std::int64_t c = c0; c < cols; ++c)
            for (std::int64_t r = r0; r < r0 + tile; ++r)
                one(r, c);
    }
    for (std::int64_t r = r0; r < rows; ++r)
        for (std::int64_t c = 0; c < cols; ++c)
            one(r, c);
}

}  // namespace filters

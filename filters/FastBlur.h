// The fast path of the blur and the unsharp mask: lanes across independent
// lines on SIMD vectors, lines shared among threads. Byte for byte the same
// as the straightforward versions, for every thread count and instruction set.
#pragma once

#include "filters/RecursiveGaussian.h"

#include <cstdint>

namespace filters {

enum class InstructionSet { Scalar, Sse2, Avx2, Avx512 };

// The best set this processor runs, unless a test forced another.
InstructionSet ActiveInstructionSet();
// Forces a set (tests, benchmarks); one the processor lacks is refused.
bool ForceInstructionSet(InstructionSet set);
// Ends a forcing: the best set again.
void UseBestInstructionSet();
const char* InstructionSetName(InstructionSet set);

// The cores this process may run on (its CPU affinity), at least 1.
int AvailableCores();

// Threads a call may use: 0 means every core. Set once by the programs.
void SetThreadCount(int threads);
int ThreadCount();

// Blurs in place. False, with the picture untouched, when work memory cannot be had.
bool FastGaussianBlur(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int64_t stride,
                      float radius, History history = History::Float32) noexcept;

// Sharpens in place: the picture serves as its own saved copy and the mask
// is applied as the column pass writes. False, untouched, without memory.
bool FastUnsharpMask(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int64_t stride,
                     float radius, std::int32_t amount, std::int32_t threshold,
                     History history = History::Float32) noexcept;

}  // namespace filters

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

// The set the environment's UNSHARP_ISA names ("scalar", "sse2", "avx2",
// "avx512"), for benchmarks and tests; read once. Unless a test forced one,
// it is the set used. `why` says what is wrong with a value that names no
// set or one this processor lacks: the programs and the library refuse to
// run with it rather than run another.
struct IsaRequest {
    bool given = false;  // UNSHARP_ISA is set
    bool usable = false;
    InstructionSet set = InstructionSet::Scalar;
    const char* why = "";  // in English, naming the value
};
const IsaRequest& RequestedInstructionSet();

// The cores this process may run on (its CPU affinity), at least 1.
int AvailableCores();

// Threads a call may use: 0 means every core. Set once by the programs.
void SetThreadCount(int threads);
// The threads a call from the calling thread may use: its own setting if
// it has one, else SetThreadCount's; at least 1.
int ThreadCount();
// The same for the calls made from the calling thread alone, before
// SetThreadCount's (0: as that says): a program that takes small pictures
// side by side, one on each thread, keeps each one's filter, and the
// conversions and decoding of the files, on its thread.
void SetThreadCountOnThisThread(int threads);

// Gives back the work memory the calling thread keeps between its calls
// (about the size of its last picture) and every block kept for reuse.
void ReleaseWorkMemory() noexcept;

// How a call keeps its histories, how its pixels are laid out, and its threads.
struct FilterOptions {
    History history = History::Float32;
    // Bytes per pixel: 1 (grey), 3 (three colour channels), or 4, whose
    // fourth byte (alpha) is left as it is. Each channel is filtered alone.
    int channels = 3;
    int threads = 0;  // 0: as SetThreadCount says
};

// Blurs in place. False, with the picture untouched, when work memory
// cannot be had (or the channel count is not 1, 3 or 4).
bool FastGaussianBlur(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int64_t stride,
                      float radius, const FilterOptions& options = {}) noexcept;

// Sharpens in place: the picture serves as its own saved copy and the mask
// is applied as the column pass writes. False, untouched, without memory.
bool FastUnsharpMask(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::int64_t stride,
                     float radius, std::int32_t amount, std::int32_t threshold,
                     const FilterOptions& options = {}) noexcept;

// The same from `source` into `target`, which is either the same picture
// (in place) or does not overlap it; the source is only read. A target
// row's bytes past its pixels are never touched; with four channels the
// fourth sample of each pixel is copied. False, the target untouched,
// without memory. T is one of:
// - std::uint8_t: the defined filter's bytes (or double histories, as
//   options.history says).
// - std::uint16_t and float, interleaved as the bytes are; strides in bytes.
//   Always the precise mode (double histories, even edges), whatever
//   options.history says. Each blurred value is the sample it rounds to:
//   clamped to 0 .. 65535 and rounded half to even, or the nearest float
//   (nothing clamped: a float picture may hold any values, and a NaN or an
//   infinity spreads along its row and column as the recursion carries it).
//   The mask is the bytes' in the samples' own units: a 16-bit difference
//   reaches the threshold at threshold x 257, the product with the amount is
//   divided by 100 truncating toward zero, the result clamped to 0 .. 65535;
//   a float difference reaches it at threshold / 255, and the result
//   s + d x amount / 100 is taken in double precision and rounded to a float
//   once, unclamped (a difference that is not a number keeps the sample).
template <class T>
bool FastGaussianBlurInto(const T* source, std::int64_t sourceStride, T* target, std::int64_t targetStride,
                          std::int32_t width, std::int32_t height, float radius,
                          const FilterOptions& options = {}) noexcept;
template <class T>
bool FastUnsharpMaskInto(const T* source, std::int64_t sourceStride, T* target, std::int64_t targetStride,
                         std::int32_t width, std::int32_t height, float radius, std::int32_t amount,
                         std::int32_t threshold, const FilterOptions& options = {}) noexcept;

}  // namespace filters

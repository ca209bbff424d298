// Float pictures are blurred only when every sample the filter reads is a
// finite number: one NaN or infinity spreads along its row, then down every
// column, and the whole picture would come out NaN.
#pragma once

#include <cstdint>
#include <optional>

namespace filters {

struct SamplePosition {
    std::int64_t row, column;
    int channel;
};

// The first sample, row by row, that is NaN or infinite in the channels the
// filter works on (with 4 channels the fourth is not read); nothing when
// there is none. Rows are looked through side by side on `threads` threads
// (0: as SetThreadCount says). `stride` in bytes, a whole number of floats.
std::optional<SamplePosition> FirstNonFinite(const float* pixels, std::int64_t stride, std::int32_t width,
                                             std::int32_t height, int channels, int threads);

}  // namespace filters

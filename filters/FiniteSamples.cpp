#include "filters/FiniteSamples.h"

#include "filters/FastBlur.h"
#include "filters/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace filters {

namespace {

// Whether a float's exponent bits are all ones: NaN or an infinity. Read as
// bits, the loop vectorises and no floating-point state is touched.
inline bool NotFinite(const float* sample)
{
    std::uint32_t bits;
    std::memcpy(&bits, sample, sizeof bits);
    return (bits & 0x7f800000u) == 0x7f800000u;
}

bool RowFinite(const float* row, std::int32_t width, int channels)
{
    const int read = channels == 4 ? 3 : channels;
    bool bad = false;
    if (read == channels) {
        const std::int64_t n = std::int64_t(width) * channels;
        for (std::int64_t i = 0; i < n; ++i)
            bad |= NotFinite(row + i);
    } else {
        for (std::int64_t x = 0; x < width; ++x)
            for (int c = 0; c < read; ++c)
                bad |= NotFinite(row + x * channels + c);
    }
    return !bad;
}

}  // namespace

std::optional<SamplePosition> FirstNonFinite(const float* pixels, std::int64_t stride, std::int32_t width,
                                             std::int32_t height, int channels, int threads)
{
    const auto row = [&](std::int64_t y) {
        return reinterpret_cast<const float*>(reinterpret_cast<const char*>(pixels) + y * stride);
    };
    // The first bad row any band found; bands below it are not looked at.
    std::atomic<std::int64_t> first{height};
    constexpr std::int64_t kRowsPerBand = 16;
    const std::int64_t bands = (std::int64_t(height) + kRowsPerBand - 1) / kRowsPerBand;
    const std::int64_t samples = std::int64_t(width) * height * channels;
    // Below about a megabyte the threads cost more than they save.
    const int use = samples < (std::int64_t(1) << 18) ? 1 : std::max(1, threads > 0 ? threads : ThreadCount());
    ProcessPool().Run(use, bands, [&](std::int64_t band, int) {
        const std::int64_t from = band * kRowsPerBand, to = std::min<std::int64_t>(height, from + kRowsPerBand);
        for (std::int64_t y = from; y < to && y < first.load(std::memory_order_relaxed); ++y)
            if (!RowFinite(row(y), width, channels)) {
                std::int64_t seen = first.load(std::memory_order_relaxed);
                while (y < seen && !first.compare_exchange_weak(seen, y, std::memory_order_relaxed)) {
                }
                return;
            }
    });
    const std::int64_t y = first.load();
    if (y >= height)
        return std::nullopt;
    const int read = channels == 4 ? 3 : channels;
    for (std::int64_t x = 0; x < width; ++x)
        for (int c = 0; c < read; ++c)
            if (NotFinite(row(y) + x * channels + c))
                return SamplePosition{y, x, c};
    return std::nullopt;
}

}  // namespace filters

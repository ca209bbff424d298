// The C interface over the fast path: arguments checked here, so that the
// filters see only pictures they can run on; nothing thrown crosses it.
#include <unsharp.h>

#include "filters/FastBlur.h"

#include <cmath>
#include <cstdint>

namespace {

constexpr int kMaxThreads = 1024;

#define UNSHARP_STRINGIFY2(x) #x
#define UNSHARP_STRINGIFY(x) UNSHARP_STRINGIFY2(x)

bool Valid(const std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::ptrdiff_t stride, int channels,
           float radius, unsigned flags, int threads)
{
    if (width < 0 || height < 0 || (channels != 1 && channels != 3 && channels != 4) || !std::isfinite(radius) ||
        (flags & ~UNSHARP_PRECISE) != 0 || threads < 0 || threads > kMaxThreads)
        return false;
    if (width == 0 || height == 0)
        return true;
    // The last row's pixels must be addressable from the first.
    std::int64_t rowBytes = 0, span = 0;
    return pixels && stride >= 0 && !__builtin_mul_overflow(std::int64_t(channels), std::int64_t(width), &rowBytes) &&
           stride >= rowBytes && !__builtin_mul_overflow(std::int64_t(stride), std::int64_t(height), &span);
}

filters::FilterOptions Options(int channels, unsigned flags, int threads)
{
    filters::FilterOptions o;
    o.history = (flags & UNSHARP_PRECISE) ? filters::History::Float64 : filters::History::Float32;
    o.channels = channels;
    o.threads = threads;
    return o;
}

}  // namespace

extern "C" {

unsharp_status unsharp_blur(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::ptrdiff_t stride,
                            int channels, float radius, unsigned flags, int threads)
{
    if (!Valid(pixels, width, height, stride, channels, radius, flags, threads))
        return UNSHARP_ERROR_ARGUMENT;
    return filters::FastGaussianBlur(pixels, width, height, stride, radius, Options(channels, flags, threads))
               ? UNSHARP_OK
               : UNSHARP_ERROR_MEMORY;
}

unsharp_status unsharp_sharpen(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::ptrdiff_t stride,
                               int channels, float radius, std::int32_t amount, std::int32_t threshold,
                               unsigned flags, int threads)
{
    if (!Valid(pixels, width, height, stride, channels, radius, flags, threads))
        return UNSHARP_ERROR_ARGUMENT;
    return filters::FastUnsharpMask(pixels, width, height, stride, radius, amount, threshold,
                                    Options(channels, flags, threads))
               ? UNSHARP_OK
               : UNSHARP_ERROR_MEMORY;
}

const char* unsharp_version(void)
{
    return UNSHARP_STRINGIFY(UNSHARP_VERSION_MAJOR) "." UNSHARP_STRINGIFY(UNSHARP_VERSION_MINOR) "." UNSHARP_STRINGIFY(
        UNSHARP_VERSION_PATCH);
}

int unsharp_version_number(void)
{
    return UNSHARP_VERSION_MAJOR * 10000 + UNSHARP_VERSION_MINOR * 100 + UNSHARP_VERSION_PATCH;
}

const char* unsharp_status_message(unsharp_status status)
{
    switch (status) {
    case UNSHARP_OK: return "done";
    case UNSHARP_ERROR_ARGUMENT:
        return "invalid argument (a null picture, a negative size, a channel count other than 1, 3 or 4, a stride "
               "shorter than a row, a radius that is not finite, a thread count outside 0 to 1024, or an unknown "
               "flag)";
    case UNSHARP_ERROR_MEMORY: return "not enough memory to filter the picture";
    }
    return "unknown status";
}

}  // extern "C"

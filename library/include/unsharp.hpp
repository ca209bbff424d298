// C++ interface to libunsharp: spans in, exceptions out.
#pragma once

#include <unsharp.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <string>

namespace unsharp {

// A picture of 8-bit interleaved rows in memory the caller owns.
struct Picture {
    std::span<std::uint8_t> bytes;  // from the first pixel to the end of the last row's pixels at least
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::ptrdiff_t stride = 0;      // bytes from one row to the next
    int channels = 3;               // 1, 3, or 4 (the fourth byte is kept)
};

// A picture that is only read: the source of an out-of-place call.
struct Source {
    std::span<const std::uint8_t> bytes;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::ptrdiff_t stride = 0;
    int channels = 3;
};

struct Options {
    float radius = 50.0f;
    std::int32_t amount = 50;     // percent
    std::int32_t threshold = 0;
    bool precise = false;         // double histories: not the defined filter's bytes
    int threads = 0;              // 0: every core
};

// A bad argument (std::invalid_argument) keeps its status too.
class Error : public std::invalid_argument {
public:
    Error(unsharp_status status, const std::string& what) : std::invalid_argument(what), status_(status) {}
    unsharp_status status() const noexcept { return status_; }

private:
    unsharp_status status_;
};

namespace detail {

template <class P>
void Check(const P& p, const char* name)
{
    if (p.width < 0 || p.height < 0 || p.stride < 0)
        throw Error(UNSHARP_ERROR_ARGUMENT, std::string("unsharp: ") + name + ": negative size or stride");
    if (p.width == 0 || p.height == 0)
        return;
    const auto row = static_cast<std::size_t>(p.channels > 0 ? p.channels : 0) * std::size_t(p.width);
    const auto need = std::size_t(p.stride) * std::size_t(p.height - 1) + row;
    if (p.bytes.size() < need)
        throw Error(UNSHARP_ERROR_ARGUMENT, std::string("unsharp: ") + name + ": the span holds " +
                                                std::to_string(p.bytes.size()) + " bytes, the picture needs " +
                                                std::to_string(need));
}

inline void CheckPair(const Source& s, const Picture& t)
{
    Check(s, "source");
    Check(t, "target");
    if (s.width != t.width || s.height != t.height || s.channels != t.channels)
        throw Error(UNSHARP_ERROR_ARGUMENT, "unsharp: target: its size or channels differ from the source's");
}

inline void Throw(unsharp_status status)
{
    if (status == UNSHARP_OK)
        return;
    if (status == UNSHARP_ERROR_MEMORY)
        throw std::bad_alloc();
    throw Error(status, std::string("unsharp: ") + unsharp_last_error());
}

inline unsigned Flags(const Options& o) { return o.precise ? UNSHARP_PRECISE : 0u; }

}  // namespace detail

// Blurs in place with the Gaussian of standard deviation options.radius.
inline void blur(const Picture& p, const Options& options = {})
{
    detail::Check(p, "picture");
    detail::Throw(unsharp_blur(p.bytes.data(), p.width, p.height, p.stride, p.channels, options.radius,
                               detail::Flags(options), options.threads));
}

// Sharpens in place with the unsharp mask.
inline void sharpen(const Picture& p, const Options& options = {})
{
    detail::Check(p, "picture");
    detail::Throw(unsharp_sharpen(p.bytes.data(), p.width, p.height, p.stride, p.channels, options.radius,
                                  options.amount, options.threshold, detail::Flags(options), options.threads));
}

// Out of place: reads `source`, writes `target` (the same size and channels,
// the same picture or one that does not overlap it).
inline void blur(const Source& source, const Picture& target, const Options& options = {})
{
    detail::CheckPair(source, target);
    detail::Throw(unsharp_blur_into(source.bytes.data(), source.stride, target.bytes.data(), target.stride,
                                    source.width, source.height, source.channels, options.radius,
                                    detail::Flags(options), options.threads));
}

inline void sharpen(const Source& source, const Picture& target, const Options& options = {})
{
    detail::CheckPair(source, target);
    detail::Throw(unsharp_sharpen_into(source.bytes.data(), source.stride, target.bytes.data(), target.stride,
                                       source.width, source.height, source.channels, options.radius, options.amount,
                                       options.threshold, detail::Flags(options), options.threads));
}

inline std::string version() { return unsharp_version(); }

}  // namespace unsharp

// C++ interface to libunsharp: spans in, exceptions out.
#pragma once

#include <unsharp.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>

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

// 16-bit or float pictures (since 0.4): the same with samples of type T
// (std::uint16_t or float); the stride is still in bytes. Always blurred in
// the precise mode; see unsharp_blur_samples() for the mask on them.
template <class T>
struct Pixels {
    std::span<T> samples;  // from the first pixel to the end of the last row's pixels at least
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::ptrdiff_t stride = 0;  // bytes from one row to the next
    int channels = 3;
};

template <class T>
struct SourcePixels {
    std::span<const T> samples;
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

inline std::span<const std::uint8_t> Memory(const Picture& p) { return p.bytes; }
inline std::span<const std::uint8_t> Memory(const Source& p) { return p.bytes; }
template <class T>
std::span<const std::byte> Memory(const Pixels<T>& p)
{
    return std::as_bytes(p.samples);
}
template <class T>
std::span<const std::byte> Memory(const SourcePixels<T>& p)
{
    return std::as_bytes(p.samples);
}

template <class P>
void Check(const P& p, const char* name, std::size_t sampleSize = 1)
{
    if (p.width < 0 || p.height < 0 || p.stride < 0)
        throw Error(UNSHARP_ERROR_ARGUMENT, std::string("unsharp: ") + name + ": negative size or stride");
    if (p.width == 0 || p.height == 0)
        return;
    const auto row = static_cast<std::size_t>(p.channels > 0 ? p.channels : 0) * std::size_t(p.width) * sampleSize;
    const auto need = std::size_t(p.stride) * std::size_t(p.height - 1) + row;
    const std::size_t have = Memory(p).size();
    if (have < need)
        throw Error(UNSHARP_ERROR_ARGUMENT, std::string("unsharp: ") + name + ": the span holds " +
                                                std::to_string(have) + " bytes, the picture needs " +
                                                std::to_string(need));
}

template <class S, class P>
void CheckPair(const S& s, const P& t, std::size_t sampleSize = 1)
{
    Check(s, "source", sampleSize);
    Check(t, "target", sampleSize);
    if (s.width != t.width || s.height != t.height || s.channels != t.channels)
        throw Error(UNSHARP_ERROR_ARGUMENT, "unsharp: target: its size or channels differ from the source's");
}

template <class T>
constexpr unsharp_sample SampleOf()
{
    static_assert(std::is_same_v<T, std::uint16_t> || std::is_same_v<T, float>, "samples: std::uint16_t or float");
    return std::is_same_v<T, std::uint16_t> ? UNSHARP_UINT16 : UNSHARP_FLOAT32;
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

// 16-bit and float pictures, in place or from a source.
template <class T>
void blur(const Pixels<T>& p, const Options& options = {})
{
    detail::Check(p, "picture", sizeof(T));
    detail::Throw(unsharp_blur_samples(p.samples.data(), p.stride, p.samples.data(), p.stride, p.width, p.height,
                                       p.channels, detail::SampleOf<T>(), options.radius, detail::Flags(options),
                                       options.threads));
}

template <class T>
void sharpen(const Pixels<T>& p, const Options& options = {})
{
    detail::Check(p, "picture", sizeof(T));
    detail::Throw(unsharp_sharpen_samples(p.samples.data(), p.stride, p.samples.data(), p.stride, p.width, p.height,
                                          p.channels, detail::SampleOf<T>(), options.radius, options.amount,
                                          options.threshold, detail::Flags(options), options.threads));
}

template <class T>
void blur(const SourcePixels<T>& source, const Pixels<T>& target, const Options& options = {})
{
    detail::CheckPair(source, target, sizeof(T));
    detail::Throw(unsharp_blur_samples(source.samples.data(), source.stride, target.samples.data(), target.stride,
                                       source.width, source.height, source.channels, detail::SampleOf<T>(),
                                       options.radius, detail::Flags(options), options.threads));
}

template <class T>
void sharpen(const SourcePixels<T>& source, const Pixels<T>& target, const Options& options = {})
{
    detail::CheckPair(source, target, sizeof(T));
    detail::Throw(unsharp_sharpen_samples(source.samples.data(), source.stride, target.samples.data(),
                                          target.stride, source.width, source.height, source.channels,
                                          detail::SampleOf<T>(), options.radius, options.amount, options.threshold,
                                          detail::Flags(options), options.threads));
}

inline std::string version() { return unsharp_version(); }

}  // namespace unsharp

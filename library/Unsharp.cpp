// The C interface over the fast path: arguments checked here, so that the
// filters see only pictures they can run on; nothing thrown crosses it.
#include <unsharp.h>

#include "filters/FastBlur.h"
#include "filters/FiniteSamples.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace {

// unsharp_status_message spells this number out in its text, so the two must change together.
constexpr int kMaxThreads = 1024;

// An operand of # is not macro-expanded. The second level expands the argument first, so a version
// macro defined as 2 becomes "2" and not the macro's own name.
#define UNSHARP_STRINGIFY2(x) #x
#define UNSHARP_STRINGIFY(x) UNSHARP_STRINGIFY2(x)

// One buffer per thread, so a refusal in one thread cannot overwrite the text another is reading.
// It starts empty and is written by Refuse alone: a later success or a memory failure leaves the
// old text in place.
thread_local char lastError[192];

// Names the argument in this thread's last error; always the status for it.
__attribute__((format(printf, 1, 2))) unsharp_status Refuse(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // Text longer than the buffer is cut to 191 characters and still ends in a NUL.
    std::vsnprintf(lastError, sizeof lastError, format, arguments);
    va_end(arguments);
    return UNSHARP_ERROR_ARGUMENT;
}

// Callers see the limit through the public header, CheckSettings enforces the filters' own; the
// build stops if the two ever differ.
static_assert(UNSHARP_WIDEST_PRECISE_RADIUS == filters::kWidestPreciseRadius);

// What a call's picture and settings must be; UNSHARP_OK when they are.
// `wide`: 16-bit or float samples, which always blur precisely.
unsharp_status CheckSettings(std::int32_t width, std::int32_t height, int channels, float radius, unsigned flags,
                             int threads, bool wide = false)
{
    // A kernel forced through the environment that cannot run: no other runs instead.
    if (const filters::IsaRequest& isa = filters::RequestedInstructionSet(); isa.given && !isa.usable)
        return Refuse("%s", isa.why);
    // Zero passes here and in the height check: an empty picture is valid, and the callers return
    // early for it.
    if (width < 0)
        return Refuse("width: %" PRId32 " is negative", width);
    if (height < 0)
        return Refuse("height: %" PRId32 " is negative", height);
    if (channels != 1 && channels != 3 && channels != 4)
        return Refuse("channels: %d; expected 1, 3 or 4", channels);
    // Must come before the comparison below: NaN > limit is false, so a NaN radius would pass it.
    if (!std::isfinite(radius))
        return Refuse("radius: not a finite number");
    // For wide samples the limit holds even without the flag. For 8-bit samples without the flag,
    // no upper bound is set here.
    if ((wide || (flags & UNSHARP_PRECISE) != 0) && radius > filters::kWidestPreciseRadius)
        return Refuse("radius: %g is above %g, the widest the precise blur takes", double(radius),
                      double(filters::kWidestPreciseRadius));
    // Clears the one known bit; whatever remains set is unknown. Flags of UNSHARP_PRECISE alone
    // leave 0 and pass.
    if ((flags & ~UNSHARP_PRECISE) != 0)
        return Refuse("flags: 0x%x holds an unknown flag", flags);
    // 0 is accepted and handed on unchanged in the filter options.
    if (threads < 0 || threads > kMaxThreads)
        return Refuse("threads: %d is outside 0 to %d", threads, kMaxThreads);
    return UNSHARP_OK;
}

// A picture's rows: where they start, how far apart, how long. The last
// row's pixels must be addressable from the first.
unsharp_status CheckRows(const char* name, const char* strideName, const void* pixels, std::ptrdiff_t stride,
                         std::int32_t width, std::int32_t height, int channels, int size = 1)
{
    // Callers have already returned for a zero width or height, so from here on both are at least
    // 1 and null is an error. For an empty picture null is allowed, since this check is never
    // reached.
    if (!pixels)
        return Refuse("%s: null", name);
    if (size > 1 && reinterpret_cast<std::uintptr_t>(pixels) % unsigned(size) != 0)
        return Refuse("%s: not aligned to the %d bytes of a sample", name, size);
    // Strides are in bytes. A float picture with a stride of 66 would start its second row in the
    // middle of a sample; Samples also relies on this when it divides the stride by 4.
    if (size > 1 && stride % size != 0)
        return Refuse("%s: %td is not a whole number of %d-byte samples", strideName, stride, size);
    std::int64_t rowBytes = 0, span = 0;
    if (__builtin_mul_overflow(std::int64_t(channels) * size, std::int64_t(width), &rowBytes))
        return Refuse("width: %" PRId32 " pixels make a row too long to address", width);
    // A row has at least one byte here, so this refuses zero and negative strides too. Padding is
    // welcome: 10 pixels of 3 one-byte channels need 30 bytes, and a stride of 32 passes.
    if (stride < rowBytes)
        return Refuse("%s: %td is shorter than a row of %" PRId64 " bytes", strideName, stride, rowBytes);
    // The product itself is not used further. That it fits also bounds the sum in Bytes, which is
    // never larger, because the last row's pixels take no more than one stride.
    if (__builtin_mul_overflow(std::int64_t(stride), std::int64_t(height), &span))
        return Refuse("%s: %td bytes times %" PRId32 " rows cannot be addressed", strideName, stride, height);
    return UNSHARP_OK;
}

// The bytes from a picture's first to the end of its last row's pixels.
struct Extent {
    // Half-open: `to` is the first address after the picture.
    std::uintptr_t from, to;
};
Extent Bytes(const void* pixels, std::ptrdiff_t stride, std::int32_t width, std::int32_t height, int channels,
             int size)
{
    // Needs a height of at least 1, or height - 1 would wrap. Padding after the last row is left
    // out: stride 32, 4 rows of 10 pixels, 3 one-byte channels give 3 * 32 + 30 = 126 bytes.
    // Integers are used because ordering pointers into different buffers is not defined by the
    // language.
    const auto from = reinterpret_cast<std::uintptr_t>(pixels);
    return {from, from + std::uintptr_t(stride) * std::uintptr_t(height - 1) +
                      std::uintptr_t(channels) * std::uintptr_t(size) * std::uintptr_t(width)};
}

// The settings, then (unless the picture is empty) its rows.
unsharp_status CheckPicture(const char* name, const char* strideName, const void* pixels, std::ptrdiff_t stride,
                            std::int32_t width, std::int32_t height, int channels, float radius, unsigned flags,
                            int threads)
{
    // Settings come first, so a bad channel count or radius is refused even when the picture is
    // empty.
    if (const unsharp_status s = CheckSettings(width, height, channels, radius, flags, threads); s != UNSHARP_OK)
        return s;
    if (width == 0 || height == 0)
        return UNSHARP_OK;
    return CheckRows(name, strideName, pixels, stride, width, height, channels);
}

unsharp_status CheckInto(const void* src, std::ptrdiff_t srcStride, const void* dst, std::ptrdiff_t dstStride,
                         std::int32_t width, std::int32_t height, int channels, float radius, unsigned flags,
                         int threads, int size = 1)
{
    // A sample size of 2 or 4 bytes marks the samples as wide, which brings in the precise blur's
    // radius limit whatever the flags say.
    if (const unsharp_status s = CheckSettings(width, height, channels, radius, flags, threads, size > 1);
        s != UNSHARP_OK)
        return s;
    if (width == 0 || height == 0)
        return UNSHARP_OK;
    if (const unsharp_status s = CheckRows("src", "src_stride", src, srcStride, width, height, channels, size);
        s != UNSHARP_OK)
        return s;
    if (const unsharp_status s = CheckRows("dst", "dst_stride", dst, dstStride, width, height, channels, size);
        s != UNSHARP_OK)
        return s;
    // Must come before the overlap test, which would refuse this case as a complete overlap. With
    // the same start but different strides, rows would land on source rows other than their own,
    // so that goes on to be refused.
    if (src == dst && srcStride == dstStride)
        return UNSHARP_OK;  // in place
    const Extent a = Bytes(src, srcStride, width, height, channels, size),
                 b = Bytes(dst, dstStride, width, height, channels, size);
    // Touching ranges pass: a source ending at 126 and a destination starting at 126 share no
    // byte. The ranges include the gaps between rows, so two pictures side by side in one buffer
    // count as overlapping.
    if (a.from < b.to && b.from < a.to)
        return Refuse("dst: overlaps src without being the same picture with the same stride");
    return UNSHARP_OK;
}

filters::FilterOptions Options(int channels, unsigned flags, int threads)
{
    // Expects settings that CheckSettings has passed. The history follows the flag alone; the
    // sample type is not known here.
    filters::FilterOptions o;
    o.history = (flags & UNSHARP_PRECISE) ? filters::History::Float64 : filters::History::Float32;
    o.channels = channels;
    o.threads = threads;
    return o;
}

// Arguments have been checked before a filter runs, so a false from it is reported as lack of
// memory. The last error text is not touched.
unsharp_status Done(bool filtered) { return filtered ? UNSHARP_OK : UNSHARP_ERROR_MEMORY; }

// Bytes per sample, 0 for a type that is none.
int SampleSize(unsharp_sample sample)
{
    switch (sample) {
    case UNSHARP_UINT8: return 1;
    case UNSHARP_UINT16: return 2;
    case UNSHARP_FLOAT32: return 4;
    }
    // Reached when a caller passes a number that is none of the enumerators, which C allows;
    // Samples turns the 0 into a refusal.
    return 0;
}

// One call of the _samples pair, on the samples' own type; null `mask`: the blur.
struct MaskSettings {
    // Passed by pointer, so that its presence picks the operation: an amount of 0 still takes the
    // sharpening path.
    std::int32_t amount, threshold;
};

template <class T>
bool FilterSamples(const void* src, std::ptrdiff_t srcStride, void* dst, std::ptrdiff_t dstStride, std::int32_t width,
                   std::int32_t height, float radius, const MaskSettings* mask, const filters::FilterOptions& o)
{
    // T changes the pointer type and thereby the overload or instance called; the strides stay in
    // bytes for each type. The casts rely on the alignment check in CheckRows.
    const T* from = static_cast<const T*>(src);
    T* to = static_cast<T*>(dst);
    return mask ? filters::FastUnsharpMaskInto(from, srcStride, to, dstStride, width, height, radius, mask->amount,
                                               mask->threshold, o)
                : filters::FastGaussianBlurInto(from, srcStride, to, dstStride, width, height, radius, o);
}

unsharp_status Samples(const void* src, std::ptrdiff_t srcStride, void* dst, std::ptrdiff_t dstStride,
                       std::int32_t width, std::int32_t height, int channels, unsharp_sample sample, float radius,
                       const MaskSettings* mask, unsigned flags, int threads)
{
    // The size has to be known first, as the alignment, stride and overlap checks all compute with
    // it.
    const int size = SampleSize(sample);
    if (size == 0)
        return Refuse("sample: %d is none of UNSHARP_UINT8, UNSHARP_UINT16, UNSHARP_FLOAT32", int(sample));
    // The condition also stops an empty picture, where s is UNSHARP_OK: the call then succeeds
    // without running a filter or looking at the pointers.
    if (const unsharp_status s =
            CheckInto(src, srcStride, dst, dstStride, width, height, channels, radius, flags, threads, size);
        s != UNSHARP_OK || width == 0 || height == 0)
        return s;
    const filters::FilterOptions o = Options(channels, flags, threads);
    switch (sample) {
    case UNSHARP_UINT16:
        return Done(FilterSamples<std::uint16_t>(src, srcStride, dst, dstStride, width, height, radius, mask, o));
    case UNSHARP_FLOAT32:
        // Integer samples cannot hold NaN or infinity, so this scan is for floats alone. It runs
        // before the filter, so a refusal leaves the destination unwritten.
        if (const auto bad = filters::FirstNonFinite(static_cast<const float*>(src), srcStride, width, height,
                                                     channels, o.threads)) {
            // Indexes in floats, so the byte stride is divided by 4, exactly because CheckRows
            // refused other strides. With stride 64 and 3 channels, row 2, column 4, channel 1 is
            // 2 * 16 + 4 * 3 + 1 = 45.
            const float v = static_cast<const float*>(src)[bad->row * (srcStride / 4) + bad->column * channels +
                                                           bad->channel];
            // The value is known not to be finite, so once NaN is ruled out its sign tells the two
            // infinities apart.
            return Refuse("src: the sample at row %" PRId64 ", column %" PRId64 ", channel %d is %s; the blur takes "
                          "finite numbers only",
                          bad->row, bad->column, bad->channel, std::isnan(v) ? "NaN" : v > 0 ? "+inf" : "-inf");
        }
        return Done(FilterSamples<float>(src, srcStride, dst, dstStride, width, height, radius, mask, o));
    // Leaves the switch for the return below, which gives the function a result on each path.
    case UNSHARP_UINT8: break;
    }
    return Done(FilterSamples<std::uint8_t>(src, srcStride, dst, dstStride, width, height, radius, mask, o));
}

}  // namespace

extern "C" {

unsharp_status unsharp_blur(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::ptrdiff_t stride,
                            int channels, float radius, unsigned flags, int threads)
{
    // A refusal returns its status, an empty picture returns UNSHARP_OK; past this point the
    // filter has at least one pixel to work on.
    if (const unsharp_status s =
            CheckPicture("pixels", "stride", pixels, stride, width, height, channels, radius, flags, threads);
        s != UNSHARP_OK || width == 0 || height == 0)
        return s;
    return Done(filters::FastGaussianBlur(pixels, width, height, stride, radius, Options(channels, flags, threads)));
}

unsharp_status unsharp_sharpen(std::uint8_t* pixels, std::int32_t width, std::int32_t height, std::ptrdiff_t stride,
                               int channels, float radius, std::int32_t amount, std::int32_t threshold,
                               unsigned flags, int threads)
{
    if (const unsharp_status s =
            CheckPicture("pixels", "stride", pixels, stride, width, height, channels, radius, flags, threads);
        s != UNSHARP_OK || width == 0 || height == 0)
        return s;
    // Amount and threshold go to the filter as given: no check here limits them.
    return Done(filters::FastUnsharpMask(pixels, width, height, stride, radius, amount, threshold,
                                         Options(channels, flags, threads)));
}

unsharp_status unsharp_blur_into(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst,
                                 std::ptrdiff_t dst_stride, std::int32_t width, std::int32_t height, int channels,
                                 float radius, unsigned flags, int threads)
{
    // The sample size is left at its default of 1, so the alignment checks do not apply and the
    // radius limit depends on the flag.
    if (const unsharp_status s =
            CheckInto(src, src_stride, dst, dst_stride, width, height, channels, radius, flags, threads);
        s != UNSHARP_OK || width == 0 || height == 0)
        return s;
    return Done(filters::FastGaussianBlurInto(src, src_stride, dst, dst_stride, width, height, radius,
                                              Options(channels, flags, threads)));
}

unsharp_status unsharp_sharpen_into(const std::uint8_t* src, std::ptrdiff_t src_stride, std::uint8_t* dst,
                                    std::ptrdiff_t dst_stride, std::int32_t width, std::int32_t height, int channels,
                                    float radius, std::int32_t amount, std::int32_t threshold, unsigned flags,
                                    int threads)
{
    if (const unsharp_status s =
            CheckInto(src, src_stride, dst, dst_stride, width, height, channels, radius, flags, threads);
        s != UNSHARP_OK || width == 0 || height == 0)
        return s;
    // Source and destination may be the same picture here, provided their strides are equal too;
    // CheckInto lets no other overlap through.
    return Done(filters::FastUnsharpMaskInto(src, src_stride, dst, dst_stride, width, height, radius, amount,
                                             threshold, Options(channels, flags, threads)));
}

unsharp_status unsharp_blur_samples(const void* src, std::ptrdiff_t src_stride, void* dst, std::ptrdiff_t dst_stride,
                                    std::int32_t width, std::int32_t height, int channels, unsharp_sample sample,
                                    float radius, unsigned flags, int threads)
{
    // The null mask selects the blur in FilterSamples.
    return Samples(src, src_stride, dst, dst_stride, width, height, channels, sample, radius, nullptr, flags, threads);
}

unsharp_status unsharp_sharpen_samples(const void* src, std::ptrdiff_t src_stride, void* dst,
                                       std::ptrdiff_t dst_stride, std::int32_t width, std::int32_t height,
                                       int channels, unsharp_sample sample, float radius, std::int32_t amount,
                                       std::int32_t threshold, unsigned flags, int threads)
{
    // Lives on this stack frame, which outlasts the call that reads it.
    const MaskSettings mask{amount, threshold};
    return Samples(src, src_stride, dst, dst_stride, width, height, channels, sample, radius, &mask, flags, threads);
}

// Points into the calling thread's own buffer: the next refusal on that thread overwrites it, and
// it is gone when the thread ends, so a caller who wants to keep the text must copy it. Meaningful
// after UNSHARP_ERROR_ARGUMENT, as other results do not update it.
const char* unsharp_last_error(void) { return lastError; }

void unsharp_release_memory(void) { filters::ReleaseWorkMemory(); }

const char* unsharp_version(void)
{
    // Adjacent literals are joined when compiling, so versions 1, 2 and 3 give the constant
    // "1.2.3", which needs no freeing.
    return UNSHARP_STRINGIFY(UNSHARP_VERSION_MAJOR) "." UNSHARP_STRINGIFY(UNSHARP_VERSION_MINOR) "." UNSHARP_STRINGIFY(
        UNSHARP_VERSION_PATCH);
}

int unsharp_version_number(void)
{
    // Version 1.2.3 becomes 10203. Numbers compare in version order as long as minor and patch
    // stay below 100.
    return UNSHARP_VERSION_MAJOR * 10000 + UNSHARP_VERSION_MINOR * 100 + UNSHARP_VERSION_PATCH;
}

const char* unsharp_status_message(unsharp_status status)
{
    switch (status) {
    case UNSHARP_OK: return "done";
    case UNSHARP_ERROR_ARGUMENT:
        // A fixed text for the status as a whole; the argument at fault is named in the per-thread
        // text that Refuse writes.
        return "invalid argument (a null picture, a negative size, a channel count other than 1, 3 or 4, a stride "
               "shorter than a row, a radius that is not finite, a thread count outside 0 to 1024, an unknown "
               "flag or sample type, samples not aligned to their size, or a destination that overlaps its "
               "source; unsharp_last_error() names it)";
    case UNSHARP_ERROR_MEMORY: return "not enough memory to filter the picture";
    }
    // Catches numbers outside the enumeration, so a caller gets a printable string for whatever
    // status is passed.
    return "unknown status";
}

}  // extern "C"

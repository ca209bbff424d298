// The C interface and the C++ header: arguments refused with a status and
// the picture untouched, memory that runs out reported, never an abort; the
// bytes those of the fast path the programs use.
#include "AddressSpace.h"
#include "TestPictures.h"
#include "filters/FastBlur.h"

#include <unsharp.h>
#include <unsharp.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <xmmintrin.h>
#include <unistd.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

using testpic::Bytes;

namespace {

// One row of the refusal table. The same values go to unsharp_blur and to unsharp_sharpen, and
// `says` is searched for inside the error text, so it may be just a part of the message.
struct Call {
    const char* says;  // in what unsharp_last_error() names
    std::uint8_t* pixels;
    std::int32_t width, height;
    std::ptrdiff_t stride;
    int channels;
    float radius;
    unsigned flags;
    int threads;
};

}  // namespace

// Each row spoils one argument and keeps the others acceptable, so the message can name just that
// one. With 5 channels, for example, the width drops to 20: a row is then 100 bytes and still fits
// the stride of 120, leaving the channel count as the sole reason to refuse.
TEST(Library, BadArgumentsAreRefusedAndTouchNothing)
{
    // 4800 bytes, more than the 3600 that 30 rows of 120 take. The uniform fill is compared as a
    // whole once all rows have run.
    std::vector<std::uint8_t> bytes(4 * 40 * 30, 0x77);
    std::uint8_t* p = bytes.data();
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const Call calls[] = {
        {"pixels: null", nullptr, 40, 30, 120, 3, 5.0f, 0, 0},
        {"width: -1 is negative", p, -1, 30, 120, 3, 5.0f, 0, 0},
        {"height: -30 is negative", p, 40, -30, 120, 3, 5.0f, 0, 0},
        {"channels: 2; expected 1, 3 or 4", p, 40, 30, 120, 2, 5.0f, 0, 0},
        {"channels: 0", p, 40, 30, 120, 0, 5.0f, 0, 0},
        {"channels: 5", p, 20, 30, 120, 5, 5.0f, 0, 0},
        {"stride: 119 is shorter than a row of 120 bytes", p, 40, 30, 119, 3, 5.0f, 0, 0},
        {"stride: -120 is shorter", p, 40, 30, -120, 3, 5.0f, 0, 0},
        {"cannot be addressed", p, 40, 30, std::numeric_limits<std::ptrdiff_t>::max() / 2, 3, 5.0f, 0, 0},
        {"radius: not a finite number", p, 40, 30, 120, 3, nan, 0, 0},
        {"radius: not a finite", p, 40, 30, 120, 3, -inf, 0, 0},
        {"flags: 0x2 holds an unknown flag", p, 40, 30, 120, 3, 5.0f, 2u, 0},
        {"threads: -1 is outside 0 to 1024", p, 40, 30, 120, 3, 5.0f, 0, -1},
        {"threads: 1025", p, 40, 30, 120, 3, 5.0f, 0, 1025},
    };
    const std::vector<std::uint8_t> before = bytes;
    for (const Call& c : calls) {
        EXPECT_EQ(unsharp_blur(c.pixels, c.width, c.height, c.stride, c.channels, c.radius, c.flags, c.threads),
                  UNSHARP_ERROR_ARGUMENT)
            << c.says;
        // The text is read straight after the call it belongs to, before the next call can replace
        // it.
        EXPECT_NE(std::strstr(unsharp_last_error(), c.says), nullptr) << unsharp_last_error();
        // Sharpening with a valid amount and threshold must refuse the same arguments with the
        // same words as the blur.
        EXPECT_EQ(unsharp_sharpen(c.pixels, c.width, c.height, c.stride, c.channels, c.radius, 50, 0, c.flags,
                                  c.threads),
                  UNSHARP_ERROR_ARGUMENT)
            << c.says;
        EXPECT_NE(std::strstr(unsharp_last_error(), c.says), nullptr) << unsharp_last_error();
    }
    EXPECT_EQ(bytes, before);
    // Nothing to do is done; a null picture without pixels included.
    EXPECT_EQ(unsharp_sharpen(nullptr, 0, 0, 0, 3, 5.0f, 50, 0, 0, 0), UNSHARP_OK);
    // With a height of 0 the stride is no ground for refusal: 4 channels of 40 pixels need 160
    // bytes a row, 120 are given, and the call still succeeds.
    EXPECT_EQ(unsharp_blur(p, 40, 0, 120, 4, 5.0f, UNSHARP_PRECISE, 1024), UNSHARP_OK);
    EXPECT_EQ(bytes, before);
    EXPECT_STRNE(unsharp_status_message(UNSHARP_ERROR_ARGUMENT), unsharp_status_message(UNSHARP_ERROR_MEMORY));
    // A number that is no status still gets a readable text.
    EXPECT_STREQ(unsharp_status_message(unsharp_status(99)), "unknown status");
}

TEST(Library, VersionIsTheHeaders)
{
    // The built library must agree with the header the test was compiled against. The number packs
    // the three parts in decimal, so 1.2.3 would be 10203.
    EXPECT_EQ(unsharp_version_number(),
              UNSHARP_VERSION_MAJOR * 10000 + UNSHARP_VERSION_MINOR * 100 + UNSHARP_VERSION_PATCH);
    // A std::string on one side makes the two checks below compare text, not addresses.
    const std::string v = std::to_string(UNSHARP_VERSION_MAJOR) + "." + std::to_string(UNSHARP_VERSION_MINOR) + "." +
                          std::to_string(UNSHARP_VERSION_PATCH);
    EXPECT_EQ(unsharp_version(), v);
    EXPECT_EQ(unsharp::version(), v);
}

// Through the C interface and the C++ header the bytes are the fast path's,
// for each channel count and the precise flag.
TEST(Library, SameBytesAsTheFastPath)
{
    // A fixed seed, and raw generator output reduced by hand, give the same picture on each run,
    // so a failure can be repeated.
    std::mt19937 rng(8);
    for (int channels : {1, 3, 4})
        for (unsigned flags : {0u, unsigned(UNSHARP_PRECISE)}) {
            const std::int32_t w = 301, h = 157;
            // Three bytes of padding end each row, for example 906 bytes for 903 of pixels at 3
            // channels. They hold random values too, and the vectors are compared whole, so a
            // route that treats padding differently also fails.
            const std::ptrdiff_t stride = channels * w + 3;
            std::vector<std::uint8_t> input(std::size_t(stride * h));
            for (auto& b : input)
                b = std::uint8_t(rng() % 256);
            const filters::FilterOptions o{flags ? filters::History::Float64 : filters::History::Float32, channels, 2};
            // The filters work in place, so each route needs its own copy of the input.
            auto expected = input, viaC = input, viaCpp = input;
            ASSERT_TRUE(filters::FastUnsharpMask(expected.data(), w, h, stride, 300.0f, 170, 2, o));
            ASSERT_EQ(unsharp_sharpen(viaC.data(), w, h, stride, channels, 300.0f, 170, 2, flags, 3), UNSHARP_OK);
            // The C call above asks for 3 threads and this one passes 0, yet both must give the
            // same bytes: the thread count may not show in the result.
            unsharp::sharpen({viaCpp, w, h, stride, channels}, {300.0f, 170, 2, flags != 0, 0});
            EXPECT_EQ(viaC, expected) << channels << " channels, flags " << flags;
            EXPECT_EQ(viaCpp, expected) << channels << " channels, flags " << flags;
            auto blurred = input, blurredC = input;
            ASSERT_TRUE(filters::FastGaussianBlur(blurred.data(), w, h, stride, 3.5f, o));
            // Despite its name, blurredC is filled through the C++ header here. Options left out
            // of the braces keep the header's defaults.
            unsharp::blur({blurredC, w, h, stride, channels}, {.radius = 3.5f, .precise = flags != 0});
            EXPECT_EQ(blurredC, blurred) << channels << " channels, flags " << flags;
        }
}

// Out of place, through C and C++: the in-place bytes in the target, the
// source only read, the target's padding untouched; overlapping pictures
// and bad strides refused by name, the target untouched.
TEST(Library, IntoAnotherPicture)
{
    std::mt19937 rng(31);
    for (int channels : {1, 3, 4}) {
        const std::int32_t w = 123, h = 77;
        // The two strides differ on purpose: at 3 channels a row holds 369 bytes, the source steps
        // by 370 and the target by 375. Code that used one stride for both pictures would shift
        // the rows after the first.
        const std::ptrdiff_t sourceStride = channels * w + 1, targetStride = channels * w + 6;
        std::vector<std::uint8_t> source(std::size_t(sourceStride * h));
        for (auto& b : source)
            b = std::uint8_t(rng() % 256);
        const std::vector<std::uint8_t> original = source;
        // The in-place result is the reference for both out-of-place routes.
        auto inPlace = source;
        ASSERT_EQ(unsharp_sharpen(inPlace.data(), w, h, sourceStride, channels, 7.0f, 140, 1, 0, 0), UNSHARP_OK);
        // The fill value marks bytes nobody should write, so the loop below can tell padding from
        // pixels.
        std::vector<std::uint8_t> viaC(std::size_t(targetStride * h), 0x5E), viaCpp = viaC;
        ASSERT_EQ(unsharp_sharpen_into(source.data(), sourceStride, viaC.data(), targetStride, w, h, channels, 7.0f,
                                       140, 1, 0, 0),
                  UNSHARP_OK);
        // The const reference makes the compiler check that a Source can be built from read-only
        // pixels.
        const std::vector<std::uint8_t>& constSource = source;
        unsharp::sharpen(unsharp::Source{constSource, w, h, sourceStride, channels},
                         unsharp::Picture{viaCpp, w, h, targetStride, channels}, {7.0f, 140, 1, false, 1});
        EXPECT_EQ(source, original);
        for (const auto* target : {&viaC, &viaCpp})
            for (std::int32_t y = 0; y < h; ++y)
                for (std::ptrdiff_t i = 0; i < targetStride; ++i) {
                    // Bytes inside the row come from the in-place result, found with the source's
                    // stride, and those beyond it must still hold the fill. At 3 channels, bytes 0
                    // to 368 are pixels and 369 to 374 are padding.
                    const std::uint8_t want = i < channels * w ? inPlace[std::size_t(y * sourceStride + i)] : 0x5E;
                    ASSERT_EQ((*target)[std::size_t(y * targetStride + i)], want)
                        << channels << " channels, row " << y << " byte " << i;
                }
        auto blurred = source;
        ASSERT_EQ(unsharp_blur(blurred.data(), w, h, sourceStride, channels, 2.0f, UNSHARP_PRECISE, 0), UNSHARP_OK);
        // Starts as zeros, while the in-place copy carries random padding from the source. That is
        // why the check below compares just the pixel bytes of each row.
        std::vector<std::uint8_t> blurredInto(source.size());
        ASSERT_EQ(unsharp_blur_into(source.data(), sourceStride, blurredInto.data(), sourceStride, w, h, channels,
                                    2.0f, UNSHARP_PRECISE, 3),
                  UNSHARP_OK);
        for (std::int32_t y = 0; y < h; ++y)
            EXPECT_EQ(std::memcmp(blurredInto.data() + y * sourceStride, blurred.data() + y * sourceStride,
                                  std::size_t(channels * w)),
                      0);
        // In place through the out-of-place call.
        auto same = source;
        // The same start with the same stride counts as working in place and is allowed, unlike
        // the partial overlaps refused further down.
        ASSERT_EQ(unsharp_sharpen_into(same.data(), sourceStride, same.data(), sourceStride, w, h, channels, 7.0f, 140,
                                       1, 0, 0),
                  UNSHARP_OK);
        EXPECT_EQ(same, inPlace);
    }

    // Room for two pictures of 40 x 30 x 3 = 3600 bytes, so p + 3600 is where a second one begins.
    std::vector<std::uint8_t> bytes(3 * 40 * 30 * 2, 0x44);
    const std::vector<std::uint8_t> before = bytes;
    std::uint8_t* p = bytes.data();
    // One refused pair of pictures, all 40 x 30 with 3 channels. `says` is the part of the error
    // text that names the argument at fault.
    struct Bad {
        const char* says;
        const std::uint8_t* src;
        std::ptrdiff_t srcStride;
        std::uint8_t* dst;
        std::ptrdiff_t dstStride;
    };
    // The last two rows overlap in different ways: a target shifted by one pixel, and a target
    // with the same start but a stride of 121. In the latter, row 1 would be written at byte 121
    // while the source has it at 120, so it is no in-place call.
    const Bad bad[] = {
        {"src: null", nullptr, 120, p, 120},
        {"dst: null", p, 120, nullptr, 120},
        {"src_stride: 100 is shorter than a row of 120 bytes", p, 100, p + 3600, 120},
        {"dst_stride: 119", p, 120, p + 3600, 119},
        {"dst: overlaps src", p, 120, p + 3, 120},
        {"dst: overlaps src", p, 120, p, 121},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(unsharp_sharpen_into(b.src, b.srcStride, b.dst, b.dstStride, 40, 30, 3, 2.0f, 50, 0, 0, 0),
                  UNSHARP_ERROR_ARGUMENT)
            << b.says;
        EXPECT_NE(std::strstr(unsharp_last_error(), b.says), nullptr) << unsharp_last_error();
        EXPECT_EQ(unsharp_blur_into(b.src, b.srcStride, b.dst, b.dstStride, 40, 30, 3, 2.0f, 0, 0),
                  UNSHARP_ERROR_ARGUMENT)
            << b.says;
    }
    // Pictures side by side in one buffer do not overlap.
    EXPECT_EQ(unsharp_blur_into(p, 120, p + 3600, 120, 40, 30, 3, 2.0f, 0, 0), UNSHARP_OK);
    // The source ends exactly where the target starts, so a write one byte too early would show
    // here.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 3600, before.begin()));
    // Both views fit the buffer, but the heights are 10 and 9. Source and target must have the
    // same size, and the C++ header refuses them otherwise.
    std::vector<std::uint8_t> small(3 * 10 * 10);
    EXPECT_THROW(unsharp::blur(unsharp::Source{small, 10, 10, 30, 3}, unsharp::Picture{small, 10, 9, 30, 3}),
                 unsharp::Error);
}

TEST(Library, CppHeaderThrowsForBadArguments)
{
    // Exactly 300 bytes, ten rows of 30 without padding; the span passed next is one byte short of
    // that.
    std::vector<std::uint8_t> bytes(3 * 10 * 10);
    // The span must reach the last row's pixels: 9 strides and a row.
    EXPECT_THROW(unsharp::sharpen({std::span(bytes).first(3 * 10 * 10 - 1), 10, 10, 30, 3}), unsharp::Error);
    // 309 bytes, not 310: the last row needs its 30 pixel bytes but not the padding after them.
    // Taking one byte away, as done below, cuts into the pixels and must be refused.
    std::vector<std::uint8_t> padded(9 * 31 + 30);
    EXPECT_NO_THROW(unsharp::sharpen({padded, 10, 10, 31, 3}));
    EXPECT_THROW(unsharp::sharpen({std::span(padded).first(padded.size() - 1), 10, 10, 31, 3}), unsharp::Error);
    // Callers that know just the standard exceptions can catch a bad argument as well.
    EXPECT_THROW(unsharp::sharpen({bytes, -1, 10, 30, 3}), std::invalid_argument);
    // A try block instead of EXPECT_THROW, because the status and the text carried by the
    // exception are checked too.
    try {
        unsharp::blur({bytes, 10, 10, 30, 2});
        ADD_FAILURE() << "two channels accepted";
    } catch (const unsharp::Error& e) {
        EXPECT_EQ(e.status(), UNSHARP_ERROR_ARGUMENT);
        EXPECT_NE(std::string(e.what()).find("channels: 2"), std::string::npos) << e.what();
    }
    EXPECT_THROW(unsharp::blur({bytes, 10, 10, 30, 3}, {.radius = std::nanf("")}), unsharp::Error);
}

// Work memory that cannot be had: the status says so (std::bad_alloc in
// C++), and the picture is as it was. In a child, under an address-space limit.
TEST(Library, MemoryThatRunsOutIsReported)
{
#ifdef UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
    // The limit holds for a whole process, so it is set in a child; the tests that run later in
    // this process keep their memory.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The picture takes 72,000,000 bytes. It and its copy are allocated before the limit is
        // set, so the allocations that fail are those made during the calls.
        const std::int32_t w = 6000, h = 4000;
        std::vector<std::uint8_t> pixels(std::size_t(3) * w * h, 90);
        // One byte that differs from its surroundings. A blur or a sharpening of an entirely flat
        // picture could leave it as it was and hide that the filter had run.
        pixels[12345] = 3;
        const std::vector<std::uint8_t> before = pixels;
        testpic::LimitAddressSpace(std::size_t(40) << 20);
        // Failed checks recorded by the test framework in the child would stay in the child's
        // memory. They are counted instead and handed to the parent as the exit code, at most 3.
        int failures = 0;
        failures += unsharp_sharpen(pixels.data(), w, h, 3 * w, 3, 9.0f, 50, 0, 0, 1) != UNSHARP_ERROR_MEMORY;
        try {
            unsharp::blur({pixels, w, h, 3 * w, 3}, {.threads = 1});
            ++failures;
        } catch (const std::bad_alloc&) {
        }
        failures += pixels != before;
        // _exit ends the child here without running exit handlers or flushing output buffers
        // copied from the parent, and without returning into the test runner.
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // An abort or a crash ends the child by a signal, so it did not exit; this tells that case
    // apart from a count of failures.
    ASSERT_TRUE(WIFEXITED(status)) << "the child did not exit: status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// 16-bit and float pictures through the C calls and the C++ header: the
// bytes of the in-tree precise reference (blur) and of the mask as defined
// on its result, every channel count; refusals name the argument.
namespace {

// Random samples in the range of the type: whole numbers from 0 to 65535 for 16 bits, the same
// numbers divided by 65535 for floats, which gives 0 to 1.
template <class T>
std::vector<T> Random(std::size_t n, std::mt19937& rng)
{
    std::uniform_int_distribution<int> sample(0, 65535);
    std::vector<T> v(n);
    for (auto& x : v)
        x = std::is_same_v<T, float> ? T(sample(rng) / 65535.0) : T(sample(rng));
    return v;
}

// Builds the expected blur and mask from the reference, then holds four routes to them: the C blur
// into another picture, the C sharpening in place, and both through the C++ header. T must be the
// type that `type` names, since the calls learn the sample type from `type` alone. A failed ASSERT
// leaves this function, not the test that called it.
template <class T>
void CheckSamples(unsharp_sample type)
{
    std::mt19937 rng(21);
    const std::int32_t w = 45, h = 31;
    for (int channels : {1, 3, 4}) {
        // Counted in samples for indexing the vectors, while the calls take the stride in bytes.
        // At 3 channels the pitch is 45 * 3 + 2 = 137 samples, so the stride is 274 bytes for 16
        // bits and 548 for floats.
        const std::ptrdiff_t pitch = std::ptrdiff_t(w) * channels + 2;  // samples
        const std::ptrdiff_t stride = pitch * std::ptrdiff_t(sizeof(T));
        const std::vector<T> input = Random<T>(std::size_t(pitch * h), rng);
        std::vector<T> blurred = input;
        ASSERT_TRUE(filters::PreciseBlurReference(blurred.data(), w, h, stride, channels, 6.5f));
        // The mask: amount 180, threshold 2 (x 257, or / 255).
        std::vector<T> sharpened = blurred;
        for (std::int32_t y = 0; y < h; ++y)
            for (std::int32_t i = 0; i < w * channels; ++i) {
                // The fourth channel is not sharpened; the expected picture keeps there what the
                // blur reference holds. The padding samples are not visited by this loop either.
                if (channels == 4 && i % 4 == 3)
                    continue;
                const std::size_t at = std::size_t(y * pitch + i);
                const double d = double(input[at]) - double(blurred[at]);
                if constexpr (std::is_same_v<T, float>) {
                    // A difference equal to the threshold is already sharpened. For input 0.5 and
                    // blur 0.4, d is 0.1 and the result 0.5 + 0.18 = 0.68. Floats are not clamped,
                    // so input 1.0 over blur 0.5 gives 1.9.
                    if (std::fabs(d) >= 2 / 255.0)
                        sharpened[at] = float(double(input[at]) + d * 180 / 100.0);
                    else
                        sharpened[at] = input[at];
                } else {
                    const std::int64_t di = std::int64_t(d);
                    // Differences under 514 leave the sample alone. For input 1000 and blur 300,
                    // di is 700, the step 700 * 180 / 100 = 1260 and the result 2260; swapped, the
                    // step is -1260 and 300 - 1260 is clamped to 0. The division drops the
                    // fraction toward zero, so -701 gives -1261, and the sum must be clamped
                    // before it is narrowed to T.
                    sharpened[at] = std::llabs(di) < 2 * 257 ? input[at]
                                                             : T(std::clamp<std::int64_t>(input[at] + di * 180 / 100, 0,
                                                                                          65535));
                }
            }
        const std::string what = std::to_string(channels) + " channels";
        std::vector<T> out(input.size(), T(9));
        // No flag is passed, yet the result must equal the precise reference: these sample types
        // have that blur without asking.
        ASSERT_EQ(unsharp_blur_samples(input.data(), stride, out.data(), stride, w, h, channels, type, 6.5f, 0, 0),
                  UNSHARP_OK);
        std::vector<T> want = blurred;
        for (std::int32_t y = 0; y < h; ++y)
            for (std::ptrdiff_t i = std::ptrdiff_t(w) * channels; i < pitch; ++i)
                want[std::size_t(y * pitch + i)] = T(9);  // the target's padding, untouched
        EXPECT_EQ(std::memcmp(out.data(), want.data(), out.size() * sizeof(T)), 0) << "C blur " << what;
        std::vector<T> in = input;
        // Works in place, so the padding keeps the input's values, which the expected picture also
        // took over through its copies. The blur above writes to a separate target, whose padding
        // must keep the fill of 9.
        ASSERT_EQ(unsharp_sharpen_samples(in.data(), stride, in.data(), stride, w, h, channels, type, 6.5f, 180, 2,
                                          UNSHARP_PRECISE, 1),
                  UNSHARP_OK);
        EXPECT_EQ(std::memcmp(in.data(), sharpened.data(), in.size() * sizeof(T)), 0) << "C sharpen " << what;

        unsharp::Options o;
        o.radius = 6.5f;
        o.amount = 180;
        o.threshold = 2;
        in = input;
        unsharp::sharpen(unsharp::Pixels<T>{in, w, h, stride, channels}, o);
        EXPECT_EQ(std::memcmp(in.data(), sharpened.data(), in.size() * sizeof(T)), 0) << "C++ sharpen " << what;
        std::vector<T> target(input.size(), T(9));
        // The options still carry the amount and threshold set for sharpening. The expected
        // picture is the plain blur, so those two must have no effect here.
        unsharp::blur(unsharp::SourcePixels<T>{input, w, h, stride, channels},
                      unsharp::Pixels<T>{target, w, h, stride, channels}, o);
        EXPECT_EQ(std::memcmp(target.data(), want.data(), target.size() * sizeof(T)), 0) << "C++ blur " << what;
    }
}

}  // namespace

TEST(Library, SixteenBitAndFloatSamples)
{
    // The template argument and the constant must name the same sample type, as nothing in the
    // helper checks that they match.
    CheckSamples<std::uint16_t>(UNSHARP_UINT16);
    CheckSamples<float>(UNSHARP_FLOAT32);
}

TEST(Library, SampleCallsRefuseWhatTheyCannotTake)
{
    // The alignment of the array makes p + 1 and p + 2 reliably misaligned for the sizes tested.
    // It has 408 bytes while a 10 x 10 picture of 3 floats spans 1200, so the calls must refuse
    // before they touch any pixel.
    alignas(8) std::uint8_t memory[4 * 10 * 10 + 8] = {};
    std::uint8_t* p = memory;
    // `sample` is a plain int so that a row can hold 7, which is no sample type; it is cast at the
    // call.
    struct Refusal {
        const char* says;
        void* pixels;
        std::ptrdiff_t stride;
        int sample;
    };
    // Each row breaks a single rule. p + 2 would do for 16-bit samples but not for floats; a
    // stride of 61 is long enough for a row of 60 but splits a sample; 100 is a multiple of 4 but
    // shorter than 10 * 3 * 4 = 120.
    const Refusal refusals[] = {
        {"src: not aligned to the 2 bytes of a sample", p + 1, 60, UNSHARP_UINT16},
        {"src: not aligned to the 4 bytes of a sample", p + 2, 120, UNSHARP_FLOAT32},
        {"src_stride: 61 is not a whole number of 2-byte samples", p, 61, UNSHARP_UINT16},
        {"src_stride: 100 is shorter than a row of 120 bytes", p, 100, UNSHARP_FLOAT32},
        {"sample: 7 is none of", p, 120, 7},
    };
    for (const Refusal& r : refusals) {
        const std::vector<std::uint8_t> before(std::begin(memory), std::end(memory));
        EXPECT_EQ(unsharp_blur_samples(r.pixels, r.stride, r.pixels, r.stride, 10, 10, 3, unsharp_sample(r.sample),
                                       3.0f, 0, 0),
                  UNSHARP_ERROR_ARGUMENT)
            << r.says;
        EXPECT_NE(std::strstr(unsharp_last_error(), r.says), nullptr) << unsharp_last_error();
        EXPECT_TRUE(std::equal(before.begin(), before.end(), memory)) << r.says;
    }
    // The precise blur takes radii up to its widest, whatever the samples;
    // the defined filter any finite radius. Every call ends at once.
    std::vector<std::uint8_t> bytes(10 * 10 * 3, 100);
    std::vector<std::uint16_t> words(10 * 10 * 3, 1000);
    std::vector<float> floats(10 * 10 * 3, 0.5f);
    // Blurs one of the three pictures in place. A row has 30 samples, so the stride is 30, 60 or
    // 120 bytes, depending on the sample type.
    const auto blurred = [&](void* pixels, int sample, float radius, unsigned flags) {
        const std::ptrdiff_t stride = 30 * (sample == UNSHARP_UINT8 ? 1 : sample == UNSHARP_UINT16 ? 2 : 4);
        return unsharp_blur_samples(pixels, stride, pixels, stride, 10, 10, 3, unsharp_sample(sample), radius, flags, 0);
    };
    // The 8-bit picture needs the precise flag to come under the radius limit; the 16-bit and
    // float pictures come under it with no flag.
    for (const auto& [pixels, sample, flags] : {std::tuple{static_cast<void*>(bytes.data()), UNSHARP_UINT8, UNSHARP_PRECISE},
                                                std::tuple{static_cast<void*>(words.data()), UNSHARP_UINT16, 0u},
                                                std::tuple{static_cast<void*>(floats.data()), UNSHARP_FLOAT32, 0u}}) {
        EXPECT_EQ(blurred(pixels, sample, UNSHARP_WIDEST_PRECISE_RADIUS, flags), UNSHARP_OK) << sample;
        // Just past the limit, far past it, and near the largest finite float: the last two would
        // be hopeless to compute, so the refusal has to come before any work sized by the radius.
        for (const float radius : {10001.0f, 1e12f, 3e38f}) {
            EXPECT_EQ(blurred(pixels, sample, radius, flags), UNSHARP_ERROR_ARGUMENT) << sample << " " << radius;
            EXPECT_NE(std::strstr(unsharp_last_error(), "is above 10000, the widest the precise blur takes"), nullptr)
                << unsharp_last_error();
        }
    }
    // The same huge radius is accepted for 8 bits without the precise flag. The picture is flat,
    // so its average is 100 however wide the blur is.
    EXPECT_EQ(unsharp_blur(bytes.data(), 10, 10, 30, 3, 3e38f, 0, 0), UNSHARP_OK);
    EXPECT_EQ(bytes[0], 100);

    // A float picture with a sample that is not a finite number among the
    // channels blurred is refused with its first place, and left as it was
    // (one would make the whole picture NaN); the alpha is not read.
    for (const int channels : {1, 3, 4}) {
        const std::int32_t w = 700, h = 500;
        const std::ptrdiff_t stride = std::ptrdiff_t(w) * channels * 4;
        std::vector<float> picture(std::size_t(w) * h * std::size_t(channels), 0.25f);
        // Reaches one sample by row, column and channel; rows have no padding here.
        const auto at = [&](std::int64_t row, std::int64_t column, int c) -> float& {
            return picture[std::size_t((row * w + column) * channels + c)];
        };
        at(480, 3, 0) = -std::numeric_limits<float>::infinity();
        // In row order this is the first of the three bad samples: the one at column 699 follows
        // in the same row and the one in row 480 comes later. The message must name this one,
        // whichever a search meets first. With more than one channel it sits in channel 1, so
        // looking at channel 0 alone would miss it.
        at(321, 650, channels == 1 ? 0 : 1) = std::numeric_limits<float>::quiet_NaN();
        at(321, 699, 0) = std::numeric_limits<float>::infinity();
        const std::vector<float> before = picture;
        EXPECT_EQ(unsharp_sharpen_samples(picture.data(), stride, picture.data(), stride, w, h, channels,
                                          UNSHARP_FLOAT32, 2.0f, 80, 0, 0, 0),
                  UNSHARP_ERROR_ARGUMENT);
        const std::string says = "src: the sample at row 321, column 650, channel " +
                                 std::to_string(channels == 1 ? 0 : 1) + " is NaN";
        EXPECT_NE(std::strstr(unsharp_last_error(), says.c_str()), nullptr) << unsharp_last_error();
        // Compared as bytes because a NaN is not equal to itself, so comparing the floats would
        // fail even on an untouched picture.
        EXPECT_EQ(std::memcmp(before.data(), picture.data(), before.size() * 4), 0) << channels;
        // Starts again from a flat picture, this time with the infinity as the sole bad sample, to
        // check that it is refused as well and printed with its sign.
        std::fill(picture.begin(), picture.end(), 0.25f);
        at(480, 3, 0) = -std::numeric_limits<float>::infinity();
        EXPECT_EQ(unsharp_blur_samples(picture.data(), stride, picture.data(), stride, w, h, channels,
                                       UNSHARP_FLOAT32, 2.0f, 0, 0),
                  UNSHARP_ERROR_ARGUMENT);
        EXPECT_NE(std::strstr(unsharp_last_error(), "row 480, column 3, channel 0 is -inf"), nullptr);
        if (channels == 4) {
            at(480, 3, 0) = 0.25f;
            // Now the sole bad sample is in the alpha channel, so the call must succeed. The NaN
            // has to stay where it is, and the colour of the pixel next to it must still be 0.25,
            // which shows that it did not spread.
            at(17, 5, 3) = std::numeric_limits<float>::quiet_NaN();
            EXPECT_EQ(unsharp_blur_samples(picture.data(), stride, picture.data(), stride, w, h, channels,
                                           UNSHARP_FLOAT32, 2.0f, 0, 0),
                      UNSHARP_OK);
            EXPECT_TRUE(std::isnan(at(17, 5, 3)));
            EXPECT_EQ(at(17, 6, 0), 0.25f);
        }
    }

    // The C++ header checks the span against the picture in bytes.
    std::vector<std::uint16_t> small(10 * 3 * 9);
    // 270 samples are 540 bytes, but ten rows of 60 need 600, so the last row is missing.
    EXPECT_THROW(unsharp::blur(unsharp::Pixels<std::uint16_t>{small, 10, 10, 60, 3}), unsharp::Error);
}

// The caller's floating-point mode changes no byte: each rounding mode, and
// flush to zero with denormals read as zero, on the calling thread (whose
// mode is back after the call) and for every sample type.
TEST(Library, TheCallersFloatingPointModeChangesNoByte)
{
    std::mt19937 rng(31);
    const int w = 1500, h = 1000;
    std::vector<std::uint8_t> picture(std::size_t(w) * h * 3);
    // A ramp from left to right plus noise. The ramp goes from 0 to 127 and the noise adds up to
    // 63, so the sum is at most 190 and fits a byte. The 16-bit copy then stays at or below 190 *
    // 257 + 199 = 49029, with no wrap there either.
    for (std::size_t i = 0; i < picture.size(); ++i)
        picture[i] = std::uint8_t((i / 3 % w) * 255 / w / 2 + (rng() % 64));
    std::vector<std::uint16_t> deep(picture.size());
    std::vector<float> floats(picture.size());
    for (std::size_t i = 0; i < picture.size(); ++i) {
        deep[i] = std::uint16_t(picture[i] * 257 + rng() % 200);
        floats[i] = float(picture[i]) / 255.0f;
    }
    // Sharpens fresh copies of the three pictures and returns all results. Four threads are asked
    // for, so the caller's mode must not matter to the share of work done on other threads either.
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    const auto sharpened = [&] {
        std::vector<std::uint8_t> bytes = picture;
        std::vector<std::uint16_t> wide = deep;
        std::vector<float> f = floats;
        EXPECT_EQ(unsharp_sharpen(bytes.data(), w, h, w * 3, 3, 20.0f, 80, 0, 0, 4), UNSHARP_OK);
        EXPECT_EQ(unsharp_sharpen_samples(wide.data(), w * 6, wide.data(), w * 6, w, h, 3, UNSHARP_UINT16, 20.0f, 80, 0,
                                          0, 4),
                  UNSHARP_OK);
        EXPECT_EQ(unsharp_sharpen_samples(f.data(), w * 12, f.data(), w * 12, w, h, 3, UNSHARP_FLOAT32, 20.0f, 80, 0, 0,
                                          4),
                  UNSHARP_OK);
        return std::make_tuple(bytes, wide, f);
    };
    // Must be computed before any mode is changed, as the results under each mode are held to
    // these.
    const auto expected = sharpened();
    // One floating-point mode to call from. The rows change either the rounding or the flush bits,
    // so a failure points to one of them.
    struct Mode {
        const char* name;
        int rounding;
        unsigned flush;  // MXCSR's flush-to-zero and denormals-are-zero bits
    };
    for (const Mode& m : {Mode{"toward zero", FE_TOWARDZERO, 0}, Mode{"upward", FE_UPWARD, 0},
                          Mode{"downward", FE_DOWNWARD, 0}, Mode{"flush to zero", FE_TONEAREST, 0x8040}}) {
        // On a thread of its own: its mode is its own.
        std::thread caller([&] {
            std::fesetround(m.rounding);
            // The bits are added to the register as it stands, so the rounding set on the line
            // before is kept.
            _mm_setcsr(_mm_getcsr() | m.flush);
            // Read after the changes, since the altered mode is what the calls have to leave
            // behind. The whole register is compared, its sticky exception flags included.
            const unsigned before = _mm_getcsr();
            const auto got = sharpened();
            EXPECT_EQ(_mm_getcsr(), before) << m.name << ": the caller's mode is back";
            EXPECT_TRUE(std::get<0>(got) == std::get<0>(expected)) << m.name << ": 8 bits";
            EXPECT_TRUE(std::get<1>(got) == std::get<1>(expected)) << m.name << ": 16 bits";
            // Bytes, not values, so that even a zero with the other sign would count as a
            // difference.
            EXPECT_TRUE(std::memcmp(std::get<2>(got).data(), std::get<2>(expected).data(),
                                    std::get<2>(got).size() * sizeof(float)) == 0)
                << m.name << ": floats";
        });
        // Joined within the same pass of the loop: the thread uses `m` and the results by
        // reference, and a std::thread destroyed before it is joined ends the program.
        caller.join();
    }
}

// What a call keeps for the next (this thread's work memory, blocks kept for
// reuse) goes back to the system on request.
TEST(Library, ReleasedMemoryLeavesTheProcess)
{
    // Bytes of this process now in physical memory. The second number in statm is the resident
    // size in pages, hence the multiplication; the first, the total size, is read just to get past
    // it.
    const auto resident = [] {
        std::ifstream statm("/proc/self/statm");
        long long size = 0, pages = 0;
        statm >> size >> pages;
        return pages * sysconf(_SC_PAGESIZE);
    };
    const std::int32_t w = 4000, h = 3000;
    std::vector<std::uint8_t> picture(std::size_t(w) * h * 3, 90);
    ASSERT_EQ(unsharp_sharpen(picture.data(), w, h, 3 * w, 3, 20.0f, 80, 0, 0, 0), UNSHARP_OK);
    // The picture stays allocated across both readings, so it cancels out and the difference shows
    // what the release gave back. The bound is 30 << 20 = 31,457,280 bytes, which leaves some
    // slack below the 36,000,000 of the buffer.
    const long long held = resident();
    unsharp_release_memory();
    const long long after = resident();
    // The row pass's picture-sized buffer alone is 36 MB.
    EXPECT_GT(held - after, 30LL << 20) << held << " then " << after;
    // And the next call works as before.
    EXPECT_EQ(unsharp_sharpen(picture.data(), w, h, 3 * w, 3, 20.0f, 80, 0, 0, 0), UNSHARP_OK);
}

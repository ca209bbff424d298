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
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <vector>

using testpic::Bytes;

namespace {

struct Call {
    const char* what;
    std::uint8_t* pixels;
    std::int32_t width, height;
    std::ptrdiff_t stride;
    int channels;
    float radius;
    unsigned flags;
    int threads;
};

}  // namespace

TEST(Library, BadArgumentsAreRefusedAndTouchNothing)
{
    std::vector<std::uint8_t> bytes(4 * 40 * 30, 0x77);
    std::uint8_t* p = bytes.data();
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const Call calls[] = {
        {"null pixels", nullptr, 40, 30, 120, 3, 5.0f, 0, 0},
        {"negative width", p, -1, 30, 120, 3, 5.0f, 0, 0},
        {"negative height", p, 40, -30, 120, 3, 5.0f, 0, 0},
        {"two channels", p, 40, 30, 120, 2, 5.0f, 0, 0},
        {"no channels", p, 40, 30, 120, 0, 5.0f, 0, 0},
        {"five channels", p, 20, 30, 120, 5, 5.0f, 0, 0},
        {"stride short of a row", p, 40, 30, 119, 3, 5.0f, 0, 0},
        {"negative stride", p, 40, 30, -120, 3, 5.0f, 0, 0},
        {"stride overflowing", p, 40, 30, std::numeric_limits<std::ptrdiff_t>::max() / 2, 3, 5.0f, 0, 0},
        {"NaN radius", p, 40, 30, 120, 3, nan, 0, 0},
        {"infinite radius", p, 40, 30, 120, 3, -inf, 0, 0},
        {"unknown flag", p, 40, 30, 120, 3, 5.0f, 2u, 0},
        {"negative threads", p, 40, 30, 120, 3, 5.0f, 0, -1},
        {"too many threads", p, 40, 30, 120, 3, 5.0f, 0, 1025},
    };
    const std::vector<std::uint8_t> before = bytes;
    for (const Call& c : calls) {
        EXPECT_EQ(unsharp_blur(c.pixels, c.width, c.height, c.stride, c.channels, c.radius, c.flags, c.threads),
                  UNSHARP_ERROR_ARGUMENT)
            << c.what;
        EXPECT_EQ(unsharp_sharpen(c.pixels, c.width, c.height, c.stride, c.channels, c.radius, 50, 0, c.flags,
                                  c.threads),
                  UNSHARP_ERROR_ARGUMENT)
            << c.what;
    }
    EXPECT_EQ(bytes, before);
    // Nothing to do is done; a null picture without pixels included.
    EXPECT_EQ(unsharp_sharpen(nullptr, 0, 0, 0, 3, 5.0f, 50, 0, 0, 0), UNSHARP_OK);
    EXPECT_EQ(unsharp_blur(p, 40, 0, 120, 4, 5.0f, UNSHARP_PRECISE, 1024), UNSHARP_OK);
    EXPECT_EQ(bytes, before);
    EXPECT_STRNE(unsharp_status_message(UNSHARP_ERROR_ARGUMENT), unsharp_status_message(UNSHARP_ERROR_MEMORY));
    EXPECT_STREQ(unsharp_status_message(unsharp_status(99)), "unknown status");
}

TEST(Library, VersionIsTheHeaders)
{
    EXPECT_EQ(unsharp_version_number(),
              UNSHARP_VERSION_MAJOR * 10000 + UNSHARP_VERSION_MINOR * 100 + UNSHARP_VERSION_PATCH);
    const std::string v = std::to_string(UNSHARP_VERSION_MAJOR) + "." + std::to_string(UNSHARP_VERSION_MINOR) + "." +
                          std::to_string(UNSHARP_VERSION_PATCH);
    EXPECT_EQ(unsharp_version(), v);
    EXPECT_EQ(unsharp::version(), v);
}

// Through the C interface and the C++ header the bytes are the fast path's,
// for each channel count and the precise flag.
TEST(Library, SameBytesAsTheFastPath)
{
    std::mt19937 rng(8);
    for (int channels : {1, 3, 4})
        for (unsigned flags : {0u, unsigned(UNSHARP_PRECISE)}) {
            const std::int32_t w = 301, h = 157;
            const std::ptrdiff_t stride = channels * w + 3;
            std::vector<std::uint8_t> input(std::size_t(stride * h));
            for (auto& b : input)
                b = std::uint8_t(rng() % 256);
            const filters::FilterOptions o{flags ? filters::History::Float64 : filters::History::Float32, channels, 2};
            auto expected = input, viaC = input, viaCpp = input;
            ASSERT_TRUE(filters::FastUnsharpMask(expected.data(), w, h, stride, 300.0f, 170, 2, o));
            ASSERT_EQ(unsharp_sharpen(viaC.data(), w, h, stride, channels, 300.0f, 170, 2, flags, 3), UNSHARP_OK);
            unsharp::sharpen({viaCpp, w, h, stride, channels}, {300.0f, 170, 2, flags != 0, 0});
            EXPECT_EQ(viaC, expected) << channels << " channels, flags " << flags;
            EXPECT_EQ(viaCpp, expected) << channels << " channels, flags " << flags;
            auto blurred = input, blurredC = input;
            ASSERT_TRUE(filters::FastGaussianBlur(blurred.data(), w, h, stride, 3.5f, o));
            unsharp::blur({blurredC, w, h, stride, channels}, {.radius = 3.5f, .precise = flags != 0});
            EXPECT_EQ(blurredC, blurred) << channels << " channels, flags " << flags;
        }
}

TEST(Library, CppHeaderThrowsForBadArguments)
{
    std::vector<std::uint8_t> bytes(3 * 10 * 10);
    // The span must reach the last row's pixels: 9 strides and a row.
    EXPECT_THROW(unsharp::sharpen({std::span(bytes).first(3 * 10 * 10 - 1), 10, 10, 30, 3}), unsharp::Error);
    std::vector<std::uint8_t> padded(9 * 31 + 30);
    EXPECT_NO_THROW(unsharp::sharpen({padded, 10, 10, 31, 3}));
    EXPECT_THROW(unsharp::sharpen({std::span(padded).first(padded.size() - 1), 10, 10, 31, 3}), unsharp::Error);
    EXPECT_THROW(unsharp::sharpen({bytes, -1, 10, 30, 3}), std::invalid_argument);
    try {
        unsharp::blur({bytes, 10, 10, 30, 2});
        ADD_FAILURE() << "two channels accepted";
    } catch (const unsharp::Error& e) {
        EXPECT_EQ(e.status(), UNSHARP_ERROR_ARGUMENT);
        EXPECT_NE(std::string(e.what()).find("channel count"), std::string::npos) << e.what();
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
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::int32_t w = 6000, h = 4000;
        std::vector<std::uint8_t> pixels(std::size_t(3) * w * h, 90);
        pixels[12345] = 3;
        const std::vector<std::uint8_t> before = pixels;
        testpic::LimitAddressSpace(std::size_t(40) << 20);
        int failures = 0;
        failures += unsharp_sharpen(pixels.data(), w, h, 3 * w, 3, 9.0f, 50, 0, 0, 1) != UNSHARP_ERROR_MEMORY;
        try {
            unsharp::blur({pixels, w, h, 3 * w, 3}, {.threads = 1});
            ++failures;
        } catch (const std::bad_alloc&) {
        }
        failures += pixels != before;
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child did not exit: status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

#include "AddressSpace.h"
#include "image/Cimage.h"
#include "platform/Gdi.h"
#include "platform/Screen.h"
#include "platform/TickCount.h"

#include <QImage>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

namespace {

struct State {
    std::int32_t width, height, stride;
    platform::HDC hdc;
    platform::HBITMAP handle;
    std::uint8_t* pointer;
};

State Snapshot(const Cimage& img)
{
    return {img.Width(), img.Height(), img.Stride(), img.hdc(), img.handle(), img.Pointer()};
}

void ExpectSame(const State& a, const State& b)
{
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.stride, b.stride);
    EXPECT_EQ(a.hdc, b.hdc);
    EXPECT_EQ(a.handle, b.handle);
    EXPECT_EQ(a.pointer, b.pointer);
}

}  // namespace

TEST(Cimage, NewBufferIsEmpty)
{
    Cimage img;
    EXPECT_EQ(img.Width(), 0);
    EXPECT_EQ(img.Height(), 0);
    EXPECT_EQ(img.Stride(), 0);
    EXPECT_EQ(img.hdc(), nullptr);
    EXPECT_EQ(img.handle(), nullptr);
    EXPECT_EQ(img.Pointer(), nullptr);
    EXPECT_TRUE(img.ImageData().empty());
}

TEST(Cimage, StrideAndViewFollowTheWidth)
{
    struct Case {
        std::int32_t w, h, stride;
        std::size_t bytes;
    };
    for (const Case c : {Case{1, 1, 4, 4}, Case{2, 1, 8, 8}, Case{3, 2, 12, 24}, Case{4, 1, 12, 12},
                         Case{5, 2, 16, 32}, Case{512, 384, 1536, 589824}}) {
        Cimage img;
        ASSERT_TRUE(img.CreateNewImage(c.w, c.h));
        EXPECT_EQ(img.Width(), c.w);
        EXPECT_EQ(img.Height(), c.h);
        EXPECT_EQ(img.Stride(), c.stride);
        EXPECT_EQ(img.ImageData().size(), c.bytes);
        EXPECT_EQ(img.ImageData().data(), img.Pointer());
        EXPECT_NE(img.hdc(), nullptr);
        EXPECT_NE(img.handle(), nullptr);
    }
}

TEST(Cimage, RefusedSizesKeepThePreviousImage)
{
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(5, 2));
    img.ImageData()[30] = 99;  // red of pixel (4, 1)
    const State before = Snapshot(img);
    for (auto [w, h] : {std::pair{0, 10}, std::pair{10, 0}, std::pair{-5, 5}, std::pair{5, -1}}) {
        EXPECT_FALSE(img.CreateNewImage(w, h));
        ExpectSame(Snapshot(img), before);
        EXPECT_EQ(img.ImageData()[30], 99);
    }
}

TEST(Cimage, SecondCreateReleasesTheFirstAndReleaseIsRepeatable)
{
    const int bitmaps = platform::LiveBitmapCount();
    const int contexts = platform::LiveMemoryContextCount();
    {
        Cimage img;
        ASSERT_TRUE(img.CreateNewImage(8, 8));
        ASSERT_TRUE(img.CreateNewImage(3, 7));
        EXPECT_EQ(platform::LiveBitmapCount(), bitmaps + 1);
        EXPECT_EQ(platform::LiveMemoryContextCount(), contexts + 1);
        EXPECT_EQ(img.Stride(), 12);

        img.DisposeResource();
        EXPECT_EQ(platform::LiveBitmapCount(), bitmaps);
        EXPECT_EQ(platform::LiveMemoryContextCount(), contexts);
        EXPECT_EQ(img.Width(), 0);
        EXPECT_EQ(img.Height(), 0);
        EXPECT_EQ(img.hdc(), nullptr);
        EXPECT_EQ(img.handle(), nullptr);
        EXPECT_EQ(img.Pointer(), nullptr);
        EXPECT_TRUE(img.ImageData().empty());
        EXPECT_EQ(img.Stride(), 12);  // kept after release
        img.DisposeResource();
        EXPECT_EQ(img.Stride(), 12);
        ASSERT_TRUE(img.CreateNewImage(2, 2));
    }
    // The destructor released the last one.
    EXPECT_EQ(platform::LiveBitmapCount(), bitmaps);
    EXPECT_EQ(platform::LiveMemoryContextCount(), contexts);
}

TEST(Cimage, BitmapThatCannotBeMadeLeavesOnlyTheContext)
{
    const int contexts = platform::LiveMemoryContextCount();
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(4, 4));
    // 3 TB of pixels: the allocation fails and must not crash.
    EXPECT_FALSE(img.CreateNewImage(1000000, 1000000));
    EXPECT_EQ(img.Width(), 0);
    EXPECT_EQ(img.Height(), 0);
    EXPECT_EQ(img.handle(), nullptr);
    EXPECT_EQ(img.Pointer(), nullptr);
    EXPECT_TRUE(img.ImageData().empty());
    EXPECT_EQ(img.Stride(), 3000000);
    EXPECT_NE(img.hdc(), nullptr);
    EXPECT_EQ(platform::LiveMemoryContextCount(), contexts + 1);
    // A row longer than 2^31 bytes is refused the same way.
    EXPECT_FALSE(img.CreateNewImage(715827883, 1));
    EXPECT_NE(img.hdc(), nullptr);
    EXPECT_EQ(img.Stride(), 3000000);
    img.DisposeResource();
    EXPECT_EQ(img.hdc(), nullptr);
    EXPECT_EQ(platform::LiveMemoryContextCount(), contexts);
    // Sharpening an empty buffer has nothing to do: it counts as done and
    // leaves the buffer empty.
    EXPECT_TRUE(img.UnsharpMask(5.0f, 50, 0).has_value());
    EXPECT_EQ(img.Width(), 0);
    EXPECT_EQ(img.hdc(), nullptr);
}

// Sizes and coordinates at the ends of 32 bits: refused or clipped with
// checked arithmetic, never an overflow (the sanitizer run checks).
TEST(Cimage, ExtremeSizesAndCoordinatesAreRefusedOrClipped)
{
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(5, 2));
    img.ImageData()[0] = 9;
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    EXPECT_FALSE(img.CreateNewImage(kMax, kMax));
    EXPECT_FALSE(img.CreateNewImage(kMax / 3, kMax));
    ASSERT_TRUE(img.CreateNewImage(5, 2));
    img.ImageData()[0] = 9;

    QImage surface(8, 4, QImage::Format_RGB32);
    surface.fill(qRgb(1, 2, 3));
    const QImage clean = surface;
    const std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    struct Case {
        std::int32_t x, y, w, h, sx, sy;
    };
    const Case cases[] = {
        {kMax - 1, 0, 5, 2, 0, 0}, {0, kMax, 5, 2, 0, 0},     {kMin, kMin, 5, 2, 0, 0},
        {0, 0, kMax, kMax, 1, 1},  {0, 0, 5, 2, kMax, kMax},  {0, 0, 5, 2, kMin, kMin},
        {kMax, kMax, kMax, kMax, kMax, kMax},
    };
    for (const Case& c : cases) {
        surface = clean;
        platform::DeviceContext target(&surface);
        EXPECT_TRUE(img.OutPut(&target, c.x, c.y, c.w, c.h, c.sx, c.sy)) << c.x << " " << c.y;
    }
    // The part that lies inside is still copied exactly.
    surface = clean;
    platform::DeviceContext target(&surface);
    ASSERT_TRUE(img.OutPut(&target, -3, 0, kMax, kMax, 0, 0));
    EXPECT_EQ(surface.pixel(0, 0), qRgb(0, 0, 0));
    EXPECT_EQ(surface.pixel(2, 1), qRgb(1, 2, 3));
    ASSERT_TRUE(img.OutPut(&target, 0, 0, kMax, kMax, 0, 0));
    EXPECT_EQ(surface.pixel(0, 0), qRgb(0, 0, 9));
}

// A sharpening whose work memory cannot be had reports it and leaves the
// picture as it was. Run again in a process of its own, under an
// address-space limit.
TEST(Cimage, SharpeningWithoutWorkMemoryReportsItAndChangesNothing)
{
#ifdef UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here allows";
#endif
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(3000, 2500));
    for (std::size_t i = 0; i < img.ImageData().size(); ++i)
        img.ImageData()[i] = std::uint8_t(i * 7 % 251);
    if (testpic::RunAgain()) {
        const std::vector<std::uint8_t> before(img.ImageData().begin(), img.ImageData().end());
        // Room for a little, not for a copy of the picture.
        testpic::LimitAddressSpace(rlim_t(4) << 20);
        const std::optional<std::int32_t> ms = img.UnsharpMask(20.0f, 80, 0);
        const bool same = std::equal(before.begin(), before.end(), img.ImageData().begin());
        _exit(ms.has_value() ? 1 : same ? 0 : 2);
    }
    const int status = testpic::RunThisTestAgain();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(WEXITSTATUS(status), 1) << "the sharpening reported success without its work memory";
    EXPECT_NE(WEXITSTATUS(status), 2) << "the picture changed";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Without the limit it runs.
    EXPECT_TRUE(img.UnsharpMask(20.0f, 80, 0).has_value());
}

TEST(Cimage, OutPutCopiesTheBufferWithItsDefaults)
{
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(5, 2));
    const int x = 4, y = 1;
    img.ImageData()[y * img.Stride() + 3 * x + 0] = 10;  // blue
    img.ImageData()[y * img.Stride() + 3 * x + 1] = 20;  // green
    img.ImageData()[y * img.Stride() + 3 * x + 2] = 30;  // red
    img.ImageData()[0] = 200;                            // blue of (0, 0)

    QImage surface(8, 4, QImage::Format_RGB32);
    surface.fill(qRgb(1, 2, 3));
    platform::DeviceContext screen(&surface);
    ASSERT_TRUE(img.OutPut(&screen));
    EXPECT_EQ(surface.pixel(4, 1), qRgb(30, 20, 10));
    EXPECT_EQ(surface.pixel(0, 0), qRgb(0, 0, 200));
    EXPECT_EQ(surface.pixel(5, 1), qRgb(1, 2, 3));  // outside the buffer: untouched
    EXPECT_EQ(surface.pixel(0, 2), qRgb(1, 2, 3));

    // A position, a part of the buffer, and a width passed on as it comes.
    surface.fill(qRgb(1, 2, 3));
    ASSERT_TRUE(img.OutPut(&screen, 2, 2, 1, 1, 4, 1));
    EXPECT_EQ(surface.pixel(2, 2), qRgb(30, 20, 10));
    EXPECT_EQ(surface.pixel(3, 2), qRgb(1, 2, 3));
    surface.fill(qRgb(1, 2, 3));
    EXPECT_TRUE(img.OutPut(&screen, 0, 0, -1));
    EXPECT_EQ(surface.pixel(0, 0), qRgb(1, 2, 3));
    // Only the plain copy exists; another raster operation reports failure.
    EXPECT_FALSE(img.OutPut(&screen, 0, 0, 0, 0, 0, 0, 0x00EE0086));
    EXPECT_FALSE(img.OutPut(nullptr));
    Cimage empty;
    EXPECT_FALSE(empty.OutPut(&screen));
}

TEST(Cimage, UnsharpMaskTimesTheWholeCallInWrappingMilliseconds)
{
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(3, 3));
    // The first reading starts the time, the last one ends it; the counter
    // wraps in between.
    int readings = 0;
    platform::SetTickSource([&] { return readings++ == 0 ? 0xFFFFFFF0u : 0x00000010u; });
    EXPECT_EQ(img.UnsharpMask(5.0f, 50, 0), std::optional<std::int32_t>(32));
    platform::SetTickSource({});
    EXPECT_GE(readings, 2);
}

TEST(Cimage, BuffersPastTwoGibibytesUseWideSizes)
{
    // 120000 x 20000 bytes: past what a 32-bit size holds. Only the pages
    // touched here are ever backed by memory.
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(40000, 20000));
    EXPECT_EQ(img.Stride(), 120000);
    EXPECT_EQ(img.ImageData().size(), std::size_t(2400000000));
    img.ImageData()[2399999999] = 7;
    EXPECT_EQ(img.Pointer()[std::size_t(19999) * 120000 + 119999], 7);
}

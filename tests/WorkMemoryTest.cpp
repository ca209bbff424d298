// Work memory given back is kept for the next thread that asks for its size,
// within its bounds, and let go on request; the calling thread's own thread
// count is the one its calls see.
#include "filters/FastBlur.h"
#include "filters/PixelMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// A kept block still holds what was written into it; fresh memory is zero.
bool Holds(const void* memory, std::size_t bytes, std::uint8_t value)
{
    const auto* p = static_cast<const std::uint8_t*>(memory);
    return p[0] == value && p[bytes / 2] == value && p[bytes - 1] == value;
}

void* Marked(std::size_t bytes, std::uint8_t value)
{
    void* memory = filters::AllocateWorkMemory(bytes);
    if (memory)
        std::memset(memory, value, bytes);
    return memory;
}

}  // namespace

TEST(WorkMemory, AGivenBackBlockServesTheNextCallerOfItsSizeOnly)
{
    filters::ReleaseKeptWorkMemory();
    constexpr std::size_t kSize = 100000;
    // Given back on another thread, as a batch's job threads do.
    void* first = nullptr;
    std::thread([&] {
        first = Marked(kSize, 0xAB);
        filters::FreeWorkMemory(first, kSize);
    }).join();
    ASSERT_NE(first, nullptr);
    void* again = filters::AllocateWorkMemory(kSize + 10);  // the same step of 64 KiB
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(Holds(again, kSize, 0xAB));
    // Handed out once: a second caller gets fresh memory.
    void* other = filters::AllocateWorkMemory(kSize);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, again);
    EXPECT_TRUE(Holds(other, kSize, 0));
    // Another size is never served from it.
    std::memset(other, 0xCD, kSize);
    filters::FreeWorkMemory(other, kSize);
    void* larger = filters::AllocateWorkMemory(4 * kSize);
    ASSERT_NE(larger, nullptr);
    EXPECT_TRUE(Holds(larger, 4 * kSize, 0));
    // Let go on request: what comes next is fresh.
    filters::FreeWorkMemory(again, kSize);
    filters::ReleaseKeptWorkMemory();
    void* fresh = filters::AllocateWorkMemory(kSize);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(Holds(fresh, kSize, 0));
    filters::FreeWorkMemory(fresh, kSize);
    filters::FreeWorkMemory(larger, 4 * kSize);
    filters::ReleaseKeptWorkMemory();
}

TEST(WorkMemory, KeepsAtMostThirtyTwoBlocksAndNoneTooLarge)
{
    filters::ReleaseKeptWorkMemory();
    constexpr std::size_t kSize = 65536;
    std::vector<void*> blocks;
    for (int i = 0; i < 40; ++i) {
        blocks.push_back(Marked(kSize, 0x5A));
        ASSERT_NE(blocks.back(), nullptr);
    }
    for (void* b : blocks)
        filters::FreeWorkMemory(b, kSize);
    int kept = 0;
    for (void*& b : blocks) {
        b = filters::AllocateWorkMemory(kSize);
        ASSERT_NE(b, nullptr);
        kept += Holds(b, kSize, 0x5A);
    }
    EXPECT_EQ(kept, 32);
    for (void* b : blocks)
        filters::FreeWorkMemory(b, kSize);
    filters::ReleaseKeptWorkMemory();

    // Beyond the 128 MiB kept in all, a block is unmapped when given back.
    constexpr std::size_t kHuge = std::size_t(130) << 20;
    void* huge = Marked(kHuge, 0x77);
    ASSERT_NE(huge, nullptr);
    filters::FreeWorkMemory(huge, kHuge);
    void* next = filters::AllocateWorkMemory(kHuge);
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(Holds(next, kHuge, 0));
    filters::FreeWorkMemory(next, kHuge);
    filters::ReleaseKeptWorkMemory();
}

TEST(ThreadCount, AThreadsOwnCountIsWhatItsCallsSee)
{
    filters::SetThreadCount(5);
    filters::SetThreadCountOnThisThread(1);
    EXPECT_EQ(filters::ThreadCount(), 1);
    int elsewhere = 0;
    std::thread([&] { elsewhere = filters::ThreadCount(); }).join();
    EXPECT_EQ(elsewhere, 5);
    filters::SetThreadCountOnThisThread(0);
    EXPECT_EQ(filters::ThreadCount(), 5);
    filters::SetThreadCount(0);
}

#include "filters/PixelMemory.h"

#include <pthread.h>
#include <sys/mman.h>

#include <array>
#include <mutex>
#include <utility>

namespace filters {

namespace {

constexpr std::size_t kKeptBytes = std::size_t(128) << 20;
constexpr std::size_t kKeptBlocks = 32;

// Sizes in steps, so that blocks asked for alike are kept alike: 64 KiB,
// or 2 MiB (a huge page) from 2 MiB on.
std::size_t Step(std::size_t bytes)
{
    const std::size_t step = bytes >= (std::size_t(2) << 20) ? std::size_t(2) << 20 : std::size_t(64) << 10;
    return bytes == 0 ? step : (bytes + step - 1) / step * step;
}

// Fixed in size and trivially destroyed: threads that end at exit may
// give their memory back here after static destructors have run.
struct KeptBlocks {
    std::mutex lock;
    std::array<std::pair<void*, std::size_t>, kKeptBlocks> blocks{};
    std::size_t count = 0;
    std::size_t bytes = 0;
};

KeptBlocks& TheKeptBlocks()
{
    static KeptBlocks kept;
    static std::once_flag handlers;
    std::call_once(handlers, [] {
        // A child after fork() has the forking thread alone: the lock taken
        // before the fork is let go in both.
        pthread_atfork([] { kept.lock.lock(); }, [] { kept.lock.unlock(); }, [] { kept.lock.unlock(); });
    });
    return kept;
}

}  // namespace

void* AllocatePixelMemory(std::size_t bytes) noexcept
{
    if (bytes == 0)
        bytes = 1;
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
#ifdef MADV_HUGEPAGE
    if (bytes >= (std::size_t(2) << 20))
        madvise(memory, bytes, MADV_HUGEPAGE);  // advice only: no error matters
#endif
    return memory;
}

void FreePixelMemory(void* memory, std::size_t bytes) noexcept
{
    if (memory)
        munmap(memory, bytes ? bytes : 1);
}


void* AllocateWorkMemory(std::size_t bytes) noexcept
{
    const std::size_t size = Step(bytes);
    KeptBlocks& kept = TheKeptBlocks();
    {
        const std::lock_guard<std::mutex> hold(kept.lock);
        for (std::size_t i = kept.count; i-- > 0;)
            if (kept.blocks[i].second == size) {
                void* memory = kept.blocks[i].first;
                kept.blocks[i] = kept.blocks[--kept.count];
                kept.bytes -= size;
                return memory;
            }
    }
    if (void* memory = AllocatePixelMemory(size))
        return memory;
    ReleaseKeptWorkMemory();
    return AllocatePixelMemory(size);
}

void FreeWorkMemory(void* memory, std::size_t bytes) noexcept
{
    if (!memory)
        return;
    const std::size_t size = Step(bytes);
    KeptBlocks& kept = TheKeptBlocks();
    {
        const std::lock_guard<std::mutex> hold(kept.lock);
        if (kept.count < kKeptBlocks && kept.bytes + size <= kKeptBytes) {
            kept.blocks[kept.count++] = {memory, size};
            kept.bytes += size;
            return;
        }
    }
    FreePixelMemory(memory, size);
}

void ReleaseKeptWorkMemory() noexcept
{
    KeptBlocks& kept = TheKeptBlocks();
    for (;;) {
        std::pair<void*, std::size_t> block;
        {
            const std::lock_guard<std::mutex> hold(kept.lock);
            if (kept.count == 0)
                return;
            block = kept.blocks[--kept.count];
            kept.bytes -= block.second;
        }
        FreePixelMemory(block.first, block.second);
    }
}

}  // namespace filters

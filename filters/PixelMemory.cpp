#include "filters/PixelMemory.h"

#include <sys/mman.h>

namespace filters {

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

}  // namespace filters

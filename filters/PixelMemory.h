// Memory for whole pictures: zero-filled, and backed by huge pages where the
// system offers them, so that walking down a column does not miss the TLB at
// every row.
#pragma once

#include <cstddef>

namespace filters {

// Null when the memory cannot be had.
void* AllocatePixelMemory(std::size_t bytes) noexcept;
void FreePixelMemory(void* memory, std::size_t bytes) noexcept;

}  // namespace filters

// Memory for whole pictures: zero-filled, and backed by huge pages where the
// system offers them, so that walking down a column does not miss the TLB at
// every row.
#pragma once

#include <cstddef>

namespace filters {

// Null when the memory cannot be had.
void* AllocatePixelMemory(std::size_t bytes) noexcept;
void FreePixelMemory(void* memory, std::size_t bytes) noexcept;

// Work memory of no particular content, as pixel memory otherwise. What is
// given back is kept (up to 32 blocks, 128 MiB) for the next thread that
// asks for a block of its size: a thread that starts for one picture and
// ends after it, as a batch's do, would otherwise pay for fresh pages each
// time, and for unmapping them on every core its process runs on. Kept
// memory is let go when memory cannot be had, and on request.
void* AllocateWorkMemory(std::size_t bytes) noexcept;
void FreeWorkMemory(void* memory, std::size_t bytes) noexcept;
void ReleaseKeptWorkMemory() noexcept;

}  // namespace filters

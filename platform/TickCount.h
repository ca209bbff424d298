// A 32-bit millisecond tick counter that wraps; only differences are meaningful.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

std::uint32_t GetTickCount();

// Replaces the counter (tests); an empty function restores the steady clock.
void SetTickSource(std::function<std::uint32_t()> source);

// Elapsed milliseconds between two readings, in wrap-around 32-bit arithmetic.
inline std::int32_t TicksBetween(std::uint32_t start, std::uint32_t end)
{
    return static_cast<std::int32_t>(end - start);
}

}  // namespace platform

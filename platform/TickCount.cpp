/*
 * Serves milliseconds from the installed source if there is one, otherwise from the steady clock.
 */
#include "platform/TickCount.h"

#include <chrono>

namespace platform {

namespace {
std::function<std::uint32_t()>& Source()
{
    static std::function<std::uint32_t()> source;
    return source;
}
}  // namespace

std::uint32_t GetTickCount()
{
    if (Source())
        return Source()();
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The cast keeps the low 32 bits, so the count wraps after about 49.7 days.
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void SetTickSource(std::function<std::uint32_t()> source) { Source() = std::move(source); }

}  // namespace platform

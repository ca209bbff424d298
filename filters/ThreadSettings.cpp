/*
 * Picks a thread count: the calling thread's own setting wins, then the process-wide one, then the
 * cores its affinity mask allows.
 */
#include "filters/FastBlur.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace filters {

namespace {

std::atomic<int> requestedThreads{0};
thread_local int threadsOnThisThread = 0;

}  // namespace

int AvailableCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

void SetThreadCount(int threads) { requestedThreads = threads; }
void SetThreadCountOnThisThread(int threads) { threadsOnThisThread = threads; }

int ThreadCount()
{
    if (threadsOnThisThread > 0)
        return threadsOnThisThread;
    const int t = requestedThreads.load();
    // Zero or a negative setting means unset.
    return t > 0 ? t : AvailableCores();
}

}  // namespace filters

// The floating-point mode the defined bytes need, whatever the caller set:
// round to nearest, tiny values kept (no flush to zero, no denormals read
// as zero), every exception masked. The caller's mode is back on leaving.
// Set on the calling thread and in every task a worker runs, since workers
// keep the mode of the thread that started them.
#pragma once

#include <xmmintrin.h>

namespace filters {

class DefinedRounding {
public:
    DefinedRounding() : caller_(_mm_getcsr()) { _mm_setcsr(kDefault); }
    ~DefinedRounding() { _mm_setcsr(caller_); }
    DefinedRounding(const DefinedRounding&) = delete;
    DefinedRounding& operator=(const DefinedRounding&) = delete;

private:
    // Every exception masked, round to nearest, flush to zero and
    // denormals-are-zero off: the processor's own start-up mode.
    static constexpr unsigned kDefault = 0x1F80;
    unsigned caller_;
};

}  // namespace filters

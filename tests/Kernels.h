// The filter kernels a test runs its cases on, and the settings it restores.
#pragma once

#include "filters/FastBlur.h"

#include <vector>

namespace testkernels {

// Every instruction set this processor runs; the best one is in use after.
inline std::vector<filters::InstructionSet> Sets()
{
    std::vector<filters::InstructionSet> sets;
    for (auto s : {filters::InstructionSet::Scalar, filters::InstructionSet::Sse2, filters::InstructionSet::Avx2,
                   filters::InstructionSet::Avx512})
        if (filters::ForceInstructionSet(s))
            sets.push_back(s);
    filters::UseBestInstructionSet();
    return sets;
}

// Puts the thread count and the instruction set back when a test ends.
struct Restore {
    ~Restore()
    {
        filters::SetThreadCount(0);
        filters::UseBestInstructionSet();
    }
};

}  // namespace testkernels

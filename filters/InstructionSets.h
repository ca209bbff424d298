// The instruction sets the filter has kernels for, one row each: its name
// (as UNSHARP_ISA and the messages give it), whether this processor runs
// it, and its kernel's lanes and functions. The dispatch, UNSHARP_ISA and
// its error text all read this table: a new kernel is one row.
#pragma once

#include "filters/FastBlur.h"
#include "filters/LaneKernel.h"

#include <type_traits>
#include <vector>

namespace filters {

// Lanes of one kernel call and the functions, for a set.
struct Kernel {
    int lanes;
    lanes::Groups groups;  // null: every lane goes through the scalar path
    bool vector = true;

    template <class T>
    lanes::GroupFunction Group() const
    {
        if constexpr (std::is_same_v<T, std::uint8_t>)
            return groups.u8;
        else if constexpr (std::is_same_v<T, std::uint16_t>)
            return groups.u16;
        else
            return groups.f32;
    }
};

struct InstructionSetRow {
    InstructionSet set;
    const char* name;
    bool (*supported)();
    Kernel (*kernel)();
};

// From the narrowest to the widest.
const std::vector<InstructionSetRow>& InstructionSetTable();

bool Supported(InstructionSet set);
Kernel KernelFor(InstructionSet set);

}  // namespace filters

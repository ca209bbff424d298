/*
 * Decides which instruction set's kernel the filter runs, from one table of rows. The choice falls
 * in order: a set forced at run time, then a usable UNSHARP_ISA, then the widest vector set the
 * processor supports. The forced set is shared by all threads and may change at any time; the
 * table and the environment request are built on first use and then stay fixed.
 */
#include "filters/InstructionSets.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace filters {

namespace {

// -1 means nothing is forced; otherwise the InstructionSet as an int, so its values must not be
// negative.
std::atomic<int> forcedSet{-1};

const InstructionSetRow& RowOf(InstructionSet set)
{
    for (const InstructionSetRow& row : InstructionSetTable())
        if (row.set == set)
            return row;
    // A value without a row is treated as the first row, scalar.
    return InstructionSetTable().front();
}

}  // namespace

const std::vector<InstructionSetRow>& InstructionSetTable()
{
    static const std::vector<InstructionSetRow> table{
        // Every lane through the scalar path, eight at a time.
        {InstructionSet::Scalar, "scalar", [] { return true; }, [] { return Kernel{8, {}, false}; }},
        {InstructionSet::Sse2, "sse2", [] { return true; },
         [] { return Kernel{lanes::kSse2Lanes, lanes::Sse2Groups()}; }},
        {InstructionSet::Avx2, "avx2", [] { return bool(__builtin_cpu_supports("avx2")); },
         [] { return Kernel{lanes::kAvx2Lanes, lanes::Avx2Groups()}; }},
        {InstructionSet::Avx512, "avx512", [] { return bool(__builtin_cpu_supports("avx512f")); },
         [] { return Kernel{lanes::kAvx512Lanes, lanes::Avx512Groups()}; }},
    };
    return table;
}

bool Supported(InstructionSet set) { return RowOf(set).supported(); }

Kernel KernelFor(InstructionSet set) { return RowOf(set).kernel(); }

const IsaRequest& RequestedInstructionSet()
{
    static const IsaRequest request = [] {
        IsaRequest r;
        // Set but empty (UNSHARP_ISA= on a command line) is as not set.
        const char* value = std::getenv("UNSHARP_ISA");
        if (!value || !*value)
            return r;
        r.given = true;
        // Static because r.why points into it and the request lives as long as the program.
        static std::string why;
        std::string names;
        for (const InstructionSetRow& row : InstructionSetTable()) {
            if (std::strcmp(value, row.name) == 0) {
                r.set = row.set;
                r.usable = row.supported();
                if (!r.usable)
                    why = std::string("UNSHARP_ISA: this processor has no ") + value;
                r.why = why.c_str();
                return r;
            }
            names += (names.empty() ? "" : ", ") + std::string(row.name);
        }
        // Reached only after every row failed to match, so names reads "scalar, sse2, avx2,
        // avx512".
        why = std::string("UNSHARP_ISA: '") + value + "' is none of " + names;
        r.why = why.c_str();
        return r;
    }();
    return request;
}

InstructionSet ActiveInstructionSet()
{
    const int forced = forcedSet.load();
    if (forced >= 0)
        return InstructionSet(forced);
    if (const IsaRequest& r = RequestedInstructionSet(); r.usable)
        return r.set;
    // The widest this processor runs; the scalar path only when asked.
    const auto& table = InstructionSetTable();
    // Relies on the table running from narrowest to widest: with AVX2 but no AVX-512, the avx512
    // row is passed over and avx2 returned.
    for (auto row = table.rbegin(); row != table.rend(); ++row)
        if (row->set != InstructionSet::Scalar && row->supported())
            return row->set;
    return InstructionSet::Scalar;
}

bool ForceInstructionSet(InstructionSet set)
{
    // A refused set leaves an earlier forced one in place.
    if (!Supported(set))
        return false;
    forcedSet = int(set);
    return true;
}

void UseBestInstructionSet() { forcedSet = -1; }

const char* InstructionSetName(InstructionSet set) { return RowOf(set).name; }

}  // namespace filters

// Address-space limits for the tests that make memory run out in a child
// process. AddressSanitizer reserves far more address space than any such
// limit allows, so those tests skip themselves under it.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

namespace testpic {

// Address space in use now, in bytes.
inline rlim_t AddressSpaceInUse()
{
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    return rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
}

// Limits this process's address space to what it uses now and `room` more.
inline void LimitAddressSpace(rlim_t room)
{
    const rlimit limit{AddressSpaceInUse() + room, RLIM_INFINITY};
    setrlimit(RLIMIT_AS, &limit);
}

}  // namespace testpic

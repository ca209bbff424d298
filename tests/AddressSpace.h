// Address-space limits for the tests that make memory run out in a child
// process. AddressSanitizer reserves far more address space than any such
// limit allows, so those tests skip themselves under it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

// Whether this process is the one RunThisTestAgain started.
inline bool RunAgain() { return std::getenv("USM_TEST_RUN_AGAIN") != nullptr; }

// Runs the current test again in a process of its own, the test program
// executed anew (forked and exec'd at once: Qt's and the pool's threads are
// not the child's to use after a bare fork), where RunAgain() is true; its
// wait status, or -1 when it could not be started. Its own output is
// left out but for standard error.
inline int RunThisTestAgain()
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        setenv("USM_TEST_RUN_AGAIN", "1", 1);
        execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    return status;
}

}  // namespace testpic

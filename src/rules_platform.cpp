// The monotonic clock of each platform (see rules_platform.hpp).
#include "rules_platform.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

namespace rules {

#if defined(_WIN32)

int64_t monotonic_nanoseconds() {
    // The counter's frequency is fixed at boot; both calls cannot fail from
    // Windows XP on.
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    // Whole seconds and the rest apart, so that the product cannot overflow.
    const int64_t seconds = counter.QuadPart / frequency.QuadPart;
    const int64_t rest = counter.QuadPart % frequency.QuadPart;
    return seconds * 1'000'000'000 + rest * 1'000'000'000 / frequency.QuadPart;
}

#else

int64_t monotonic_nanoseconds() {
    // Linux and macOS (10.12 on) alike; CLOCK_MONOTONIC cannot fail there.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

#endif

}  // namespace rules

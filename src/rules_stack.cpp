// Where a thread's stack lies, per platform (see rules_stack.hpp).
#include "rules_stack.hpp"

#if defined(RULES_STACK_FALLBACK)
#define RULES_STACK_NONE 1
#elif defined(__linux__)
#include <pthread.h>
#elif defined(__APPLE__)
#include <pthread.h>
#elif defined(_WIN32)
#include <windows.h>
#else
#define RULES_STACK_NONE 1
#endif

#if !defined(RULES_STACK_NONE) && defined(__linux__) && defined(__GLIBC__)
// glibc 2.32 and 2.34 moved these two from libpthread into libc under new
// symbol versions; the first versions of both are still there. Binding them
// keeps the modules loadable on glibc back to 2.17 (the wheels' manylinux tag).
#if defined(__x86_64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
#elif defined(__aarch64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.17");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.17");
#endif
#endif

namespace rules {

#if !RULES_OWN_STACK_CHECK
const char kStackBounds[] = "interpreter";
#elif defined(RULES_STACK_NONE)
const char kStackBounds[] = "none";
#elif defined(__linux__)
const char kStackBounds[] = "pthread_getattr_np";
#elif defined(__APPLE__)
const char kStackBounds[] = "pthread_get_stackaddr_np";
#else
const char kStackBounds[] = "GetCurrentThreadStackLimits";
#endif

#if RULES_OWN_STACK_CHECK

namespace {

// The part of a stack kept for the host code a rule calls: a quarter of the
// stack, at most 1.5 MiB. Under 3.13's C-level counter (10,000 levels in a
// release build) host code can recurse that deep on its own; a level of a
// plain recursive C path, a repr() of nested lists, takes about 140 bytes, so
// 10,000 of them need about 1.4 MiB. On a smaller stack the interpreter
// itself cannot reach its counter, and a quarter is left to the host: a
// level of the rules' own recursion takes about 1 KiB (a sum's level, three
// Python frames of the host's dispatch among them), so a 512 KiB thread
// holds the 330 levels of a sum that the default recursion limit lets the
// Python rules reach, and the host code at the deepest of them still has
// 128 KiB, room for a C recursion 900 levels deep (DEVELOPING.md has the
// depths measured).
constexpr uintptr_t kMaxReserve = 1536 * 1024;

// [low, high) of this thread's stack; false where it cannot be known.
bool thread_stack(uintptr_t& low, uintptr_t& high) {
#if defined(RULES_STACK_NONE)
    (void)low;
    (void)high;
    return false;
#elif defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* base;
    size_t size;
    bool ok = pthread_attr_getstack(&attr, &base, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) return false;
    low = reinterpret_cast<uintptr_t>(base);
    high = low + size;
    return true;
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    high = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(self));  // the top
    low = high - pthread_get_stacksize_np(self);
    return true;
#else
    ULONG_PTR lo, hi;
    GetCurrentThreadStackLimits(&lo, &hi);
    low = static_cast<uintptr_t>(lo);
    high = static_cast<uintptr_t>(hi);
    return true;
#endif
}

}  // namespace

bool find_stack_band(StackBand& band, uintptr_t frame) {
    band.known = true;
    uintptr_t low = 0, high = 0;
    if (thread_stack(low, high) && high > low) {
        uintptr_t quarter = (high - low) / 4;
        band.low = low;
        band.reserve = quarter < kMaxReserve ? quarter : kMaxReserve;
    }
    return frame - band.low < band.reserve;
}

int stack_exhausted() {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded in a substitution rule");
    return -1;
}

#endif

}  // namespace rules

// Compiler spellings that differ between GCC/clang and MSVC, in one place.
#pragma once

#include "rules_python.hpp"

#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
// Never inlined: keeps a rarely taken path out of its caller's body.
#define RULES_NOINLINE __declspec(noinline)
// An address inside the current function's frame, for stack-depth checks.
#define RULES_FRAME_ADDRESS() (reinterpret_cast<uintptr_t>(_AddressOfReturnAddress()))
#else
#define RULES_NOINLINE __attribute__((noinline))
#define RULES_FRAME_ADDRESS() (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)))
#endif

namespace rules {

// Nanoseconds of the system's monotonic clock, from a start of its own: the
// platform's clock, which needs no C++ runtime (rules_platform.cpp).
int64_t monotonic_nanoseconds();

}  // namespace rules

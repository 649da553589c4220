// The rules' own stack check on 3.12 and 3.13.
//
// 3.12 and 3.13 count C recursion against a fixed number of levels, which a
// thread with a small stack cannot hold: the rules, which recurse through C,
// also keep a part of the thread's real stack free for the host code they
// call. (Before 3.12 plain Python code overflows such stacks too; from 3.14
// the interpreter's guard measures the stack itself.)
//
// The bounds of the thread's stack come from the platform, once per thread
// (rules_stack.cpp). A frame outside them, as on a stack that a fiber host
// switched to, is not judged by them: the interpreter's own guard alone
// applies there, as it does where no bounds are known.
#pragma once

#include "rules_python.hpp"
#include "rules_platform.hpp"

#include <cstdint>

namespace rules {

#if RULES_OWN_STACK_CHECK
// The lowest part of a thread's stack that the rules keep free: [low, low +
// reserve). Both 0 where the bounds are unknown, so that no frame lies in it.
struct StackBand {
    uintptr_t low = 0;
    uintptr_t reserve = 0;
    bool known = false;
};

// Reads this thread's bounds into `band` (rules_stack.cpp); whether `frame`
// lies in its reserve.
RULES_NOINLINE bool find_stack_band(StackBand& band, uintptr_t frame);
// Sets the RecursionError of a frame inside the reserve; returns -1.
RULES_NOINLINE int stack_exhausted();

// Whether `frame` lies in the reserve of this thread's stack. One unsigned
// comparison: a frame below `low` wraps around to a large distance, and one
// above the stack is farther than the reserve. One read of the thread's
// record on the way that every call takes.
inline bool in_stack_reserve(uintptr_t frame) {
    thread_local StackBand band;
    return band.known ? frame - band.low < band.reserve : find_stack_band(band, frame);
}

// One level of rule recursion, 0 or -1 with RecursionError set.
inline int enter_rule() {
    if (in_stack_reserve(RULES_FRAME_ADDRESS())) return stack_exhausted();
    return Py_EnterRecursiveCall(" in a substitution rule");
}
#else
inline int enter_rule() { return Py_EnterRecursiveCall(" in a substitution rule"); }
#endif

// What the stack check reads, as this build compiled it: "interpreter" where
// the interpreter's guard alone applies (before 3.12, from 3.14), "none" where
// no bounds are known (or CALVORA_STACK_FALLBACK asked for none), else the
// platform call. Part of each module's `__build__`.
extern const char kStackBounds[];

}  // namespace rules

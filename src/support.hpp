// Shared support for the rule modules.
//
// Each rule module is a C++ rendering of a Python module (its twin, in
// twin/), and it must not be told apart from it by the host or by a caller:
//  - A function does what the twin's Python does, step for step: the same
//    attribute reads, calls, isinstance checks and global reads, in the same
//    order and as many times. When the twin reads `data.fixed_variables`
//    twice, so does the C++; host objects may answer each read differently,
//    and the tests trace the reads. A read that looks redundant is kept.
//  - Module globals (the host's classes and functions, and the module's own
//    functions) are read from the module namespace at every use, as Python
//    reads them, so a caller who rebinds one is obeyed at the next call.
//  - Nothing is kept across calls but the module's own machinery, all of it
//    in rules_state.hpp except the stack band: made at load, the interned
//    names, the constants (numbers, the empty tuple, keyword-name tuples, the
//    builtin TypeError, the name "__import__" and the C function of the
//    interpreter's own `__import__`), the function type, the loader's module
//    and its claim on the interpreter, and from 3.10 the builtins the
//    functions took when they were made (as a Python function takes them;
//    taken again when the body runs again); made at their first use, the
//    names an AttributeError is given; changed as calls run, the memory of global reads, which a
//    change to the namespace invalidates (rules_globals.hpp; from 3.14 the
//    namespace watch that counts those changes, shared by the modules), the
//    time the long loops last offered the GIL to other threads (the pacer's
//    last offer, arith_dict.hpp), and, per thread on 3.12 and 3.13, where the
//    thread's stack lies (the stack band, rules_stack.hpp). Never keep a host
//    class, a callable or an attribute value in module state: the memory of
//    a global read is the one place that keeps such a value (borrowed up to
//    3.13; from 3.14 held, and let go of at the next change to the namespace).
//  - Fast paths only where the result is the same object value the general
//    path would give: exact floats computed on doubles, exact dicts, tuples
//    and ints read directly.
//  - Errors travel the C API way: a null pointer or -1 with a Python
//    exception set. Nothing throws (the modules build with -fno-exceptions).
//
// The parts, built as a static library that each module links, so each module
// has its own copy of the state they keep, gathered in rules_state.hpp (its
// constants, its function type, its loader, ...); only the namespace watch of
// 3.14 on is shared, through the interpreter.
//
//   rules_python.hpp    the one way in to Python.h, then rules_features.hpp
//   rules_features.hpp  the interpreter features the code tests, by name
//   rules_state.hpp     the module's process-wide state and its lifetime
//   rules_refs.hpp      owned references, calls, attribute reads, small errors
//   rules_globals.hpp   interned names and module-global reads
//   rules_function.hpp  the function type and its definitions
//   rules_module.hpp    constants, imports, module loading
//   rules_stack.hpp     the rules' own stack check of 3.12 and 3.13, and the
//                       stack bounds the build reads (part of `__build__`)
//   rules_platform.hpp  the compiler spellings that differ between compilers,
//                       and the platform's monotonic clock
// and beside the modules that use them alone: arith_coeff.hpp (the
// coefficient arithmetic of arith_rules), arith_dict.hpp (its dict loops) and
// poly_leaf.hpp (the polynomial leaf, made by arith_rules and sum_rules).
#pragma once

#include "rules_python.hpp"

#include "rules_function.hpp"
#include "rules_globals.hpp"
#include "rules_module.hpp"
#include "rules_refs.hpp"

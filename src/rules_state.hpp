// The state a rule module keeps for the whole process, all of it in one
// struct, `rules::state`.
//
// This support code is a static library linked into each module, so each
// module has a state of its own: its own constants, its own function type,
// its own loader. What the modules of an interpreter share (the namespace
// watch from 3.14) they find through the interpreter's dict, not through
// this struct. The module's name tables (the interned names and the memory
// of its global reads) live beside its functions, in its own file, and the
// stack band of 3.12 and 3.13 (where a thread's stack lies) is kept per
// thread beside the stack check (rules_stack.hpp).
//
// Lifetime:
//  - Made at load, not changed after: the constants, the function type
//    (named after the module and readied when its first function is made),
//    the keys of the attribute errors (at their first use) and the name
//    "__builtins__". A load that fails part way keeps what it made for the
//    next try.
//  - Changed while the process runs: the loader's module and its name (set
//    when the body starts, cleared when it fails), its claim on an
//    interpreter and the module's state block it freed last; the
//    namespace watch (its count of changes, its watched namespaces, dropped
//    as they are freed, the modules' hooks that let go of remembered values
//    at every change); the time the loops last offered the GIL, written by
//    the lock's holder; the builtins the functions took, replaced when the
//    body runs again.
//  - Never freed: the module refuses every interpreter but the one it was
//    loaded into, and its library is never unloaded, so nothing here can be
//    used by another interpreter or outlive the code that reads it; freeing
//    it at finalisation would leave functions still alive in cycles with a
//    type and constants gone from under them. (The values that remembered
//    global reads hold from 3.14, in the module's name tables, are let go of
//    with every change to a watched namespace, and so also when the
//    interpreter clears the module namespaces at exit.)
#pragma once

#include "rules_python.hpp"

#include <cstdint>

namespace rules {

// Numbers, the empty tuple, keyword names, the builtin TypeError, what the
// imports of a module body look up and the pauses' piece of bytecode.
struct Constants {
    PyObject* float_zero;
    PyObject* float_one;
    PyObject* int_zero;
    PyObject* int_one;
    PyObject* empty_tuple;        // () (the interpreter's one)
    PyObject* kw_constant;        // ("constant",), keyword names of a call
    PyObject* kw_coeff_constant;  // ("coeff", "constant")
    PyObject* type_error;         // the builtins' TypeError at load
    PyObject* import_key;         // "__import__"
    // The C function of the interpreter's own __import__ (of its builtins
    // module's method table), or null when that could not be found.
    PyCFunction own_import;
    PyObject* pause_code;         // `None` compiled at its first use: the long loops' pauses run it (arith_dict.hpp)
};

#if RULES_NAMESPACE_WATCH
struct GlobalName;

// The watched module namespaces and the count of changes to them, all of
// them counted together: they change at load and when a caller rebinds a
// global, so one counter costs nothing in misses and a load or two on a hit.
// The rule modules loaded into an interpreter share one watcher, since an
// interpreter has only a few for every extension. Each of them leaves here
// what lets go of the values its remembered reads hold, which every change
// calls: a change makes every memory stale, and the value a namespace is
// about to drop is then dropped with it.
//
// Versioned by its key: the modules find the watch in the interpreter's dict
// under "calvora_rules.namespace_watch.N" (kWatchKey, rules_globals.cpp), and
// any change to this struct's layout, or to what a module does with it (the
// fields it reads and writes, what the watcher's callback calls), must come
// with a new N. Modules of different builds can meet in one interpreter (a
// rule module of one release beside one of another, or a second copy of a
// module loaded from another file): each reads the struct as its own build
// lays it out, and the watcher's callback is the code of whichever module
// added it. Under a new key a build finds only watches laid out and run as
// it expects, and adds a watcher of its own beside an older build's rather
// than misread its watch.
struct NamespaceWatch {
    uint64_t changes;
    int watcher;
    PyObject* watched[8];  // dropped as they are freed
    void (*forget[8])();   // one per module using the watch
};
#endif

struct ProcessState {
    Constants constants;
    // The function type, `<module>.rule_function` (rules_function.cpp).
    PyTypeObject function_type;
#if RULES_NAMESPACE_WATCH
    // The watch the module's global reads use: `unwatched` until a namespace
    // is watched, then the interpreter's shared one, which is `own_watch`
    // when this module added the watcher (rules_globals.cpp).
    NamespaceWatch* namespace_watch;
    NamespaceWatch unwatched;
    NamespaceWatch own_watch;
    // The module's globals table, whose memories `forget` lets go of.
    GlobalName* globals;
#endif
    // The loader: the module once its body has started (strong), the name
    // it was made under (strong, set and cleared with it), and whether the
    // body has run (or started) in some interpreter.
    PyObject* module;
    PyObject* module_name;
    bool claimed;
    // The module's state block freed last when the module was handed back
    // to another import (rules_module.cpp), and the lock that frees it.
    void* freed_module_state;
#ifdef Py_GIL_DISABLED
    PyMutex freeing_module_state;
    // Held while the pauses' piece of bytecode is compiled (arith_dict.hpp).
    PyMutex compiling_pause_code;
#endif
    // When the long loops last let other threads run, in steady-clock
    // nanoseconds (arith_dict.hpp).
    int64_t last_offer;
#if RULES_ATTRIBUTE_ERROR_DETAILS
    // "name" and "obj", the attributes an AttributeError is given (rules_refs.cpp).
    PyObject* attribute_error_keys[2];
#endif
    // "__builtins__", interned with the first name tables, and from 3.10 the
    // builtins the module's functions took when they were made (strong; set
    // again by a load that runs the body anew) (rules_globals.cpp).
    PyObject* builtins_key;
#if RULES_FUNCTION_BUILTINS
    PyObject* captured_builtins;
#endif
};
extern ProcessState state;

// The constants by their short name.
inline Constants& constants = state.constants;

}  // namespace rules

// The interpreter features the code depends on, each named once with the
// versions that have it: a branch on one of these says why it exists. Every
// test of the interpreter's version is one of these names (read through
// rules_python.hpp, after <Python.h>), each 1 or 0 for `#if`.
#pragma once

#ifndef PY_VERSION_HEX
#error "rules_features.hpp is read through rules_python.hpp, after <Python.h>"
#endif

// 3.10: functions take their builtins when they are made, and a function
// made where the namespace names none gets those of the code making it.
#define RULES_FUNCTION_BUILTINS (PY_VERSION_HEX >= 0x030A0000)
// 3.10: an attribute read gives the AttributeError of a type's hook the
// object and the name (`obj`, `name`) unless it names either already.
#define RULES_ATTRIBUTE_ERROR_DETAILS (PY_VERSION_HEX >= 0x030A0000)
// 3.10 alone: a thread's `use_tracing` flag sits in its current C frame.
#define RULES_TRACING_IN_CFRAME (PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030B0000)
// 3.11: PyThreadState_EnterTracing / PyThreadState_LeaveTracing.
#define RULES_TRACING_CALLS (PY_VERSION_HEX >= 0x030B0000)
// 3.12: PyErr_GetRaisedException / PyErr_SetRaisedException, the raised
// exception as one object.
#define RULES_RAISED_EXCEPTION (PY_VERSION_HEX >= 0x030C0000)
// 3.12: the module slot Py_mod_multiple_interpreters.
#define RULES_MULTIPLE_INTERPRETERS_SLOT (PY_VERSION_HEX >= 0x030C0000)
// 3.12 and 3.13: C recursion is counted against a fixed number of levels,
// which a small thread stack cannot hold: the rules' own stack check
// (rules_stack.hpp). Before, plain Python code overflows such stacks too;
// from 3.14 the interpreter's guard measures the stack itself.
#define RULES_OWN_STACK_CHECK (PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000)
// 3.13: the module slot Py_mod_gil.
#define RULES_GIL_SLOT (PY_VERSION_HEX >= 0x030D0000)
// 3.13: Py_BEGIN_CRITICAL_SECTION and its kin (plain blocks in builds with
// the lock).
#define RULES_CRITICAL_SECTIONS (PY_VERSION_HEX >= 0x030D0000)
// 3.13: a dict walk hands out no stored hashes (_PyDict_Next is gone from
// the public headers): a key's hash is asked of the key.
#define RULES_DICT_WALK_WITHOUT_HASH (PY_VERSION_HEX >= 0x030D0000)
// 3.13: _PyDict_SetItem_KnownHash, still exported, is declared only in the
// interpreter's internal headers.
#define RULES_KNOWN_HASH_STORE_INTERNAL (PY_VERSION_HEX >= 0x030D0000)
// 3.13: the request to raise an exception sent to a thread is a bit of that
// thread's eval breaker, in its public state.
#define RULES_ASYNC_EXC_IN_EVAL_BREAKER (PY_VERSION_HEX >= 0x030D0000)
// That bit (the interpreter names it _PY_ASYNC_EXCEPTION_BIT in its internal
// headers only: 1 << 3 in 3.13 to 3.15, since 3.13 moved the requests from
// the interpreter's state to each thread's).
#define RULES_ASYNC_EXC_EVAL_BREAKER_BIT 3
// 3.13, free-threaded builds: the bit of that eval breaker by which a thread
// that stops the world asks the others to stop (_PY_EVAL_PLEASE_STOP_BIT in
// the internal headers: 1 << 5 in 3.13 to 3.15).
#define RULES_STOP_REQUEST_EVAL_BREAKER_BIT 5
// 3.14: dicts have no version tag; the stamp of a module namespace is the
// count of changes a dict watcher has heard of (rules_globals.hpp).
#define RULES_NAMESPACE_WATCH (PY_VERSION_HEX >= 0x030E0000)
// 3.14: deferred annotations, a function's `__annotate__(format)`.
#define RULES_ANNOTATE (PY_VERSION_HEX >= 0x030E0000)
// 3.15: the words of the error of an `__annotate__` that returns no dict
// ("__annotate__() must return a dict, not ...").
#define RULES_ANNOTATE_MUST_RETURN_WORDING (PY_VERSION_HEX >= 0x030F0000)
// 3.14: PyUnstable_Object_EnableDeferredRefcount, deferred reference counts
// for an object of any collected type (on free-threaded builds; a no-op
// elsewhere).
#define RULES_DEFERRED_REFCOUNT (PY_VERSION_HEX >= 0x030E0000)
// 3.14: a tuple keeps its hash once computed (`ob_hash`).
#define RULES_TUPLE_KEEPS_HASH (PY_VERSION_HEX >= 0x030E0000)
// 3.8 to 3.15: the tuple hash is the item-by-item one the product keys are
// hashed with here (tests compare it with hash()); on any other version the
// interpreter hashes them.
#define RULES_KNOWN_TUPLE_HASH (PY_VERSION_HEX >= 0x03080000 && PY_VERSION_HEX < 0x03100000)

// The one way in to the interpreter's headers, the first include of every
// file here: Py_ssize_t lengths for the "#" formats, <Python.h> before any
// standard header (as the C API asks), then the names of the interpreter
// features that the version checks test.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "rules_features.hpp"

// The sizes the headers were configured for must be the compiler's: a Windows
// pyconfig.h of 3.9 to 3.12 takes 64-bit pointers only from MS_WIN64, which
// MSVC's own defines bring in but other compilers for Windows (mingw-w64,
// clang for its gnu target) must be given, else the headers describe a
// 32-bit interpreter and hashes, lengths and layouts would be computed unlike
// the interpreter's.
static_assert(SIZEOF_VOID_P == sizeof(void*),
              "the interpreter's headers take pointers of another size than the compiler's: "
              "for 64-bit Windows, define MS_WIN64");
static_assert(SIZEOF_SIZE_T == sizeof(size_t),
              "the interpreter's headers take size_t of another size than the compiler's: "
              "for 64-bit Windows, define MS_WIN64");
static_assert(SIZEOF_LONG == sizeof(long),
              "the interpreter's headers take long of another size than the compiler's: "
              "for 64-bit Windows, define MS_WIN64");

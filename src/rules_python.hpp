// The one way in to the interpreter's headers, the first include of every
// file here: Py_ssize_t lengths for the "#" formats, <Python.h> before any
// standard header (as the C API asks), then the names of the interpreter
// features that the version checks test.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "rules_features.hpp"

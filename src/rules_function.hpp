// The function type of the rule modules and its argument binding.
//
// A rule module's functions are objects of one type, the module's own (each
// module links this code and has a type of its own, `<module>.rule_function`),
// that looks to the host like a plain Python function: __name__,
// __qualname__, __module__, __doc__, __annotations__ (the strings of the
// definition), __globals__ (the module namespace, which the body reads its
// globals from), __signature__, binding as a method, pickling by qualified
// name, and the interpreter's own errors for wrong arguments. Calls come in
// by vectorcall; the body gets the bound arguments in parameter order.
#pragma once

#include "rules_python.hpp"

#include "rules_refs.hpp"

namespace rules {

// A function has up to kMaxParams positional-or-keyword parameters, no
// defaults. Its body receives the namespace it was created in and the bound
// arguments (borrowed, in parameter order) and returns a new reference or null.
constexpr int kMaxParams = 4;
using FunctionBody = PyObject* (*)(PyObject* globals, PyObject* const* args);

// One function of a module, as its module body creates and publishes it.
// Written with designated initialisers, one entry per function, in the order
// the module body creates them; an entry names only what differs from the
// defaults (no return annotation, no doc, no dispatcher, bound under its
// name).
struct FunctionDef {
    const char* name;                     // __name__ and __qualname__
    const char* params[kMaxParams];       // parameter names, as many as it takes
    const char* annotations[kMaxParams];  // one string per parameter
    const char* returns;                  // the "return" annotation; null for none
    FunctionBody body;
    const char* doc;                      // null for none
    // Publishing: `<bind_as> = <dispatcher>.register(f)`, the dispatcher a
    // global of the module; with no dispatcher, `<bind_as> = f`. A null
    // bind_as binds the function under its name.
    const char* dispatcher;
    const char* bind_as;
};

// Create a function object whose __globals__ is the namespace of `module`.
Ref make_function(const FunctionDef& def, PyObject* module);

// The body behind `obj` if it is a function of this module, else null.
FunctionBody function_body(PyObject* obj);

}  // namespace rules

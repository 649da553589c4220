// Module loading and imports: the constants every module uses, the import
// statements of a module body, and multi-phase initialisation with a
// once-per-process body. Each module links its own copy of this code, and so
// keeps its own constants and loader state.
//
// A module is described by a ModuleDef: its name tables, a function running
// its imports, and the table of its functions. Loading it interns the names,
// makes its constants, runs the imports and then creates and publishes
// each function of the table, in order, as the Python body of the module does.
#pragma once

#include "rules_python.hpp"

#include "rules_function.hpp"
#include "rules_globals.hpp"

#include <iterator>

namespace rules {

// ---------------------------------------------------------------------------
// Import statements of a module body.

// What the body's statements run with, as the frame of a Python module body
// holds it: the module namespace, its globals and its locals both, and the
// builtins it named when the body started (a module standing for its dict).
struct ModuleBody {
    PyObject* globals;
    PyObject* builtins;
};

// `from <name> import a, b, ...` binding each name in the module namespace as
// soon as it is found. `names` ends with a null pointer.
int import_from(const ModuleBody& body, const char* name, int level, const char* const* names);

// `import <name> as <as_name>`.
int import_as(const ModuleBody& body, const char* name, const char* as_name);

// ---------------------------------------------------------------------------
// Loading.
struct ModuleDef {
    const char* short_name;
    NameTables names;
    int (*imports)(const ModuleBody& body);  // the import statements of the body
    const FunctionDef* functions;
    std::size_t function_count;
};

// The body runs once per process, in the first interpreter that loads the
// module (the loader's state is the module's, in rules_state.hpp); every
// later import in that interpreter under the same name gets the same module
// object, and one under another name an ImportError.
// The modules keep process-wide state made in that interpreter (interned
// names, remembered global reads, constants, the builtins their functions
// took, the module itself), so any other
// interpreter, a subinterpreter or the next one after Py_FinalizeEx and
// Py_Initialize, gets an ImportError instead. The interpreter that ran the
// body is marked in its own dict, which goes with it. A second copy of the
// module (the same library from another file) has state of its own, all of
// it, and marks an interpreter of its own choosing without touching the
// first copy's mark.
class ModuleLoader {
public:
    constexpr explicit ModuleLoader(const ModuleDef& def) noexcept : def_(def) {}
    PyObject* create(PyObject* spec);
    int exec(PyObject* module);

private:
    // 0 when the current interpreter may load the module; -1 with an
    // ImportError (or another error) set when it may not.
    int check_interpreter() const;
    // Mark the current interpreter as the one the body runs in.
    int claim_interpreter();
    // NULL with an ImportError: the module is loaded under another name.
    PyObject* refuse_another_name(PyObject* name) const;
    int run_body(PyObject* module);

    const ModuleDef& def_;
};

}  // namespace rules

// Free-threaded builds run the modules without the lock, which they are
// written to do without; the others keep declaring that they use it.
#ifdef Py_GIL_DISABLED
#define RULES_MOD_GIL Py_MOD_GIL_NOT_USED
#else
#define RULES_MOD_GIL Py_MOD_GIL_USED
#endif

#if RULES_GIL_SLOT
#define RULES_EXTRA_SLOTS                                                        \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, \
        {Py_mod_gil, RULES_MOD_GIL},
#elif RULES_MULTIPLE_INTERPRETERS_SLOT
#define RULES_EXTRA_SLOTS \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define RULES_EXTRA_SLOTS
#endif

// Defines the module `name` (its PyInit_<name>) from its name tables (a
// rules::NameTables), the function running its imports and its table of
// functions (an array of FunctionDef).
#define RULES_MODULE(name, names, imports, functions)                                           \
    namespace {                                                                                 \
    const rules::ModuleDef name##_module_def{#name, names, imports, functions,                  \
                                             std::size(functions)};                            \
    rules::ModuleLoader name##_loader{name##_module_def};                                       \
    PyObject* name##_create(PyObject* spec, PyModuleDef*) { return name##_loader.create(spec); } \
    int name##_exec(PyObject* module) { return name##_loader.exec(module); }                    \
    PyModuleDef_Slot name##_slots[] = {{Py_mod_create, reinterpret_cast<void*>(name##_create)}, \
                                       {Py_mod_exec, reinterpret_cast<void*>(name##_exec)},     \
                                       RULES_EXTRA_SLOTS{0, nullptr}};                          \
    PyModuleDef name##_def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,                \
                              name##_slots, nullptr, nullptr, nullptr};                         \
    }                                                                                           \
    PyMODINIT_FUNC PyInit_##name() { return PyModuleDef_Init(&name##_def); }

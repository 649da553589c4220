// Constants, imports and module loading.
#include "rules_module.hpp"

#include "rules_stack.hpp"

#include <cstring>

namespace rules {

// ---------------------------------------------------------------------------
// Imports.

namespace {

// The `__import__` the builtins hold (a new reference); null with the error
// set when they hold none, ImportError "__import__ not found" as the
// interpreter raises it. A dict is read as a dict, any other mapping
// subscripted, a KeyError meaning "absent".
Ref find_import(PyObject* builtins) {
    Ref found;
    if (PyDict_CheckExact(builtins)) {
        found = dict_item(builtins, constants.import_key);
    } else {
        found = Ref::steal(PyObject_GetItem(builtins, constants.import_key));
        if (!found && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    }
    if (!found && !PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
    return found;
}

// `import <name>` (level 0) or `from <level dots><name> import ...` (level 1),
// as the statement runs it: the `__import__` of the body's builtins called
// with the name, the namespace as globals and as locals, the from-list (None
// for a plain import) and the level. The interpreter's own `__import__` does
// nothing but hand the same to the import machinery, which is then entered
// directly, as the interpreter itself does. Returns what __import__ returns.
Ref import_module(const ModuleBody& body, const char* name, PyObject* fromlist, int level) {
    Ref import = find_import(body.builtins);
    if (!import) return Ref();
    Ref name_obj = Ref::steal(PyUnicode_FromString(name));
    if (!name_obj) return Ref();
    if (constants.own_import && PyCFunction_Check(import.get()) &&
        PyCFunction_GET_FUNCTION(import.get()) == constants.own_import)
        return Ref::steal(PyImport_ImportModuleLevelObject(name_obj.get(), body.globals,
                                                           body.globals, fromlist, level));
    PyObject* level_obj = level ? constants.int_one : constants.int_zero;
    return call(import.get(), name_obj.get(), body.globals, body.globals, fromlist, level_obj);
}

// One name of a from-import: the attribute of the module, else the submodule
// of that name already in sys.modules, else ImportError.
Ref import_name(PyObject* module, PyObject* name) {
    Ref value = getattr(module, name);
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    Ref module_name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    if (module_name && PyUnicode_Check(module_name.get())) {
        Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name));
        if (!full) return Ref();
        value = Ref::steal(PyImport_GetModule(full.get()));
        if (value || PyErr_Occurred()) return value;
        PyErr_Format(PyExc_ImportError, "cannot import name '%U' from '%U'", name, module_name.get());
        return Ref();
    }
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%U'", name);
    return Ref();
}

}  // namespace

int import_from(const ModuleBody& body, const char* name, int level, const char* const* names) {
    Py_ssize_t count = 0;
    while (names[count]) ++count;
    Ref fromlist = Ref::steal(PyTuple_New(count));
    if (!fromlist) return -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* s = PyUnicode_InternFromString(names[i]);
        if (!s) return -1;
        PyTuple_SET_ITEM(fromlist.get(), i, s);
    }
    Ref module = import_module(body, name, fromlist.get(), level);
    if (!module) return -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* key = PyTuple_GET_ITEM(fromlist.get(), i);
        Ref value = import_name(module.get(), key);
        if (!value || PyDict_SetItem(body.globals, key, value.get()) < 0) return -1;
    }
    return 0;
}

int import_as(const ModuleBody& body, const char* name, const char* as_name) {
    Ref module = import_module(body, name, Py_None, 0);
    if (!module) return -1;
    return PyDict_SetItemString(body.globals, as_name, module.get());
}

namespace {

// Create the function of `def` and publish it in the module namespace:
// `<bind_as> = <dispatcher>.register(f)`, or `<bind_as> = f`. The dispatcher
// and its `register` are read before the function is made, as a decorator
// expression is evaluated before the function it decorates.
int publish(PyObject* module, const FunctionDef& def) {
    PyObject* globals = PyModule_GetDict(module);
    Ref register_;
    if (def.dispatcher) {
        Ref dispatcher_name = Ref::steal(PyUnicode_InternFromString(def.dispatcher));
        if (!dispatcher_name) return -1;
        Ref dispatcher = get_global(globals, dispatcher_name.get());
        if (!dispatcher) return -1;
        if (!(register_ = Ref::steal(PyObject_GetAttrString(dispatcher.get(), "register")))) return -1;
    }
    Ref function = make_function(def, module);
    if (!function) return -1;
    if (register_ && !(function = call(register_.get(), function.get()))) return -1;
    return PyDict_SetItemString(globals, def.bind_as ? def.bind_as : def.name, function.get());
}

// The C function of the interpreter's own `__import__`, from the method table
// of its builtins module, into `own`; left null where that module is not the
// interpreter's (the interpreter's modules name another), so that every
// import calls the `__import__` found. -1 with an error set when the lookup
// fails.
int find_own_import(PyCFunction& own) {
    Ref name = Ref::steal(PyUnicode_InternFromString("builtins"));
    if (!name) return -1;
    // The interpreter's dict of modules (sys.modules as it started), read
    // as a dict: no import runs.
    Ref builtins = dict_item(PyImport_GetModuleDict(), name.get());
    if (!builtins) return PyErr_Occurred() ? -1 : 0;
    PyModuleDef* def = PyModule_Check(builtins.get()) ? PyModule_GetDef(builtins.get()) : nullptr;
    for (PyMethodDef* m = def ? def->m_methods : nullptr; m && m->ml_name; ++m) {
        if (std::strcmp(m->ml_name, "__import__") == 0) {
            own = m->ml_meth;
            break;
        }
    }
    return 0;
}

// The numbers and names the module uses, made at its load (a load that
// failed part way leaves those it made for the next try).
int make_constants() {
    Constants& c = constants;
    if (!c.float_zero && !(c.float_zero = PyFloat_FromDouble(0.0))) return -1;
    if (!c.float_one && !(c.float_one = PyFloat_FromDouble(1.0))) return -1;
    if (!c.int_zero && !(c.int_zero = PyLong_FromLong(0))) return -1;
    if (!c.int_one && !(c.int_one = PyLong_FromLong(1))) return -1;
    if (!c.empty_tuple && !(c.empty_tuple = PyTuple_New(0))) return -1;
    if (!c.kw_constant && !(c.kw_constant = keyword_names("constant"))) return -1;
    if (!c.kw_coeff_constant && !(c.kw_coeff_constant = keyword_names("coeff", "constant")))
        return -1;
    if (!c.import_key && !(c.import_key = PyUnicode_InternFromString("__import__"))) return -1;
    if (!c.own_import && find_own_import(c.own_import) < 0) return -1;
    if (!c.type_error) {
        // The TypeError that the builtins bind (the builtin one, unless a
        // caller has rebound it before the load).
        PyObject* builtins = PyEval_GetBuiltins();
        Ref key = Ref::steal(PyUnicode_InternFromString("TypeError"));
        if (!key) return -1;
        PyObject* found = builtins ? PyDict_GetItemWithError(builtins, key.get()) : nullptr;
        if (!found && PyErr_Occurred()) return -1;
        c.type_error = found ? found : PyExc_TypeError;
        Py_INCREF(c.type_error);
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Loading.

namespace {

// Name of the capsules that mark an interpreter: each points at the loader
// whose body ran there, under a key of that loader's own. A second copy of a
// module (the same library loaded from another file) has a loader of its own
// and so a key of its own: it neither takes nor finds the first one's mark.
constexpr const char* kOwnerMark = "calvora_rules.loaded_here";

Ref owner_key(const char* short_name, const void* loader) {
    return Ref::steal(PyUnicode_FromFormat("calvora_rules.%s.loaded_here.%p", short_name, loader));
}

// `__build__`: what the compiler built this module with (RULES_BUILD, from
// CMake), the stack bounds its code reads, and whether it is built for a
// free-threaded interpreter.
#ifdef Py_GIL_DISABLED
constexpr char kFreeThreaded[] = "yes";
#else
constexpr char kFreeThreaded[] = "no";
#endif
int add_build_record(PyObject* module) {
    Ref record = Ref::steal(
        PyUnicode_FromFormat("%s stack-bounds=%s free-threaded=%s", RULES_BUILD, kStackBounds, kFreeThreaded));
    // PyModule_AddObject (3.9 has no PyModule_AddObjectRef) takes the
    // reference only when it succeeds.
    if (!record || PyModule_AddObject(module, "__build__", record.get()) < 0) return -1;
    record.release();
    return 0;
}

// Frees the module's state block `block` unless it is the one freed last,
// and remembers it (null: forgets the one freed last).
void free_module_state(void* block) {
#ifdef Py_GIL_DISABLED
    PyMutex_Lock(&state.freeing_module_state);
#endif
    if (block != state.freed_module_state) PyMem_Free(block);
    state.freed_module_state = block;
#ifdef Py_GIL_DISABLED
    PyMutex_Unlock(&state.freeing_module_state);
#endif
}

PyObject* interpreter_dict() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!dict) PyErr_SetString(PyExc_RuntimeError, "no interpreter dict");
    return dict;
}

}  // namespace

int ModuleLoader::check_interpreter() const {
    if (!state.claimed) return 0;
    PyObject* dict = interpreter_dict();
    if (!dict) return -1;
    Ref key = owner_key(def_.short_name, this);
    if (!key) return -1;
    PyObject* mark = PyDict_GetItemWithError(dict, key.get());  // borrowed
    if (mark && PyCapsule_IsValid(mark, kOwnerMark) &&
        PyCapsule_GetPointer(mark, kOwnerMark) == this)
        return 0;
    if (PyErr_Occurred()) return -1;
    PyErr_Format(PyExc_ImportError,
                 "Module '%s' can only be loaded into one interpreter per process.", def_.short_name);
    return -1;
}

int ModuleLoader::claim_interpreter() {
    if (state.claimed) return 0;
    PyObject* dict = interpreter_dict();
    if (!dict) return -1;
    Ref key = owner_key(def_.short_name, this);
    if (!key) return -1;
    Ref mark = Ref::steal(PyCapsule_New(this, kOwnerMark, nullptr));
    if (!mark || PyDict_SetItem(dict, key.get(), mark.get()) < 0) return -1;
    state.claimed = true;
    return 0;
}

PyObject* ModuleLoader::create(PyObject* spec) {
    if (check_interpreter() < 0) return nullptr;
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    if (state.module) {
        // The one module is the module of the name it was made under. Handed
        // to another name, it would take that name's spec (the import system
        // writes it on the module it gets), and a reload would then look for
        // the other name.
        switch (PyObject_RichCompareBool(name.get(), state.module_name, Py_EQ)) {
        case 1: break;
        case 0: return refuse_another_name(name.get());
        default: return nullptr;
        }
        // The interpreter forgets the state block of a module handed back
        // here and gives it a fresh one before running its exec slot: the
        // old block is freed now, or each import again would leave one.
        // Without the lock two threads may hand it back at once, and both
        // find the block before the interpreter forgets it: the block freed
        // last is remembered (under a lock of the loader's), and not freed
        // again.
        free_module_state(PyModule_GetState(state.module));
        Py_INCREF(state.module);
        return state.module;
    }
    return PyModule_NewObject(name.get());
}

PyObject* ModuleLoader::refuse_another_name(PyObject* name) const {
    Ref message = Ref::steal(PyUnicode_FromFormat(
        "Module '%s' is already loaded as %R; it cannot be loaded as %R too (its library holds "
        "one module per process).",
        def_.short_name, state.module_name, name));
    if (message) PyErr_SetImportError(message.get(), name, nullptr);
    return nullptr;
}

int ModuleLoader::exec(PyObject* module) {
    if (check_interpreter() < 0) return -1;
    if (state.module) {
        if (state.module == module) {
            // Its fresh block may lie where the one freed last did.
            free_module_state(nullptr);
            return 0;
        }
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     def_.short_name);
        return -1;
    }
    if (claim_interpreter() < 0) return -1;
    if (PyModule_AddStringConstant(module, "__version__", RULES_VERSION) < 0) return -1;
    if (add_build_record(module) < 0) return -1;
    if (!(state.module_name = PyModule_GetNameObject(module))) return -1;
    Py_INCREF(module);
    state.module = module;
    watch_namespace(PyModule_GetDict(module));
    if (run_body(module) < 0) {
        Py_CLEAR(state.module);
        Py_CLEAR(state.module_name);
        return -1;
    }
    return 0;
}

namespace {

constexpr char kHostNeeded[] = "needs the host package calvora with its transpiler core";

// The words that follow the interpreter's own when an import of a module's
// body fails: what the rules need of the host. None where they are there
// already, in an error that passed through the import of another rule module.
int say_what_the_host_needs(PyObject* error, const char* short_name) {
    Ref text = Ref::steal(PyObject_Str(error));
    if (!text) return -1;
    Ref said = Ref::steal(PyUnicode_FromString(kHostNeeded));
    if (!said) return -1;
    switch (PyUnicode_Contains(text.get(), said.get())) {
    case 1: return 0;
    case 0: break;
    default: return -1;
    }
    Ref message = Ref::steal(PyUnicode_FromFormat(
        "%U (the rule module %s %s, "
        "calvora.transpiler.core and its substitute modules: none is installed here, "
        "or this calvora lacks what the rules import)",
        text.get(), short_name, kHostNeeded));
    if (!message) return -1;
    Ref args = Ref::steal(PyTuple_Pack(1, message.get()));
    if (!args) return -1;
    return PyObject_SetAttrString(error, "msg", message.get()) < 0 ||
                   PyObject_SetAttrString(error, "args", args.get()) < 0
               ? -1
               : 0;
}

// An ImportError of the body's imports (no host, or one without a name the
// rules import) keeps its class, name, path and traceback, and says what is
// needed. -1.
int explain_import_error(const char* short_name) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return -1;
#if RULES_RAISED_EXCEPTION
    PyObject* error = PyErr_GetRaisedException();
    if (say_what_the_host_needs(error, short_name) < 0) {
        Py_DECREF(error);
        return -1;
    }
    PyErr_SetRaisedException(error);
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && say_what_the_host_needs(value, short_name) < 0) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return -1;
    }
    PyErr_Restore(type, value, traceback);
#endif
    return -1;
}

// The builtins a module body named when it started: the namespace's
// `__builtins__` (which name_builtins gave it), a module standing for its dict.
Ref body_builtins(PyObject* globals) {
    Ref builtins = dict_item(globals, state.builtins_key);
    if (builtins && PyModule_Check(builtins.get()))
        builtins = Ref::borrow(PyModule_GetDict(builtins.get()));
    if (!builtins && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no builtins");
    return builtins;
}

}  // namespace

// The module body: imports, then the functions of the table in order, in a
// namespace given builtins as a Python module's is.
int ModuleLoader::run_body(PyObject* module) {
    if (intern_names(def_.names) < 0 || make_constants() < 0) return -1;
    PyObject* globals = PyModule_GetDict(module);
    if (name_builtins(globals) < 0) return -1;
    Ref builtins = body_builtins(globals);
    if (!builtins) return -1;
    if (def_.imports(ModuleBody{globals, builtins.get()}) < 0)
        return explain_import_error(def_.short_name);
    for (std::size_t i = 0; i < def_.function_count; ++i)
        if (publish(module, def_.functions[i]) < 0) return -1;
    return 0;
}

}  // namespace rules

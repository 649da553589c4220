// The function type of the rule modules.
#include "rules_function.hpp"

#include "rules_globals.hpp"
#include "rules_stack.hpp"
#include "rules_state.hpp"

#include <cstring>

namespace rules {

namespace {

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    int nparams;
    PyObject* params[kMaxParams];  // interned parameter names
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;  // from 3.14 null until first read after __annotate__ is set
    PyObject* globals;
    PyObject* dict;
#if RULES_ANNOTATE
    // __annotate__: null for the function's own, not made yet; else what
    // reading it gives (the own one once made, None, or a caller's callable).
    PyObject* annotate;
#endif
    PyObject* weaklist;  // weak references to the function
};

// What one of the function's slots holds, a new reference (null when it
// holds nothing), read under the function's critical section: another
// thread may replace it.
Ref held_slot(PyObject* self, PyObject* Function::*member) {
    Ref held;
    Py_BEGIN_CRITICAL_SECTION(self);
    held = Ref::borrow(reinterpret_cast<Function*>(self)->*member);
    Py_END_CRITICAL_SECTION();
    return held;
}

// How many parameters `def` names.
int param_count(const FunctionDef& def) {
    int n = 0;
    while (n < kMaxParams && def.params[n]) ++n;
    return n;
}

// The annotation dict of `def`, keys in parameter order, then "return".
Ref build_annotations(const FunctionDef& def) {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return Ref();
    for (int i = 0; i < param_count(def); ++i) {
        Ref value = Ref::steal(PyUnicode_FromString(def.annotations[i]));
        if (!value || PyDict_SetItemString(annotations.get(), def.params[i], value.get()) < 0)
            return Ref();
    }
    if (def.returns) {
        Ref value = Ref::steal(PyUnicode_FromString(def.returns));
        if (!value || PyDict_SetItemString(annotations.get(), "return", value.get()) < 0) return Ref();
    }
    return annotations;
}

// TypeError "f() takes exactly 3 positional arguments (1 given)". The
// quantifier is an argument (`%.8s`) because the message is one format for
// functions of every kind, "at least" or "at most" so many where there are
// defaults or a variable count; these functions have neither, so it is
// always "exactly". `given` counts the positional arguments, or those bound
// in front of the first parameter left unbound.
PyObject* raise_arg_count(const Function* f, Py_ssize_t given) {
    const Py_ssize_t n = f->nparams;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 f->def->name, "exactly", n, n == 1 ? "" : "s", given);
    return nullptr;
}

enum class ParamLookup { found, absent, error };

// The parameter called `key`: `found` with its index in `*index`, `absent`,
// or `error` with the error of a comparison set.
ParamLookup find_param(const Function* f, PyObject* key, int* index) {
    const int n = f->nparams;
    for (int i = 0; i < n; ++i) {
        if (f->params[i] == key) {
            *index = i;
            return ParamLookup::found;
        }
    }
    for (int i = 0; i < n; ++i) {
        const int eq = PyObject_RichCompareBool(f->params[i], key, Py_EQ);
        if (eq < 0) return ParamLookup::error;
        if (eq) {
            *index = i;
            return ParamLookup::found;
        }
    }
    return ParamLookup::absent;
}


// Run the body under the interpreter's recursion guard: rules call back into
// the host, which may call rules again without a Python frame in between.
PyObject* run_body(const Function* f, PyObject* const* args) {
    if (enter_rule()) return nullptr;
    PyObject* result = f->def->body(f->globals, args);
    Py_LeaveRecursiveCall();
    return result;
}

// Raises for the first keyword that binds no parameter left to bind: one
// the function does not take, or one a positional argument has bound
// already. -1 with that TypeError (or a comparison's error) set; 0 when
// there is none.
int check_stray_keywords(const Function* f, Py_ssize_t nargs, PyObject* kwnames) {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int i = 0;
        const ParamLookup lookup = find_param(f, key, &i);
        if (lookup == ParamLookup::error) return -1;
        if (lookup == ParamLookup::absent) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         f->def->name, key);
            return -1;
        }
        if (i < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         f->def->name, key);
            return -1;
        }
    }
    return 0;
}

// Binds the parameters after the `nargs` positional arguments to the
// keyword arguments and runs the body. Missing parameters are reported
// before stray keywords, the first missing one naming how many arguments
// were bound in front of it.
PyObject* call_with_keywords(const Function* f, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    const int n = f->nparams;
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    PyObject* bound[kMaxParams] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", f->def->name);
            return nullptr;
        }
    }
    Py_ssize_t used = 0;
    for (int i = static_cast<int>(nargs); i < n; ++i) {
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            int eq = key == f->params[i];
            if (!eq && (eq = PyObject_RichCompareBool(key, f->params[i], Py_EQ)) < 0) return nullptr;
            if (eq) {
                bound[i] = args[nargs + k];
                ++used;
                break;
            }
        }
        if (!bound[i]) return raise_arg_count(f, i);
    }
    if (used < nkw && check_stray_keywords(f, nargs, kwnames) < 0) return nullptr;
    return run_body(f, bound);
}

// Calls come in here: positional arguments go straight to the body, keyword
// arguments are bound first.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    const Function* f = reinterpret_cast<Function*>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs != f->nparams) return raise_arg_count(f, nargs);
        return run_body(f, args);
    }
    if (nargs > f->nparams) return raise_arg_count(f, nargs);
    return call_with_keywords(f, args, nargs, kwnames);
}

// Every reference the function holds is visited: a caller may set
// __name__ and __qualname__ to a str subclass whose instance refers back to
// the function.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = reinterpret_cast<Function*>(self);
    for (PyObject* p : f->params) Py_VISIT(p);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->dict);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
#if RULES_ANNOTATE
    Py_VISIT(f->annotate);
#endif
    return 0;
}

// The parameter names are kept: they are exact strings, which refer to
// nothing, and binding reads them.
int function_clear(PyObject* self) {
    Function* f = reinterpret_cast<Function*>(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
#if RULES_ANNOTATE
    Py_CLEAR(f->annotate);
#endif
    return 0;
}

void function_dealloc(PyObject* self) {
    Function* f = reinterpret_cast<Function*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weaklist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    for (PyObject*& p : f->params) Py_CLEAR(p);
    PyObject_GC_Del(self);
}

// (A function the collector has cleared has no __qualname__ left.)
PyObject* function_repr(PyObject* self) {
    const Function* f = reinterpret_cast<Function*>(self);
    Ref qualname = held_slot(self, &Function::qualname);
    if (!qualname) return PyUnicode_FromFormat("<function %s at %p>", f->def->name, self);
    return PyUnicode_FromFormat("<function %U at %p>", qualname.get(), self);
}

// Pickled by reference, as Python functions are: the qualified name, which
// pickle looks up in the module named by __module__ and which must give back
// this very function. (copy.copy and copy.deepcopy return the function itself
// for such a name.)
PyObject* function_reduce(PyObject* self, PyObject*) {
    const Function* f = reinterpret_cast<Function*>(self);
    Ref qualname = held_slot(self, &Function::qualname);
    if (!qualname) return PyUnicode_FromString(f->def->name);
    return qualname.release();
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Functions bind to instances like Python functions do.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// The object slot at `Offset` of a function: its name, qualname, module,
// doc, annotations or (from 3.14) annotate.
template <std::size_t Offset>
PyObject*& slot(PyObject* self) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
}

// Threads may read and set the attributes of one function at once: each
// read and each replacement is made under the function's critical section
// (a plain block where there is the lock), and a replaced value is let go
// after it.
template <std::size_t Offset>
PyObject* get_slot(PyObject* self, void*) {
    PyObject* v;
    Py_BEGIN_CRITICAL_SECTION(self);
    v = slot<Offset>(self);
    if (!v) v = Py_None;
    Py_INCREF(v);
    Py_END_CRITICAL_SECTION();
    return v;
}

// Stores `value` (a new reference, or null) in the slot; the old value,
// still owned, is handed back.
template <std::size_t Offset>
[[nodiscard]] PyObject* swap_slot(PyObject* self, PyObject* value) {
    PyObject* old;
    Py_BEGIN_CRITICAL_SECTION(self);
    old = slot<Offset>(self);
    slot<Offset>(self) = value;
    Py_END_CRITICAL_SECTION();
    return old;
}

template <std::size_t Offset>
int set_str_slot(PyObject* self, PyObject* value, void* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", static_cast<const char*>(what));
        return -1;
    }
    Py_INCREF(value);
    Py_DECREF(swap_slot<Offset>(self, value));
    return 0;
}

template <std::size_t Offset>
int set_any_slot(PyObject* self, PyObject* value, void*) {
    Py_XINCREF(value);
    Py_XDECREF(swap_slot<Offset>(self, value));
    return 0;
}

// The function's annotation dict, a new reference. From 3.14 a function
// whose __annotate__ a caller has set takes its annotations from it, at the
// first read, as Python functions do.
Ref current_annotations_locked(PyObject* self) {
    Function* f = reinterpret_cast<Function*>(self);
#if RULES_ANNOTATE
    if (!f->annotations) {
        Ref annotations;
        if (f->annotate && f->annotate != Py_None) {
            Ref format = Ref::steal(PyLong_FromLong(1));  // VALUE
            if (!format) return format;
            Ref annotate = Ref::borrow(f->annotate);
            annotations = call(annotate.get(), format.get());
            if (!annotations) return annotations;
            if (!PyDict_Check(annotations.get())) {
#if RULES_ANNOTATE_MUST_RETURN_WORDING
                const char* message = "__annotate__() must return a dict, not %.100s";
#else
                const char* message = "__annotate__ returned non-dict of type '%.100s'";
#endif
                PyErr_Format(PyExc_TypeError, message, Py_TYPE(annotations.get())->tp_name);
                return Ref();
            }
        } else if (!(annotations = Ref::steal(PyDict_New()))) {
            return annotations;
        }
        if (!f->annotations) f->annotations = annotations.release();
    }
#endif
    // Null only once the collector has cleared the function.
    return Ref::borrow(f->annotations ? f->annotations : Py_None);
}

// The same under the function's critical section: the first read makes the
// annotations from 3.14, once, whichever threads read at the same time.
Ref current_annotations(PyObject* self) {
    Ref annotations;
    Py_BEGIN_CRITICAL_SECTION(self);
    annotations = current_annotations_locked(self);
    Py_END_CRITICAL_SECTION();
    return annotations;
}

PyObject* get_annotations(PyObject* self, void*) { return current_annotations(self).release(); }

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || value == Py_None) {
        value = PyDict_New();
        if (!value) return -1;
    } else if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    } else {
        Py_INCREF(value);
    }
    Py_XDECREF(swap_slot<offsetof(Function, annotations)>(self, value));
#if RULES_ANNOTATE
    // Annotations set by hand replace the function's deferred ones.
    Py_INCREF(Py_None);
    Py_XDECREF(swap_slot<offsetof(Function, annotate)>(self, Py_None));
#endif
    return 0;
}

#if RULES_ANNOTATE
// The function's own __annotate__(format). The annotations are strings, which
// every format gives as they are: VALUE (1), FORWARDREF (3) and STRING (4) are
// answered with a new dict of them, like the one the function was made with;
// other formats, VALUE_WITH_FAKE_GLOBALS (2) among them, which only compiled
// code can serve, raise NotImplementedError.
PyObject* own_annotate(PyObject* self, PyObject* format) {
    const long value = PyLong_AsLong(format);
    if (value == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
        PyErr_Clear();
    }
    if (value != 1 && value != 3 && value != 4) {
        PyErr_SetNone(PyExc_NotImplementedError);
        return nullptr;
    }
    return build_annotations(*reinterpret_cast<Function*>(self)->def).release();
}

PyMethodDef own_annotate_def = {
    "__annotate__", own_annotate, METH_O,
    "__annotate__($self, format, /)\n--\n\nThe annotations of the function in the given format."};

PyObject* get_annotate(PyObject* self, void*) {
    Function* f = reinterpret_cast<Function*>(self);
    PyObject* annotate;
    Py_BEGIN_CRITICAL_SECTION(self);
    if (!f->annotate) f->annotate = PyCFunction_NewEx(&own_annotate_def, self, nullptr);
    annotate = f->annotate;
    Py_XINCREF(annotate);
    Py_END_CRITICAL_SECTION();
    return annotate;
}

int set_annotate(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    if (value != Py_None && !PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    Py_INCREF(value);
    Py_XDECREF(swap_slot<offsetof(Function, annotate)>(self, value));
    // A new annotate function replaces the annotations; None keeps them.
    if (value != Py_None) Py_XDECREF(swap_slot<offsetof(Function, annotations)>(self, nullptr));
    return 0;
}
#endif

PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// Attribute read by an interned name: 3.11+ keeps the names of attribute
// lookups in the type cache by identity, so a fresh string per call would
// pin a new cache entry each time.
Ref interned_attr(PyObject* obj, const char* name) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    if (!key) return Ref();
    return Ref::steal(PyObject_GetAttr(obj, key.get()));
}

// inspect.Signature of the function, built from its parameters and current
// annotations. `inspect` comes from the import machinery itself: a Python
// function has its signature computed by inspect, with no import of its own,
// so no `__import__` a program installed in the builtins hears of it.
PyObject* get_signature(PyObject* self, void*) {
    const Function* f = reinterpret_cast<Function*>(self);
    Ref inspect = Ref::steal(PyImport_ImportModuleLevel("inspect", nullptr, nullptr, nullptr, 0));
    if (!inspect) return nullptr;
    Ref parameter = interned_attr(inspect.get(), "Parameter");
    Ref signature = parameter ? interned_attr(inspect.get(), "Signature") : Ref();
    Ref kind = signature ? interned_attr(parameter.get(), "POSITIONAL_OR_KEYWORD") : Ref();
    Ref empty = kind ? interned_attr(parameter.get(), "empty") : Ref();
    Ref params = empty ? Ref::steal(PyList_New(0)) : Ref();
    Ref kw_annotation = params ? Ref::steal(keyword_names("annotation")) : Ref();
    if (!kw_annotation) return nullptr;
    // The constructors are Python code and may rebind or change the
    // annotations: the dict and each annotation are held while they run.
    Ref ann = current_annotations(self);
    if (!ann) return nullptr;
    auto annotation = [&](PyObject* key) {
        if (ann.get() == Py_None) return Ref::borrow(empty.get());
        // Held from the read on, under the dict's lock: without the GIL
        // another thread could replace the value, and free it, meanwhile.
        Ref a;
        Py_BEGIN_CRITICAL_SECTION(ann.get());
        a = dict_item(ann.get(), key);
        Py_END_CRITICAL_SECTION();
        if (!a && !PyErr_Occurred()) a = Ref::borrow(empty.get());
        return a;
    };
    for (int i = 0; i < f->nparams; ++i) {
        Ref a = annotation(f->params[i]);
        if (!a) return nullptr;
        Ref p = call_kw(parameter.get(), kw_annotation.get(), f->params[i], kind.get(), a.get());
        if (!p || PyList_Append(params.get(), p.get()) < 0) return nullptr;
    }
    Ref return_key = Ref::steal(PyUnicode_InternFromString("return"));
    Ref ret = return_key ? annotation(return_key.get()) : Ref();
    Ref kw_return = ret ? Ref::steal(keyword_names("return_annotation")) : Ref();
    if (!kw_return) return nullptr;
    return call_kw(signature.get(), kw_return.get(), params.get(), ret.get()).release();
}

PyObject* get_globals(PyObject* self, void*) {
    PyObject* g = reinterpret_cast<Function*>(self)->globals;
    Py_INCREF(g);
    return g;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_slot<offsetof(Function, name)>, set_str_slot<offsetof(Function, name)>,
     nullptr, const_cast<char*>("__name__")},
    {"__qualname__", get_slot<offsetof(Function, qualname)>,
     set_str_slot<offsetof(Function, qualname)>, nullptr, const_cast<char*>("__qualname__")},
    {"__module__", get_slot<offsetof(Function, module)>, set_any_slot<offsetof(Function, module)>,
     nullptr, nullptr},
    {"__doc__", get_slot<offsetof(Function, doc)>, set_any_slot<offsetof(Function, doc)>, nullptr,
     nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
#if RULES_ANNOTATE
    {"__annotate__", get_annotate, set_annotate, nullptr, nullptr},
#endif
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The slots of the function type, copied into the module's state
// (state.function_type) and named there, `<module>.rule_function`, when its
// first function is made.
const PyTypeObject function_type_slots = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    nullptr,                                    // tp_name, given at load
    sizeof(Function),                           // tp_basicsize
    0,                                          // tp_itemsize
    function_dealloc,                           // tp_dealloc
    offsetof(Function, vectorcall),             // tp_vectorcall_offset
    nullptr,                                    // tp_getattr
    nullptr,                                    // tp_setattr
    nullptr,                                    // tp_as_async
    function_repr,                              // tp_repr
    nullptr,                                    // tp_as_number
    nullptr,                                    // tp_as_sequence
    nullptr,                                    // tp_as_mapping
    nullptr,                                    // tp_hash
    PyVectorcall_Call,                          // tp_call
    nullptr,                                    // tp_str
    PyObject_GenericGetAttr,                    // tp_getattro
    PyObject_GenericSetAttr,                    // tp_setattro
    nullptr,                                    // tp_as_buffer
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR,           // tp_flags
    "Function of a rule module.",               // tp_doc
    function_traverse,                          // tp_traverse
    function_clear,                             // tp_clear
    nullptr,                                    // tp_richcompare
    offsetof(Function, weaklist),               // tp_weaklistoffset
    nullptr,                                    // tp_iter
    nullptr,                                    // tp_iternext
    function_methods,                           // tp_methods
    nullptr,                                    // tp_members
    function_getset,                            // tp_getset
    nullptr,                                    // tp_base
    nullptr,                                    // tp_dict
    function_descr_get,                         // tp_descr_get
    nullptr,                                    // tp_descr_set
    offsetof(Function, dict),                   // tp_dictoffset
};

// Makes the type from its slots, named after `module`, the module whose
// functions it makes, and readies it. The name is kept for as long as the
// type, the whole process.
int ready_function_type(PyObject* module) {
    PyTypeObject& type = state.function_type;
    if (type.tp_flags & Py_TPFLAGS_READY) return 0;
    if (!type.tp_name) {
        const char* module_name = PyModule_GetName(module);
        if (!module_name) return -1;
        static constexpr char kSuffix[] = ".rule_function";
        const std::size_t length = std::strlen(module_name);
        auto name = static_cast<char*>(PyMem_RawMalloc(length + sizeof kSuffix));
        if (!name) {
            PyErr_NoMemory();
            return -1;
        }
        std::memcpy(name, module_name, length);
        std::memcpy(name + length, kSuffix, sizeof kSuffix);
        type = function_type_slots;
        type.tp_name = name;
    }
    // A failed try leaves the type as it is for the next one.
    return PyType_Ready(&type);
}

}  // namespace

FunctionBody function_body(PyObject* obj) {
    if (Py_TYPE(obj) != &state.function_type) return nullptr;
    return reinterpret_cast<Function*>(obj)->def->body;
}

Ref make_function(const FunctionDef& def, PyObject* module) {
    if (ready_function_type(module) < 0) return Ref();
    PyObject* globals = PyModule_GetDict(module);  // borrowed
    if (!globals || capture_builtins(globals) < 0) return Ref();
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return Ref();
    Ref annotations = build_annotations(def);
    if (!annotations) return Ref();
    Ref doc = def.doc ? Ref::steal(PyUnicode_FromString(def.doc)) : Ref::borrow(Py_None);
    if (!doc) return Ref();

    Ref obj = Ref::steal(reinterpret_cast<PyObject*>(PyObject_GC_New(Function, &state.function_type)));
    if (!obj) return Ref();
    Function* f = reinterpret_cast<Function*>(obj.get());
    f->vectorcall = function_vectorcall;
    f->def = &def;
    f->nparams = param_count(def);
    for (PyObject*& p : f->params) p = nullptr;
    f->name = f->qualname = nullptr;
    f->module = module_name.release();
    f->doc = doc.release();
    f->annotations = annotations.release();
    Py_INCREF(globals);
    f->globals = globals;
    f->dict = nullptr;
#if RULES_ANNOTATE
    f->annotate = nullptr;
#endif
    f->weaklist = nullptr;
    PyObject_GC_Track(obj.get());
#if RULES_DEFERRED_REFCOUNT && defined(Py_GIL_DISABLED)
    // Every thread that calls the function takes and drops references to
    // it: with deferred counts the interpreter's own references (a global
    // read, the call) leave its count alone, as they leave those of Python
    // functions, and threads calling it do not contend for one count.
    PyUnstable_Object_EnableDeferredRefcount(obj.get());
#endif
    for (int i = 0; i < f->nparams; ++i) {
        f->params[i] = PyUnicode_InternFromString(def.params[i]);
        if (!f->params[i]) return Ref();
    }
    f->name = PyUnicode_InternFromString(def.name);
    if (!f->name) return Ref();
    Py_INCREF(f->name);
    f->qualname = f->name;
    return obj;
}

}  // namespace rules

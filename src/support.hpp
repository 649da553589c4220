// Shared support for the rule modules: an owned-reference holder, the function
// type the modules expose, argument binding, module loading and imports.
//
// Every entry point reports failure the C API way: a null pointer or -1 with a
// Python exception set. Nothing here throws.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace rules {

// ---------------------------------------------------------------------------
// Owned reference. Move-only; taking ownership is explicit (steal/borrow).
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    // Hold `stolen` instead and hand back the old reference, still owned.
    [[nodiscard]] PyObject* exchange(PyObject* stolen) noexcept {
        PyObject* old = p_;
        p_ = stolen;
        return old;
    }
    // Replace the held object with a new reference (which may be null).
    void reset(PyObject* stolen = nullptr) noexcept {
        PyObject* old = p_;
        p_ = stolen;
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------
// Interned names. A module lists the names it uses once; they are interned the
// first time the module body runs and live for the rest of the process. A
// name read as a module global also remembers where it last found its value,
// with a stamp of the namespace that changes with every change to that dict:
// a rebinding is seen on the very next read. Up to 3.13 the stamp is the
// dict's version tag; from 3.14, which has none, it is the count of changes
// that a dict watcher has heard of (namespace_stamp below).
struct Name {
    PyObject* str = nullptr;
    PyObject* dict = nullptr;   // namespace of the remembered read
    uint64_t version = 0;       // its stamp then
    PyObject* value = nullptr;  // borrowed: the dict holds it while unchanged
    operator PyObject*() const noexcept { return str; }
};

struct NameTable {
    const char* const* text;
    Name* slots;
    std::size_t count;
};
int intern_names(const NameTable& table);

// A module's names: RULES_NAME_TABLE(LIST), where LIST(X) gives X(name) for
// each, defines in the module the table `names` with an index n_<name> per
// name and intern_module_names(), which fills it; N(name) is its entry.
#define RULES_NAME_INDEX(n) n_##n,
#define RULES_NAME_TEXT(n) #n,
#define RULES_NAME_TABLE(LIST)                                                  \
    enum NameIndex { LIST(RULES_NAME_INDEX) n_count };                          \
    const char* const name_text[] = {LIST(RULES_NAME_TEXT)};                    \
    rules::Name names[n_count];                                                 \
    int intern_module_names() { return rules::intern_names({name_text, names, n_count}); }
#define N(n) names[n_##n]

// A tuple of interned keyword names, for calls that pass keywords.
PyObject* keyword_names(const char* a, const char* b = nullptr);

// ---------------------------------------------------------------------------
// Calls. The argument arrays keep a spare slot in front so that callees may use
// PY_VECTORCALL_ARGUMENTS_OFFSET (bound methods prepend self there). A callee
// with a vectorcall entry is entered directly.
inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                            PyObject* kwnames) {
    if (vectorcallfunc entry = PyVectorcall_Function(callable))
        return entry(callable, args, nargsf, kwnames);
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
}

template <class... Args>
inline Ref call(PyObject* callable, Args... args) {
    PyObject* stack[sizeof...(Args) + 1] = {nullptr, args...};
    return Ref::steal(vectorcall(callable, stack + 1,
                                 sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Call with the last PyTuple_GET_SIZE(kwnames) arguments passed by keyword.
template <class... Args>
inline Ref call_kw(PyObject* callable, PyObject* kwnames, Args... args) {
    PyObject* stack[sizeof...(Args) + 1] = {nullptr, args...};
    const std::size_t npos = sizeof...(Args) - static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
    return Ref::steal(
        vectorcall(callable, stack + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// [items...], a new list.
template <class... Items>
inline Ref list_of(Items... items) {
    PyObject* list = PyList_New(sizeof...(Items));
    if (list) {
        Py_ssize_t i = 0;
        for (PyObject* item : {items...}) {
            Py_INCREF(item);
            PyList_SET_ITEM(list, i++, item);
        }
    }
    return Ref::steal(list);
}

#if PY_VERSION_HEX >= 0x030A0000
// What the interpreter's attribute read adds, from 3.10, to an AttributeError
// that comes out of a type's attribute hook: the object and the name (for
// the "Did you mean" hint), unless the error names either already.
void note_attribute_error(PyObject* obj, PyObject* name);
#endif

// obj.name for a str name (every name the rules read is one): the type's
// attribute hook entered directly, which is all PyObject_GetAttr does for
// such a name, and from 3.10 what it adds to an AttributeError.
inline Ref getattr(PyObject* obj, PyObject* name) {
    getattrofunc hook = Py_TYPE(obj)->tp_getattro;
    if (!hook) return Ref::steal(PyObject_GetAttr(obj, name));
    PyObject* value = hook(obj, name);
#if PY_VERSION_HEX >= 0x030A0000
    if (!value) note_attribute_error(obj, name);
#endif
    return Ref::steal(value);
}

// Read a module global as a running function would: the module namespace
// first, then the builtins; NameError when neither has it.
Ref get_global(PyObject* globals, PyObject* name);

#if PY_VERSION_HEX >= 0x030E0000
// The watched module namespaces and the count of changes to them, all of
// them counted together: they change at load and when a caller rebinds a
// global, so one counter costs nothing in misses and a load or two on a hit.
// The rule modules loaded into an interpreter share one watcher, since an
// interpreter has only a few for every extension.
struct NamespaceWatch {
    uint64_t changes;
    int watcher;
    PyObject* watched[8];  // dropped as they are freed
};
extern NamespaceWatch* namespace_watch;  // an empty one until a namespace is watched

// Watch `dict`, the namespace of a module being loaded, so that reads of its
// globals can be remembered. Where no watcher can be had, the dict stays
// unwatched and its globals are looked up at every read. Never fails.
void watch_namespace(PyObject* dict);

inline bool is_watched(PyObject* dict) {
    for (PyObject* d : namespace_watch->watched)
        if (d == dict) return true;
    return false;
}

inline uint64_t namespace_stamp(PyObject*) { return namespace_watch->changes; }
#else
// The namespace's version tag, which the interpreter changes with every
// change to the dict (deprecated from 3.12, gone in 3.14).
inline void watch_namespace(PyObject*) {}
inline bool is_watched(PyObject*) { return true; }

inline uint64_t namespace_stamp(PyObject* dict) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}
#endif

// The same read, answered from the name's memory while the namespace is
// unchanged since the value was found there. Only watched namespaces are
// remembered, so a remembered dict stays watched until it is freed, and its
// freeing is a change too.
inline Ref get_global(PyObject* globals, Name& name) {
    const uint64_t stamp = namespace_stamp(globals);
    if (name.dict == globals && name.version == stamp) return Ref::borrow(name.value);
    PyObject* value = PyDict_GetItemWithError(globals, name.str);
    if (!value) return get_global(globals, name.str);
    if (is_watched(globals)) {
        name.dict = globals;
        name.version = stamp;
        name.value = value;
    }
    return Ref::borrow(value);
}

// obj.name for a module object: its namespace first, which is what attribute
// access finds there for any name the module type itself does not define.
inline Ref module_attr(PyObject* obj, PyObject* name) {
    if (PyModule_CheckExact(obj)) {
        PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(obj), name);
        if (value) return Ref::borrow(value);
        if (PyErr_Occurred()) return Ref();
    }
    return Ref::steal(PyObject_GetAttr(obj, name));
}

// obj.<a>.<b>..., each step read as module_attr; null (with the error set)
// once a step fails.
template <class... Names>
inline Ref module_path(Ref obj, Names... path) {
    for (PyObject* name : {static_cast<PyObject*>(path)...}) {
        if (!obj) break;
        obj = module_attr(obj.get(), name);
    }
    return obj;
}

// Bind a module global.
inline int set_global(PyObject* globals, PyObject* name, PyObject* value) {
    return PyDict_SetItem(globals, name, value);
}

// int(value) as the interpreter computes it; an exact int is returned as is.
inline Ref to_int(PyObject* value) {
    if (PyLong_CheckExact(value)) return Ref::borrow(value);
    return Ref::steal(PyNumber_Long(value));
}

// 1 when `value` is a float (or a float subclass) that `as_int`, its int(),
// does not equal, so that int() truncated it; 0 otherwise; -1 on error.
int truncated_by_int(PyObject* value, PyObject* as_int);

// `raise exc` for an exception instance; TypeError for anything else.
void raise_instance(PyObject* exc);

// "<str of cls> is not supported." (cls formatted with an empty format spec).
Ref not_supported_message(PyObject* cls);

// Raise "Argument '<name>' has incorrect type (expected <expected>, got <type>)".
void raise_arg_type(const char* name, const char* expected, PyObject* got);

// ---------------------------------------------------------------------------
// Dict access with known hashes, so that a key taken from one dict is never
// hashed again to look it up or store it in another.
#if PY_VERSION_HEX >= 0x030D0000
}  // namespace rules
// Exported by the interpreter but declared only in its internal headers.
extern "C" PyAPI_FUNC(int) _PyDict_SetItem_KnownHash(PyObject* mp, PyObject* key, PyObject* item,
                                                     Py_hash_t hash);
namespace rules {
#endif

// One entry of a dict being iterated, held strongly, with its key's hash.
struct DictEntry {
    Ref key;
    Ref value;
    Py_hash_t hash = -1;
};

// Advance over `dict`: 1 with `entry` filled, 0 at the end, -1 on error.
// Where the dict cannot hand out its stored hashes, the key is hashed when
// `need_hash` is set. The dict lends its key and value only until Python code
// runs, and releasing the previous entry may run some (a finalizer, a weakref
// callback) that empties the dict: the new entry is held first.
inline int next_entry(PyObject* dict, Py_ssize_t* pos, DictEntry& entry, bool need_hash) {
    PyObject* key;
    PyObject* value;
#if PY_VERSION_HEX < 0x030D0000
    Py_hash_t hash;
    (void)need_hash;
    if (!_PyDict_Next(dict, pos, &key, &value, &hash)) return 0;
#else
    if (!PyDict_Next(dict, pos, &key, &value)) return 0;
    Py_hash_t hash = -1;
#endif
    Py_INCREF(key);
    Py_INCREF(value);
    PyObject* old_key = entry.key.exchange(key);
    PyObject* old_value = entry.value.exchange(value);
    Py_XDECREF(old_key);
    Py_XDECREF(old_value);
#if PY_VERSION_HEX >= 0x030D0000
    if (need_hash && (hash = PyObject_Hash(entry.key.get())) == -1) return -1;
#endif
    entry.hash = hash;
    return 1;
}

// Long loops in C never reach the interpreter's own checks: every so many
// steps they run the signal handlers (a KeyboardInterrupt stops them between
// two entries, as it would stop a Python loop) and, every so many
// milliseconds, let other threads run. The loops hold every object they use
// and re-check their dicts after each step, as a Python loop over a dict does,
// so letting another thread in between two steps is as safe as it is there.
class LoopPacer {
public:
    // In a loop that counts its steps from 1: pauses at every kSteps-th.
    // 0 to go on; -1 with the error of a signal handler set.
    static int at(Py_ssize_t step) { return (step & (kSteps - 1)) != 0 ? 0 : pause(); }
    // In a loop each of whose steps does `work` steps' worth (an outer loop
    // whose inner loops may be too short to reach a pause of their own).
    int after(Py_ssize_t work) {
        if ((budget_ -= work) > 0) return 0;
        budget_ = kSteps;
        return pause();
    }

private:
    // At a few microseconds a step, about 20 ms between two checks at worst;
    // at the cost of a float loop's step, well under one.
    static constexpr Py_ssize_t kSteps = 1024;
    // A thread waiting for the GIL asks for it only after a whole switch
    // interval (5 ms by default) without being woken; releasing it more often
    // than that would wake the waiter each time and never let it in.
    static constexpr int64_t kOfferNanoseconds = 10'000'000;
    static int pause();
    Py_ssize_t budget_ = kSteps;
};

// Borrowed value under `key`, or null (with an error set if the lookup failed).
inline PyObject* dict_get(PyObject* dict, PyObject* key, Py_hash_t hash) {
    return _PyDict_GetItem_KnownHash(dict, key, hash);
}

inline int dict_set(PyObject* dict, PyObject* key, PyObject* value, Py_hash_t hash) {
    return _PyDict_SetItem_KnownHash(dict, key, value, hash);
}

// The error of a dict loop whose dict changed size under it.
inline int raise_dict_changed() {
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    return -1;
}

// The error of a dict loop that met more entries than the dict holds: keys
// were removed and added back behind the loop's position, which could
// otherwise keep it going for ever.
inline int raise_dict_keys_changed() {
    PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
    return -1;
}

// ---------------------------------------------------------------------------
// Function objects of the rule modules.
//
// A function has up to kMaxParams positional-or-keyword parameters, no
// defaults. Its body receives the namespace it was created in and the bound
// arguments (borrowed, in parameter order) and returns a new reference or null.
constexpr int kMaxParams = 4;
using FunctionBody = PyObject* (*)(PyObject* globals, PyObject* const* args);

struct FunctionDef {
    const char* name;                        // __name__ and __qualname__
    int nparams;
    const char* params[kMaxParams];          // parameter names
    const char* annotations[kMaxParams];     // one string per parameter
    const char* return_annotation;           // or nullptr: no "return" key
    FunctionBody body;
    const char* doc;
};

// Create a function object whose __globals__ is the namespace of `module`.
Ref make_function(const FunctionDef& def, PyObject* module);

// The definition behind `obj` if it is a function of this module, else null.
const FunctionDef* function_def(PyObject* obj);

// ---------------------------------------------------------------------------
// Module body helpers.

// `import <name>` (level 0) or `from <level dots><name> import ...` (level 1):
// the interpreter's import machinery with the module namespace as globals.
// Returns what __import__ returns for that statement.
Ref import_module(PyObject* globals, const char* name, PyObject* fromlist, int level);

// `from <name> import a, b, ...` binding each name in the module namespace as
// soon as it is found. `names` ends with a null pointer.
int import_from(PyObject* globals, const char* name, int level, const char* const* names);

// `import <name> as <as_name>`.
int import_as(PyObject* globals, const char* name, const char* as_name);

// Create the function of `def`, register it with `<dispatcher>.register(f)`
// (the dispatcher read from the module namespace) and bind the result to
// `bind_as`.
int create_and_register(PyObject* module, const char* dispatcher, const FunctionDef& def,
                        const char* bind_as);

// Create the function of `def` and bind it under its own name.
int create_and_bind(PyObject* module, const FunctionDef& def);

// ---------------------------------------------------------------------------
// Module loading: multi-phase initialisation with a once-per-process body.
//
// The body runs once per process, in the first interpreter that loads the
// module; every later import in that interpreter gets the same module object.
// The modules keep process-wide state made in that interpreter (interned
// names, remembered global reads, constants, the module itself), so any other
// interpreter, a subinterpreter or the next one after Py_FinalizeEx and
// Py_Initialize, gets an ImportError instead. The interpreter that ran the
// body is marked in its own dict, which goes with it.
class ModuleLoader {
public:
    using Body = int (*)(PyObject* module);
    constexpr ModuleLoader(const char* short_name, Body body) noexcept
        : short_name_(short_name), body_(body) {}
    PyObject* create(PyObject* spec);
    int exec(PyObject* module);

private:
    // 0 when the current interpreter may load the module; -1 with an
    // ImportError (or another error) set when it may not.
    int check_interpreter() const;
    // Mark the current interpreter as the one the body runs in.
    int claim_interpreter();

    const char* short_name_;
    Body body_;
    PyObject* module_ = nullptr;  // strong; set from the start of the body on
    bool claimed_ = false;        // the body has run (or started) in some interpreter
};

}  // namespace rules

#if PY_VERSION_HEX >= 0x030D0000
#define RULES_EXTRA_SLOTS                                                        \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, \
        {Py_mod_gil, Py_MOD_GIL_USED},
#elif PY_VERSION_HEX >= 0x030C0000
#define RULES_EXTRA_SLOTS \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define RULES_EXTRA_SLOTS
#endif

// Defines the module definition and PyInit_<name> for a module whose body is
// the function `body` (int body(PyObject* module)).
#define RULES_MODULE(name, body)                                                        \
    namespace {                                                                         \
    rules::ModuleLoader name##_loader{#name, body};                                     \
    PyObject* name##_create(PyObject* spec, PyModuleDef*) {                             \
        return name##_loader.create(spec);                                              \
    }                                                                                   \
    int name##_exec(PyObject* module) { return name##_loader.exec(module); }            \
    PyModuleDef_Slot name##_slots[] = {{Py_mod_create, reinterpret_cast<void*>(name##_create)}, \
                                       {Py_mod_exec, reinterpret_cast<void*>(name##_exec)},     \
                                       RULES_EXTRA_SLOTS{0, nullptr}};                  \
    PyModuleDef name##_def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,         \
                              name##_slots, nullptr, nullptr, nullptr};                 \
    }                                                                                   \
    PyMODINIT_FUNC PyInit_##name() { return PyModuleDef_Init(&name##_def); }

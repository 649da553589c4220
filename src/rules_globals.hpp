// Interned names and module globals. A module lists the names it reads once,
// in two tables: attribute (and keyword) names, and the module globals its
// functions read at every use. The loader interns both before the module body
// runs; they live for the rest of the process.
//
// A global read remembers where it last found its value, with a stamp of the
// namespace that changes with every change to that dict, so a rebinding is
// seen on the very next read. That memory is the only place where the rules
// keep a value of the host between calls (support.hpp lists what else they
// keep): up to 3.13 the stamp is the dict's version tag; from 3.14, which has
// none, it is the count of changes that a dict watcher has heard of.
// Free-threaded builds remember nothing.
#pragma once

#include "rules_python.hpp"

#include "rules_refs.hpp"
#include "rules_state.hpp"

namespace rules {

// An interned str, made at load.
struct InternedName {
    PyObject* str = nullptr;
    operator PyObject*() const noexcept { return str; }
};

// Where a global was last found: the namespace, its stamp then, and the value.
// Up to 3.13 the value is borrowed: the dict holds it while its version tag is
// unchanged, and nothing but a change to the dict changes that tag. From 3.14
// the stamp counts what a dict watcher reports, and a watcher can be cleared or
// a namespace unwatched behind the rules' back (the interpreter's test module
// does both), so the value is held: a stale memory then gives the old value,
// never freed memory. The watcher hears of a change before the dict makes it,
// while the dict still holds what it drops: every memory lets go of its value
// there (see forget_remembered), so the namespace's rebinding, deletion or
// clearing frees the value as it would with no memory at all.
struct RememberedGlobal {
    PyObject* dict = nullptr;
    uint64_t stamp = 0;
    PyObject* value = nullptr;  // strong from 3.14
};

// The name of a module global and the memory of its last read.
struct GlobalName {
    InternedName name;
    RememberedGlobal last;
};

// The two name tables of a module, null-terminated lists of texts and their
// slots, as the loader interns them.
struct NameTables {
    const char* const* attr_text;
    InternedName* attrs;
    const char* const* global_text;
    GlobalName* globals;
};
int intern_names(const NameTables& tables);

// In a module: RULES_ATTR_NAMES(LIST) and RULES_GLOBAL_NAMES(LIST), where
// LIST(X) gives X(name) for each name, define the tables; ATTR(label) is the
// interned "label", GLOBAL(add_expr) the module global "add_expr" to read
// with get_global. The module gives the loader both tables as
// `rules::NameTables{attr_text, attr_names, global_text, global_names}`.
#define RULES_NAME_INDEX(prefix, n) prefix##n,
#define RULES_ATTR_INDEX(n) RULES_NAME_INDEX(attr_, n)
#define RULES_GLOBAL_INDEX(n) RULES_NAME_INDEX(global_, n)
#define RULES_NAME_TEXT(n) #n,
#define RULES_ATTR_NAMES(LIST)                                     \
    enum AttrIndex { LIST(RULES_ATTR_INDEX) attr_count };          \
    const char* const attr_text[] = {LIST(RULES_NAME_TEXT) nullptr}; \
    rules::InternedName attr_names[attr_count + 1];
#define RULES_GLOBAL_NAMES(LIST)                                       \
    enum GlobalIndex { LIST(RULES_GLOBAL_INDEX) global_count };        \
    const char* const global_text[] = {LIST(RULES_NAME_TEXT) nullptr}; \
    rules::GlobalName global_names[global_count + 1];
#define ATTR(n) attr_names[attr_##n]
#define GLOBAL(n) global_names[global_##n]

// ---------------------------------------------------------------------------
// Namespace stamps.
#if defined(Py_GIL_DISABLED)
// Free-threaded builds remember nothing: every read is a lookup that takes a
// strong reference (see get_global), so nothing is watched.
inline void watch_namespace(PyObject*) {}
#elif RULES_NAMESPACE_WATCH
// The stamp is the count of changes of the watch the module uses
// (state.namespace_watch, an empty one until a namespace is watched).

// Watch `dict`, the namespace of a module being loaded, so that reads of its
// globals can be remembered. Where no watcher can be had, the dict stays
// unwatched and its globals are looked up at every read. Never fails.
void watch_namespace(PyObject* dict);

inline bool is_watched(PyObject* dict) {
    for (PyObject* d : state.namespace_watch->watched)
        if (d == dict) return true;
    return false;
}

inline uint64_t namespace_stamp(PyObject*) { return state.namespace_watch->changes; }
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

// ---------------------------------------------------------------------------
// Global reads.

#if RULES_NAMESPACE_WATCH && !defined(Py_GIL_DISABLED)
// Remember that `dict`, at `stamp`, holds `value`, or (a null dict) nothing.
// The old value goes last: its release may run code that reads globals.
inline void remember(RememberedGlobal& last, PyObject* dict, uint64_t stamp, PyObject* value) {
    Py_XINCREF(value);
    PyObject* old = last.value;
    last = {dict, stamp, value};
    Py_XDECREF(old);
}

// Called by the watch at every change to a watched namespace, where no
// Python code may run: each memory of the module is forgotten, and its value
// let go of where the release cannot free it (someone else, normally the
// namespace, holds it too). A value only the memory holds, which a change the
// rules did not hear of left behind, goes at the name's next read.
void forget_remembered();
#endif

// Read a module global as a running function would: the module namespace
// first, then the function's builtins; NameError when neither has it. The
// builtins are those of the module, as a Python function of it has them: from
// 3.10 what its `__builtins__` was when the function was made (see
// capture_builtins), on 3.9 what it is at the call; a module there stands for
// its dict. Not the caller's: code run with builtins of its own does not lend
// them to the rules it calls.
Ref get_global(PyObject* globals, PyObject* name);

// Take the builtins of the functions being made in the namespace `globals`,
// as a Python function takes them when it is made (3.10 on; nothing to take
// on 3.9). The functions of a module are made together at load, so one
// capture serves the whole module. 0, or -1 with an error set.
int capture_builtins(PyObject* globals);

// Give the namespace of a module being loaded the builtins of the import that
// loads it, unless it names some already, as the interpreter does before it
// runs the code of a Python module. 0, or -1 with an error set.
int name_builtins(PyObject* globals);

// The same read, answered from the name's memory while the namespace is
// unchanged since the value was found there. Only watched namespaces are
// remembered, so while the watch is the rules' own a remembered dict stays
// watched until it is freed, and its freeing is a change too.
inline Ref get_global(PyObject* globals, GlobalName& global) {
#ifdef Py_GIL_DISABLED
    // Without the lock a remembered value could be released by the thread
    // that rebinds it while another is about to take it: no memory here.
    return get_global(globals, global.name.str);
#else
    RememberedGlobal& last = global.last;
    const uint64_t stamp = namespace_stamp(globals);
    if (last.dict == globals && last.stamp == stamp) return Ref::borrow(last.value);
    PyObject* value = PyDict_GetItemWithError(globals, global.name);
#if RULES_NAMESPACE_WATCH
    if (!value) {
        if (last.value && !PyErr_Occurred()) remember(last, nullptr, 0, nullptr);
        return get_global(globals, global.name.str);
    }
    Ref found = Ref::borrow(value);
    if (is_watched(globals)) remember(last, globals, stamp, value);
    return found;
#else
    if (!value) return get_global(globals, global.name.str);
    if (is_watched(globals)) last = {globals, stamp, value};
    return Ref::borrow(value);
#endif
#endif
}

}  // namespace rules

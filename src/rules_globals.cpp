// Interning the name tables, the namespace watch of 3.14 on, and global
// reads that miss the remembered value, with the builtins they fall back on.
#include "rules_globals.hpp"

namespace rules {

namespace {

// Interns each text of a null-terminated list into its slot's str. A slot
// already filled is kept from an earlier load that failed later on.
template <class Slot, class Str>
int intern_list(const char* const* text, Slot* slots, Str str_of) {
    for (std::size_t i = 0; text[i]; ++i) {
        PyObject*& str = str_of(slots[i]);
        if (str) continue;
        PyObject* s = PyUnicode_InternFromString(text[i]);
        if (!s) return -1;
        if (PyObject_Hash(s) == -1) {
            Py_DECREF(s);
            return -1;
        }
        str = s;
    }
    return 0;
}

PyObject*& builtins_key = state.builtins_key;

}  // namespace

int intern_names(const NameTables& tables) {
#if RULES_NAMESPACE_WATCH
    state.globals = tables.globals;
#endif
    if (!builtins_key && !(builtins_key = PyUnicode_InternFromString("__builtins__"))) return -1;
    if (intern_list(tables.attr_text, tables.attrs, [](InternedName& n) -> PyObject*& { return n.str; }) < 0)
        return -1;
    return intern_list(tables.global_text, tables.globals,
                       [](GlobalName& g) -> PyObject*& { return g.name.str; });
}

#if RULES_NAMESPACE_WATCH && !defined(Py_GIL_DISABLED)
namespace {

// Hears of every change to a watched namespace, before it is made. It may
// neither fail nor run Python code.
int on_namespace_change(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
    ++state.own_watch.changes;
    for (void (*forget)() : state.own_watch.forget)
        if (forget) forget();
    if (event == PyDict_EVENT_DEALLOCATED)
        for (PyObject*& d : state.own_watch.watched)
            if (d == dict) d = nullptr;
    return 0;
}

// Leave this module's forget_remembered in `watch`, once.
void join(NamespaceWatch& watch) {
    for (void (*&forget)() : watch.forget) {
        if (forget == forget_remembered) return;
        if (!forget) {
            forget = forget_remembered;
            return;
        }
    }
}

// The watch shared by the rule modules of this interpreter: the first module
// to watch a namespace adds the watcher and leaves its watch in the
// interpreter's dict, where the others find it. Null with an error set when
// none can be had. The key's last part is the version of NamespaceWatch:
// raise it with any change to the struct or to how it is used (see
// rules_state.hpp), since modules of other builds read it too.
constexpr const char* kWatchKey = "calvora_rules.namespace_watch.2";

NamespaceWatch* shared_watch() {
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!shared) {
        PyErr_SetString(PyExc_RuntimeError, "no interpreter dict");
        return nullptr;
    }
    Ref key = Ref::steal(PyUnicode_InternFromString(kWatchKey));
    if (!key) return nullptr;
    PyObject* capsule = PyDict_GetItemWithError(shared, key.get());
    if (capsule) return static_cast<NamespaceWatch*>(PyCapsule_GetPointer(capsule, kWatchKey));
    if (PyErr_Occurred()) return nullptr;
    const int watcher = PyDict_AddWatcher(on_namespace_change);
    if (watcher < 0) return nullptr;
    state.own_watch.watcher = watcher;
    Ref made = Ref::steal(PyCapsule_New(&state.own_watch, kWatchKey, nullptr));
    if (!made || PyDict_SetItem(shared, key.get(), made.get()) < 0) {
        PyDict_ClearWatcher(watcher);
        state.own_watch.watcher = -1;
        return nullptr;
    }
    return &state.own_watch;
}

}  // namespace

void forget_remembered() {
    for (GlobalName* global = state.globals; global && global->name.str; ++global) {
        RememberedGlobal& last = global->last;
        last.dict = nullptr;
        if (last.value && Py_REFCNT(last.value) > 1) Py_CLEAR(last.value);
    }
}

void watch_namespace(PyObject* dict) {
    if (state.namespace_watch == &state.unwatched) {
        NamespaceWatch* watch = shared_watch();
        if (!watch) {
            PyErr_Clear();
            return;
        }
        join(*watch);
        state.namespace_watch = watch;
    }
    if (is_watched(dict)) return;
    for (PyObject*& d : state.namespace_watch->watched) {
        if (d) continue;
        if (PyDict_Watch(state.namespace_watch->watcher, dict) < 0) {
            PyErr_Clear();
            return;
        }
        d = dict;
        return;
    }
}
#endif

namespace {

// What `globals` names as its builtins: its "__builtins__", a module standing
// for the module's dict. Borrowed; null with no error set when it names none.
PyObject* builtins_named_by(PyObject* globals) {
    PyObject* builtins = PyDict_GetItemWithError(globals, builtins_key);
    if (builtins && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
    return builtins;
}

#ifdef Py_GIL_DISABLED
// The same, a new reference (held as the module's own dict, for a module).
Ref builtins_ref_named_by(PyObject* globals) {
    Ref builtins = dict_item(globals, builtins_key);
    if (builtins && PyModule_Check(builtins.get())) builtins = Ref::borrow(PyModule_GetDict(builtins.get()));
    return builtins;
}
#endif

#if RULES_FUNCTION_BUILTINS
PyObject*& captured_builtins = state.captured_builtins;
#endif

// The builtins a function of the namespace `globals` reads now, a new
// reference; null with no error set only on 3.9 for a namespace that names
// none, where a Python function gets a dict of None alone.
Ref function_builtins(PyObject* globals) {
#if RULES_FUNCTION_BUILTINS
    if (captured_builtins) return Ref::borrow(captured_builtins);
#endif
#ifdef Py_GIL_DISABLED
    Ref named = builtins_ref_named_by(globals);
    if (!named && !PyErr_Occurred()) return Ref::borrow(PyEval_GetBuiltins());
    return named;
#endif
    PyObject* builtins = builtins_named_by(globals);
#if RULES_FUNCTION_BUILTINS
    if (!builtins && !PyErr_Occurred()) builtins = PyEval_GetBuiltins();
#endif
    return Ref::borrow(builtins);
}

}  // namespace

int capture_builtins(PyObject* globals) {
#if RULES_FUNCTION_BUILTINS
    // A function made where the namespace names no builtins takes those of
    // the code making it, here the import's.
    PyObject* builtins = builtins_named_by(globals);
    if (!builtins) {
        if (PyErr_Occurred()) return -1;
        if (!(builtins = PyEval_GetBuiltins())) {
            PyErr_SetString(PyExc_RuntimeError, "no builtins");
            return -1;
        }
    }
    Py_INCREF(builtins);
    Py_XSETREF(captured_builtins, builtins);
#else
    (void)globals;
#endif
    return 0;
}

int name_builtins(PyObject* globals) {
    const int named = PyDict_Contains(globals, builtins_key);
    if (named != 0) return named < 0 ? -1 : 0;
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (!builtins) {
        PyErr_SetString(PyExc_RuntimeError, "no builtins");
        return -1;
    }
    return PyDict_SetItem(globals, builtins_key, builtins);
}

Ref get_global(PyObject* globals, PyObject* name) {
#ifdef Py_GIL_DISABLED
    // Strong references throughout: another thread may rebind the name.
    if (Ref value = dict_item(globals, name)) return value;
#else
    PyObject* value = PyDict_GetItemWithError(globals, name);
    if (value) return Ref::borrow(value);
#endif
    if (PyErr_Occurred()) return Ref();
    // Held for the lookup, which may run a mapping's code that rebinds it.
    Ref builtins = function_builtins(globals);
    if (builtins) {
        if (PyDict_CheckExact(builtins.get())) {
#ifdef Py_GIL_DISABLED
            if (Ref value = dict_item(builtins.get(), name)) return value;
#else
            value = PyDict_GetItemWithError(builtins.get(), name);
            if (value) return Ref::borrow(value);
#endif
            if (PyErr_Occurred()) return Ref();
        } else {
            // Any other mapping is subscripted, a KeyError meaning "absent".
            Ref found = Ref::steal(PyObject_GetItem(builtins.get(), name));
            if (found || !PyErr_ExceptionMatches(PyExc_KeyError)) return found;
            PyErr_Clear();
        }
    } else if (PyErr_Occurred()) {
        return Ref();
    } else if (PyUnicode_CompareWithASCIIString(name, "None") == 0) {
        return Ref::borrow(Py_None);
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return Ref();
}

}  // namespace rules

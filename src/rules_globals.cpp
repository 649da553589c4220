// Interning the name tables, the namespace watch of 3.14 on, and global
// reads that miss the remembered value.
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

}  // namespace

int intern_names(const NameTables& tables) {
    if (intern_list(tables.attr_text, tables.attrs, [](InternedName& n) -> PyObject*& { return n.str; }) < 0)
        return -1;
    return intern_list(tables.global_text, tables.globals,
                       [](GlobalName& g) -> PyObject*& { return g.name.str; });
}

#if PY_VERSION_HEX >= 0x030E0000
namespace {

// Hears of every change to a watched namespace, before it is made. It may
// neither fail nor run Python code.
int on_namespace_change(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
    ++state.own_watch.changes;
    if (event == PyDict_EVENT_DEALLOCATED)
        for (PyObject*& d : state.own_watch.watched)
            if (d == dict) d = nullptr;
    return 0;
}

// The watch shared by the rule modules of this interpreter: the first module
// to watch a namespace adds the watcher and leaves its watch in the
// interpreter's dict, where the others find it. Null with an error set when
// none can be had.
constexpr const char* kWatchKey = "calvora_rules.namespace_watch.1";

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

void watch_namespace(PyObject* dict) {
    if (state.namespace_watch == &state.unwatched) {
        NamespaceWatch* watch = shared_watch();
        if (!watch) {
            PyErr_Clear();
            return;
        }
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

Ref get_global(PyObject* globals, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(globals, name);
    if (value) return Ref::borrow(value);
    if (PyErr_Occurred()) return Ref();
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins) {
        value = PyDict_GetItemWithError(builtins, name);
        if (value) return Ref::borrow(value);
        if (PyErr_Occurred()) return Ref();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return Ref();
}

}  // namespace rules

// Owned references and calls: the Ref holder, vectorcalls with the spare
// front slot, the reads of shared containers that free-threaded builds make
// safe, attribute reads as the interpreter does them, and the few
// conversions and errors the rules share.
#pragma once

#include "rules_python.hpp"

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

// A tuple of interned keyword names, for calls that pass keywords.
PyObject* keyword_names(const char* a, const char* b = nullptr);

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

// ---------------------------------------------------------------------------
// Free-threaded builds (Py_GIL_DISABLED, 3.13 on) run threads in parallel, so
// a reference lent by a container is only good while the container cannot
// change: the rules read shared containers with the free-threaded calls that
// hand out strong references, or hold the container's critical section for
// as long as they use what it lends. Builds with the lock keep their calls.

#if !RULES_CRITICAL_SECTIONS
// Before 3.13 there is always the lock: a critical section is a plain block
// (as it is in builds with the lock from 3.13).
#define Py_BEGIN_CRITICAL_SECTION(op) {
#define Py_END_CRITICAL_SECTION() }
#endif

// dict[key] as a new reference; null with no error set when it is absent,
// with an error set when the lookup failed.
inline Ref dict_item(PyObject* dict, PyObject* key) {
#ifdef Py_GIL_DISABLED
    PyObject* value;
    return PyDict_GetItemRef(dict, key, &value) < 0 ? Ref() : Ref::steal(value);
#else
    return Ref::borrow(PyDict_GetItemWithError(dict, key));
#endif
}

// ---------------------------------------------------------------------------
// Attribute reads.

#if RULES_ATTRIBUTE_ERROR_DETAILS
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
#if RULES_ATTRIBUTE_ERROR_DETAILS
    if (!value) note_attribute_error(obj, name);
#endif
    return Ref::steal(value);
}

// obj.name for a module object: its namespace first, which is what attribute
// access finds there for any name the module type itself does not define.
inline Ref module_attr(PyObject* obj, PyObject* name) {
    if (PyModule_CheckExact(obj)) {
#ifdef Py_GIL_DISABLED
        Ref value = dict_item(PyModule_GetDict(obj), name);
        if (value || PyErr_Occurred()) return value;
#else
        PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(obj), name);
        if (value) return Ref::borrow(value);
        if (PyErr_Occurred()) return Ref();
#endif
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

// ---------------------------------------------------------------------------
// Conversions and errors.

// int(value) as the interpreter computes it; an exact int is returned as is.
inline Ref to_int(PyObject* value) {
    if (PyLong_CheckExact(value)) return Ref::borrow(value);
    return Ref::steal(PyNumber_Long(value));
}

enum class Truncation { exact, truncated, error };

// Whether int() truncated `value` to `as_int`: `truncated` for a float (or a
// float subclass) that its int() does not equal; `error` with the error set.
Truncation truncated_by_int(PyObject* value, PyObject* as_int);

// `raise exc` for an exception instance; TypeError for anything else.
void raise_instance(PyObject* exc);

// "<str of cls> is not supported." (cls formatted with an empty format spec).
Ref not_supported_message(PyObject* cls);

// Raise "Argument '<name>' has incorrect type (expected <expected>, got <type>)".
void raise_arg_type(const char* name, const char* expected, PyObject* got);

}  // namespace rules

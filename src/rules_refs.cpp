// Calls, attribute errors and the small conversions the rules share.
#include "rules_refs.hpp"

#include "rules_state.hpp"

namespace rules {

PyObject* keyword_names(const char* a, const char* b) {
    Ref first = Ref::steal(PyUnicode_InternFromString(a));
    if (!first) return nullptr;
    Ref second = b ? Ref::steal(PyUnicode_InternFromString(b)) : Ref();
    if (b && !second) return nullptr;
    return b ? PyTuple_Pack(2, first.get(), second.get()) : PyTuple_Pack(1, first.get());
}

#if RULES_ATTRIBUTE_ERROR_DETAILS
namespace {
// Sets the name and obj of an AttributeError not yet given either; -1 with
// the error of setting them (which then replaces the AttributeError, as it
// does in the interpreter), 0 otherwise.
int augment_attribute_error(PyObject* exc, PyObject* obj, PyObject* name) {
    if (!PyErr_GivenExceptionMatches(exc, PyExc_AttributeError)) return 0;
    auto* error = reinterpret_cast<PyAttributeErrorObject*>(exc);
    if (error->name || error->obj) return 0;
    // Interned at the first use; where that fails, the error goes as it is.
    PyObject** keys = state.attribute_error_keys;
    for (int i = 0; i < 2; ++i) {
#ifdef Py_GIL_DISABLED
        // Threads may meet here at once: the first key stored stays, and
        // the others' (the same interned str) are let go.
        if (_Py_atomic_load_ptr(&keys[i])) continue;
        PyObject* made = PyUnicode_InternFromString(i == 0 ? "name" : "obj");
        if (!made) {
            PyErr_Clear();
            return 0;
        }
        void* expected = nullptr;
        if (!_Py_atomic_compare_exchange_ptr(&keys[i], &expected, made)) Py_DECREF(made);
#else
        if (!keys[i] && !(keys[i] = PyUnicode_InternFromString(i == 0 ? "name" : "obj"))) {
            PyErr_Clear();
            return 0;
        }
#endif
    }
    return PyObject_SetAttr(exc, keys[0], name) < 0 || PyObject_SetAttr(exc, keys[1], obj) < 0 ? -1 : 0;
}
}  // namespace

void note_attribute_error(PyObject* obj, PyObject* name) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
#if RULES_RAISED_EXCEPTION
    PyObject* exc = PyErr_GetRaisedException();
    if (augment_attribute_error(exc, obj, name) < 0) {
        Py_DECREF(exc);
        return;
    }
    PyErr_SetRaisedException(exc);
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (augment_attribute_error(value, obj, name) < 0) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return;
    }
    PyErr_Restore(type, value, traceback);
#endif
}
#endif

Truncation truncated_by_int(PyObject* value, PyObject* as_int) {
    if (!PyFloat_Check(value)) return Truncation::exact;
    // Compared as an exact float: a subclass's own comparison is not asked.
    Ref exact = Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(value)));
    if (!exact) return Truncation::error;
    switch (PyObject_RichCompareBool(exact.get(), as_int, Py_NE)) {
    case 0: return Truncation::exact;
    case 1: return Truncation::truncated;
    default: return Truncation::error;
    }
}

void raise_instance(PyObject* exc) {
    if (PyExceptionInstance_Check(exc))
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    else
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
}

Ref not_supported_message(PyObject* cls) {
    Ref text = Ref::steal(PyObject_Format(cls, nullptr));
    if (!text) return text;
    return Ref::steal(PyUnicode_FromFormat("%S is not supported.", text.get()));
}

void raise_arg_type(const char* name, const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected, Py_TYPE(got)->tp_name);
}
}  // namespace rules

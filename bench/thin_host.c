/* The thinnest host the benchmark can give the rule handlers: result records
 * with the host's attribute names and constructor forms, and callables that
 * answer at once. Everything is C, so that what a handler costs on this host
 * is, as nearly as can be, the handler's own work.
 *
 *   Linear(coeff, constant), Poly(coeff, constant)   .coeff, .constant
 *   Node(expr)                                       .expr
 *   Sum(operands), Prod(operands)                    .operands
 *   Power(operand, exponent)                         .operand, .exponent
 *       each parameter positional or keyword, none optional
 *   Const(value)   calling it with any arguments returns value; so does
 *                  multiplying it by anything
 *   Pick(mapping)  calling it returns mapping[first argument] (a dict)
 *   store_fresh(keys, values)
 *                  a dict sized for len(keys), holding a new copy of every
 *                  key (a tuple) under its hash, with a new float equal to
 *                  its value: making and storing a product's entries, less
 *                  the computing of them (a floor of mul_coeff)
 *   measured(fn)   fn(), from a C function of its own that the benchmark's
 *                  instruction counts name (valgrind --toggle-collect): what
 *                  runs inside it is what is counted
 *
 * None of the objects takes part in garbage collection: the benchmark never
 * builds a cycle through them, and tracking would be host cost.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>
#include <string.h>

#if PY_VERSION_HEX >= 0x030C0000
/* From 3.12 on Python.h itself declares the member constants under Py_ names; before that they
   come from structmember.h. T_OBJECT_EX members raise AttributeError when the field is NULL, where
   the older T_OBJECT would give None. */
#define FIELD_OBJECT Py_T_OBJECT_EX
#define FIELD_READONLY Py_READONLY
#else
#include <structmember.h>
#define FIELD_OBJECT T_OBJECT_EX
#define FIELD_READONLY READONLY
#endif

/* ------------------------------------------------------------------------ */
/* Records of one or two fields. */

typedef struct {
    PyObject_HEAD
    PyObject *field[2];
} Record;

/* A static type object extended with what the shared record functions need to know about it.
   `members` has room for two fields and the entry with a NULL name that ends the table. */
typedef struct {
    PyTypeObject type; /* first, so that a type pointer is a spec pointer */
    int nfields;
    const char *names[2];
    PyObject *interned[2];
    PyMemberDef members[3];
} RecordSpec;

/* The second field of a one-field record is NULL, hence the XDECREFs. */
static void record_dealloc(PyObject *self) {
    Record *r = (Record *)self;
    Py_XDECREF(r->field[0]);
    Py_XDECREF(r->field[1]);
    Py_TYPE(self)->tp_free(self);
}

/* tp_name includes the module, so a record prints as thin_host.Linear(1.0, 2.0). */
static PyObject *record_repr(PyObject *self) {
    const RecordSpec *spec = (const RecordSpec *)Py_TYPE(self);
    Record *r = (Record *)self;
    if (spec->nfields == 1)
        return PyUnicode_FromFormat("%s(%R)", spec->type.tp_name, r->field[0]);
    return PyUnicode_FromFormat("%s(%R, %R)", spec->type.tp_name, r->field[0], r->field[1]);
}

/* Binds positional arguments first, then keywords, into `bound`, and allocates only once every
   field has a value. `bound` holds borrowed pointers until the record exists, so the error exits
   have nothing to release. For Power(x, exponent=2), nargs is 1 and bound[0] is x; the keyword
   matches slot 1 and its value is args[1 + 0]. */
static PyObject *record_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames) {
    const RecordSpec *spec = (const RecordSpec *)type;
    /* The count may carry a flag bit of the vectorcall protocol, which this macro strips. */
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject *bound[2] = {NULL, NULL};
    Py_ssize_t i, k;
    Record *r;

    if (nargs > spec->nfields) {
        PyErr_Format(PyExc_TypeError, "%s() takes %d arguments (%zd given)", spec->type.tp_name,
                     spec->nfields, nargs);
        return NULL;
    }
    for (i = 0; i < nargs; ++i) bound[i] = args[i];
    for (k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1, j;
        /* Keyword names written in source code are interned, so comparing pointers normally finds
           the slot. The second loop compares text, for names built at run time, and does nothing
           once a slot is found. */
        for (j = 0; j < spec->nfields && slot < 0; ++j)
            if (key == spec->interned[j]) slot = j;
        for (j = 0; j < spec->nfields && slot < 0; ++j)
            if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, spec->names[j]) == 0)
                slot = j;
        /* A filled slot means that the field was already given, by position or by keyword:
           Linear(1.0, coeff=2.0) stops here, since bound[0] is set. */
        if (slot < 0 || bound[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected or repeated keyword %R",
                         spec->type.tp_name, key);
            return NULL;
        }
        bound[slot] = args[nargs + k];
    }
    for (i = 0; i < spec->nfields; ++i) {
        if (!bound[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing argument '%s'", spec->type.tp_name,
                         spec->names[i]);
            return NULL;
        }
    }
    r = PyObject_New(Record, (PyTypeObject *)type);
    if (!r) return NULL;
    /* Runs over both fields whatever nfields is: PyObject_New does not clear the fields, and
       record_dealloc reads both, so the unused one must be set to NULL. */
    for (i = 0; i < 2; ++i) {
        Py_XINCREF(bound[i]);
        r->field[i] = bound[i];
    }
    return (PyObject *)r;
}

/* The same binding for calls that come with a tuple and a dict. */
static PyObject *record_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *stack[4];
    PyObject *kwnames = NULL, *result;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t n = nargs, pos = 0, i;
    PyObject *key, *value;

    /* Bounds the writes to `stack`. The exact limit is left to record_vectorcall: three arguments
       to Linear fit here and are refused there. */
    if (nargs + (kwargs ? PyDict_GET_SIZE(kwargs) : 0) > 4) {
        PyErr_Format(PyExc_TypeError, "%s(): too many arguments", type->tp_name);
        return NULL;
    }
    for (i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, i);
    /* Without keywords kwnames stays NULL, which record_vectorcall reads as none. */
    if (kwargs && PyDict_GET_SIZE(kwargs)) {
        kwnames = PyTuple_New(PyDict_GET_SIZE(kwargs));
        if (!kwnames) return NULL;
        i = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            /* The dict lends the key, while PyTuple_SET_ITEM takes over a reference, so one is
               made for it. The value stays borrowed, because kwargs holds it during the call. As n
               starts at nargs, the value of the k-th name lands at stack[nargs + k], where
               record_vectorcall looks for it. */
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames, i++, key);
            stack[n++] = value;
        }
    }
    result = record_vectorcall((PyObject *)type, stack, (size_t)nargs, kwnames);
    Py_XDECREF(kwnames);
    return result;
}

/* Sets only the name and size of the type; thin_host_exec fills in the rest before the type is
   readied. The second member's offset is that of field[1]. With F1 NULL, that member entry ends
   the table. */
#define RECORD_SPEC(NAME, N, F0, F1)                                                          \
    {                                                                                        \
        {PyVarObject_HEAD_INIT(NULL, 0) "thin_host." NAME, sizeof(Record), 0},               \
        N, {F0, F1}, {NULL, NULL},                                                           \
        {{F0, FIELD_OBJECT, offsetof(Record, field), 0, NULL},                               \
         {F1, FIELD_OBJECT, offsetof(Record, field) + sizeof(PyObject *), 0, NULL},          \
         {NULL, 0, 0, 0, NULL}},                                                             \
    }

static RecordSpec records[] = {
    RECORD_SPEC("Linear", 2, "coeff", "constant"),
    RECORD_SPEC("Poly", 2, "coeff", "constant"),
    RECORD_SPEC("Node", 1, "expr", NULL),
    RECORD_SPEC("Sum", 1, "operands", NULL),
    RECORD_SPEC("Prod", 1, "operands", NULL),
    RECORD_SPEC("Power", 2, "operand", "exponent"),
};

/* ------------------------------------------------------------------------ */
/* Callables: Const and Pick. */

typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    /* Owned reference: the answer for Const, the dict for Pick. */
    PyObject *value;
} Callable;

static void callable_dealloc(PyObject *self) {
    Py_XDECREF(((Callable *)self)->value);
    Py_TYPE(self)->tp_free(self);
}

static PyObject *const_call(PyObject *self, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    PyObject *value = ((Callable *)self)->value;
    (void)args, (void)nargsf, (void)kwnames;
    Py_INCREF(value);
    return value;
}

/* Only positional arguments count, so a call with keywords alone raises TypeError. */
static PyObject *pick_call(PyObject *self, PyObject *const *args, size_t nargsf,
                           PyObject *kwnames) {
    PyObject *value;
    (void)kwnames;
    if (PyVectorcall_NARGS(nargsf) < 1) {
        PyErr_SetString(PyExc_TypeError, "Pick() needs a first argument");
        return NULL;
    }
    /* Returns a borrowed reference. NULL without an error set means that the key is absent, which
       becomes a KeyError; an error from hashing or comparing the key is passed on as it is. */
    value = PyDict_GetItemWithError(((Callable *)self)->value, args[0]);
    if (!value) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, args[0]);
        return NULL;
    }
    Py_INCREF(value);
    return value;
}

/* Declared ahead because const_type needs the number table, and the function's body needs the
   address of const_type. */
static PyObject *const_multiply(PyObject *a, PyObject *b);

static PyNumberMethods const_as_number = {.nb_multiply = const_multiply};

/* A call reads the function pointer at tp_vectorcall_offset in the instance itself, so
   callable_new must set it. PyVectorcall_Call routes calls that come with a tuple and a dict to
   the same pointer. */
static PyTypeObject const_type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "thin_host.Const",
    .tp_basicsize = sizeof(Callable),
    .tp_dealloc = callable_dealloc,
    .tp_vectorcall_offset = offsetof(Callable, vectorcall),
    .tp_as_number = &const_as_number,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_doc = "Const(value): returns value whatever it is called with or multiplied by.",
};

static PyTypeObject pick_type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "thin_host.Pick",
    .tp_basicsize = sizeof(Callable),
    .tp_dealloc = callable_dealloc,
    .tp_vectorcall_offset = offsetof(Callable, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_doc = "Pick(mapping): returns mapping[first argument].",
};

/* The interpreter calls this slot with the operands in their written order, so the Const may be on
   either side: in 2.0 * c, `a` is the float and the value comes from `b`. If both are Const, the
   left one answers. */
static PyObject *const_multiply(PyObject *a, PyObject *b) {
    PyObject *value = ((Callable *)(Py_TYPE(a) == &const_type ? a : b))->value;
    Py_INCREF(value);
    return value;
}

/* Serves both types and tells them apart by address. Keywords are checked first; when
   PyArg_UnpackTuple fails instead, it has already set the error, so NULL is returned as is. */
static PyObject *callable_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *value;
    Callable *c;
    if ((kwargs && PyDict_GET_SIZE(kwargs)) || !PyArg_UnpackTuple(args, type->tp_name, 1, 1, &value))
        return kwargs && PyDict_GET_SIZE(kwargs)
                   ? (PyErr_Format(PyExc_TypeError, "%s() takes no keywords", type->tp_name), NULL)
                   : NULL;
    /* pick_call hands the mapping straight to the dict API, so anything but a dict is refused
       here. */
    if (type == &pick_type && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "Pick() needs a dict");
        return NULL;
    }
    c = PyObject_New(Callable, type);
    if (!c) return NULL;
    c->vectorcall = type == &pick_type ? pick_call : const_call;
    Py_INCREF(value);
    c->value = value;
    return (PyObject *)c;
}

/* ------------------------------------------------------------------------ */
/* The counted call. Never inlined, so that valgrind sees its entry and exit. */

__attribute__((noinline)) static PyObject *thin_host_measured(PyObject *module, PyObject *fn) {
    (void)module;
    /* The result, or NULL with the exception of fn set, passes through unchanged. */
    return PyObject_CallNoArgs(fn);
}

static PyObject *thin_host_store_fresh(PyObject *module, PyObject *args) {
    PyObject *keys, *values, *out;
    Py_ssize_t i, n;
    (void)module;
    if (!PyArg_ParseTuple(args, "O!O!", &PyList_Type, &keys, &PyList_Type, &values)) return NULL;
    /* The shorter list decides; surplus items of the longer one are ignored. */
    n = PyList_GET_SIZE(keys) < PyList_GET_SIZE(values) ? PyList_GET_SIZE(keys) : PyList_GET_SIZE(values);
    /* Presized as in mul_coeff_core, so that the stores below need not grow the table step by
       step. */
    out = _PyDict_NewPresized(n);
    if (!out) return NULL;
    for (i = 0; i < n; ++i) {
        PyObject *key = PyList_GET_ITEM(keys, i), *copy, *value;
        Py_ssize_t j, size;
        /* -1.0 is both a valid value and the error return, so the check below also asks whether an
           error is set. An error from this conversion takes precedence over the one about tuple
           keys. */
        double v = PyFloat_AsDouble(PyList_GET_ITEM(values, i));
        if (!PyTuple_Check(key) || (v == -1.0 && PyErr_Occurred())) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "store_fresh() needs tuple keys");
            Py_DECREF(out);
            return NULL;
        }
        size = PyTuple_GET_SIZE(key);
        copy = PyTuple_New(size);
        value = copy ? PyFloat_FromDouble(v) : NULL;
        /* value is NULL if either allocation failed, so one test covers both, and copy may be NULL
           too. */
        if (!value) {
            Py_XDECREF(copy);
            Py_DECREF(out);
            return NULL;
        }
        for (j = 0; j < size; ++j) {
            Py_INCREF(PyTuple_GET_ITEM(key, j));
            PyTuple_SET_ITEM(copy, j, PyTuple_GET_ITEM(key, j));
        }
        /* PyTuple_New hands out tuples the collector tracks. Keys made of ints can be part of no
           cycle, and join_int_tuples untracks its product keys in the same way. */
        PyObject_GC_UnTrack(copy);
        /* The dict takes references of its own, so the local ones are dropped on either outcome.
           For equal keys the last value wins: keys [(0, 1), (0, 1)] with values [1.0, 2.0] give
           one entry, 2.0. */
        if (PyDict_SetItem(out, copy, value) < 0) {
            Py_DECREF(copy);
            Py_DECREF(value);
            Py_DECREF(out);
            return NULL;
        }
        Py_DECREF(copy);
        Py_DECREF(value);
    }
    return out;
}

static PyMethodDef thin_host_methods[] = {
    {"store_fresh", thin_host_store_fresh, METH_VARARGS, "store_fresh(keys, values): a dict of new copies."},
    {"measured", thin_host_measured, METH_O, "measured(fn): fn(), counted under valgrind."},
    {NULL, NULL, 0, NULL},
};

/* ------------------------------------------------------------------------ */

static int add_type(PyObject *module, PyTypeObject *type) {
    /* The attribute name is what follows the last dot, so every tp_name passed here must contain
       one. */
    const char *dot = strrchr(type->tp_name, '.');
    if (PyType_Ready(type) < 0) return -1;
    /* PyModule_AddObject takes over this reference only when it succeeds; on failure it has to be
       released here. */
    Py_INCREF(type);
    if (PyModule_AddObject(module, dot + 1, (PyObject *)type) < 0) {
        Py_DECREF(type);
        return -1;
    }
    return 0;
}

/* Completes the record types first, then readies and adds all types. PyType_Ready derives the
   attributes and inherited slots from what is set by then, so the slots must be filled before
   add_type. */
static int thin_host_exec(PyObject *module) {
    size_t i;
    for (i = 0; i < sizeof(records) / sizeof(records[0]); ++i) {
        RecordSpec *spec = &records[i];
        int j;
        /* The types are static and outlive a module object. If the module is executed again, they
           are already ready, and resetting the flags would wipe those PyType_Ready added. */
        if (spec->type.tp_flags & Py_TPFLAGS_READY) continue;
        /* Without Py_TPFLAGS_BASETYPE no subclass can be made. The cast from type to RecordSpec
           depends on that, as a subclass would have no spec behind its type object. */
        spec->type.tp_flags = Py_TPFLAGS_DEFAULT;
        spec->type.tp_dealloc = record_dealloc;
        spec->type.tp_repr = record_repr;
        spec->type.tp_new = record_new;
        spec->type.tp_free = PyObject_Free;
        /* Calling the type goes straight to this function, with no argument tuple built. */
        spec->type.tp_vectorcall = record_vectorcall;
        if (spec->nfields == 1) spec->members[1].name = NULL;
        spec->type.tp_members = spec->members;
        /* These references are kept for as long as the types live. Names interned by an earlier
           run that failed part way are reused. */
        for (j = 0; j < spec->nfields; ++j)
            if (!spec->interned[j] && !(spec->interned[j] = PyUnicode_InternFromString(spec->names[j])))
                return -1;
    }
    for (i = 0; i < sizeof(records) / sizeof(records[0]); ++i)
        if (add_type(module, &records[i].type) < 0) return -1;
    /* Must precede add_type: a static type directly under object does not inherit tp_new, and
       could not be instantiated without one. */
    const_type.tp_new = callable_new;
    pick_type.tp_new = callable_new;
    if (add_type(module, &const_type) < 0 || add_type(module, &pick_type) < 0) return -1;
    return 0;
}

static PyModuleDef_Slot thin_host_slots[] = {{Py_mod_exec, (void *)thin_host_exec}, {0, NULL}};

static PyModuleDef thin_host_module = {
    PyModuleDef_HEAD_INIT, "thin_host", "The benchmark's thin host.", 0, thin_host_methods, thin_host_slots,
};

/* Returns only the definition; the import machinery then creates the module and runs
   thin_host_exec on it through the exec slot. */
PyMODINIT_FUNC PyInit_thin_host(void) { return PyModuleDef_Init(&thin_host_module); }

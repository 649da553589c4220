// Arithmetic of the polynomial form: coefficient maps keyed by tuples of
// variable indices, the combinators that join substituted expressions, and the
// higher substitution of binary operators.
//
// Each function follows twin/arith_rules.py step for step (see support.hpp):
// the same reads of `.expr`, `.coeff` and `.constant`, the same isinstance
// checks in the same order, and every module global (the host's classes,
// `higher_substitute`, and this module's own `add_coeff`, `mul_expr`, ...)
// read at its use, so a caller's rebinding is obeyed. The coefficient loops
// work on exact dicts with their stored hashes (arith_dict.hpp) and on doubles
// for exact floats, which gives the bits the twin's float arithmetic gives.
#include "arith_dict.hpp"
#include "poly_leaf.hpp"

#include <cmath>

using rules::call;
using rules::call_kw;
using rules::DictEntry;
using rules::getattr;
using rules::get_global;
using rules::Ref;

namespace {

// Names: attributes read on host objects, and module globals read at each use.
#define ARITH_ATTRS(X) \
    X(expression) X(Add) X(Mul) X(Power) X(Div) X(left) X(right) X(expr) X(coeff) X(constant) X(operands)
#define ARITH_GLOBALS(X)                                                                     \
    X(cv) X(higher_substitute) X(linear_substitute) X(add_expr) X(mul_expr) X(power_expr)   \
    X(binary_substitute) X(SubsExprNode) X(SubsExprAdd) X(SubsExprMul) X(SubsExprPower)     \
    X(PolySubstitutedExpr) X(add_coeff) X(mul_coeff)

RULES_ATTR_NAMES(ARITH_ATTRS)
RULES_GLOBAL_NAMES(ARITH_GLOBALS)

using rules::constants;  // numbers, keyword names and the builtin TypeError, made at load

// ---------------------------------------------------------------------------
// Number helpers. Exact floats are computed on doubles, which gives the same
// bits as the interpreter's float arithmetic; anything else goes the general
// way.

// float(value) as a double, the conversion of the constants on entry.
int as_double(PyObject* value, double* out) {
    if (PyFloat_CheckExact(value)) {
        *out = PyFloat_AS_DOUBLE(value);
        return 0;
    }
    *out = PyFloat_AsDouble(value);
    return (*out == -1.0 && PyErr_Occurred()) ? -1 : 0;
}

Ref add(PyObject* a, PyObject* b) {
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b))
        return Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(a) + PyFloat_AS_DOUBLE(b)));
    return Ref::steal(PyNumber_Add(a, b));
}

Ref multiply(PyObject* a, PyObject* b) {
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b))
        return Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(a) * PyFloat_AS_DOUBLE(b)));
    return Ref::steal(PyNumber_Multiply(a, b));
}

// (stored, or 0.0 when absent) + a * b
Ref multiply_add(PyObject* stored, PyObject* a, PyObject* b) {
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b) && (!stored || PyFloat_CheckExact(stored))) {
        const double base = stored ? PyFloat_AS_DOUBLE(stored) : 0.0;
        return Ref::steal(PyFloat_FromDouble(base + PyFloat_AS_DOUBLE(a) * PyFloat_AS_DOUBLE(b)));
    }
    Ref held = Ref::borrow(stored ? stored : constants.float_zero);  // multiplying may run code
    Ref term = multiply(a, b);
    if (!term) return term;
    return add(held.get(), term.get());
}

// 0 + value, the first coefficient stored under a key new to the left map.
Ref int_zero_plus(PyObject* value) {
    if (PyFloat_CheckExact(value)) {
        const double v = PyFloat_AS_DOUBLE(value);
        if (v == 0.0 && std::signbit(v)) return Ref::steal(PyFloat_FromDouble(0.0));
        return Ref::borrow(value);
    }
    if (PyLong_CheckExact(value)) return Ref::borrow(value);
    return Ref::steal(PyNumber_Add(constants.int_zero, value));
}

// (*left_k, *right_k): the key of a product monomial, never sorted.
Ref concat_keys(PyObject* left_k, PyObject* right_k) {
    Ref a = PyTuple_CheckExact(left_k) ? Ref::borrow(left_k) : Ref::steal(PySequence_Tuple(left_k));
    if (!a) return a;
    Ref b = PyTuple_CheckExact(right_k) ? Ref::borrow(right_k)
                                         : Ref::steal(PySequence_Tuple(right_k));
    if (!b) return b;
    const Py_ssize_t na = PyTuple_GET_SIZE(a.get());
    Ref key = Ref::steal(PyTuple_New(na + PyTuple_GET_SIZE(b.get())));
    if (!key) return key;
    // A tuple of untracked items (variable indices are ints) can never be part
    // of a cycle; the collector would untrack it itself, after visiting it.
    bool atomic = true;
    auto copy = [&](PyObject* from, Py_ssize_t at) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(from); ++i) {
            PyObject* item = PyTuple_GET_ITEM(from, i);
            atomic = atomic && (PyLong_CheckExact(item) || !PyObject_GC_IsTracked(item));
            Py_INCREF(item);
            PyTuple_SET_ITEM(key.get(), at + i, item);
        }
    };
    copy(a.get(), 0);
    copy(b.get(), na);
    if (atomic) PyObject_GC_UnTrack(key.get());
    return key;
}

// The interpreter's tuple hash, item by item: an accumulator that each
// item's hash is folded into, finished with the length. The fold is the same
// from 3.8 to 3.15 (tests compare it with hash() of the keys made); on any
// other version the product keys are hashed by the interpreter itself.
#if RULES_KNOWN_TUPLE_HASH
#define ARITH_TUPLE_HASH_FOLD 1
#endif

struct TupleHashFold {
#if SIZEOF_PY_UHASH_T > 4
    static constexpr Py_uhash_t kPrime1 = 11400714785074694791ULL;
    static constexpr Py_uhash_t kPrime2 = 14029467366897019727ULL;
    static constexpr Py_uhash_t kPrime5 = 2870177450012600261ULL;
    static Py_uhash_t rotate(Py_uhash_t x) { return (x << 31) | (x >> 33); }
#else
    static constexpr Py_uhash_t kPrime1 = 2654435761UL;
    static constexpr Py_uhash_t kPrime2 = 2246822519UL;
    static constexpr Py_uhash_t kPrime5 = 374761393UL;
    static Py_uhash_t rotate(Py_uhash_t x) { return (x << 13) | (x >> 19); }
#endif
    Py_uhash_t acc = kPrime5;

    void add(Py_hash_t item_hash) {
        acc += static_cast<Py_uhash_t>(item_hash) * kPrime2;
        acc = rotate(acc);
        acc *= kPrime1;
    }
    Py_hash_t finish(Py_ssize_t length) const {
        const Py_uhash_t h = acc + (static_cast<Py_uhash_t>(length) ^ (kPrime5 ^ 3527539UL));
        return h == static_cast<Py_uhash_t>(-1) ? 1546275796 : static_cast<Py_hash_t>(h);
    }
};

// Folds the items of `key` into `fold` when it is an exact tuple of exact
// ints, whose hashes run no code and cannot fail; false otherwise (the fold
// is then of no use).
bool fold_int_tuple(PyObject* key, TupleHashFold& fold) {
#ifdef ARITH_TUPLE_HASH_FOLD
    if (!PyTuple_CheckExact(key)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i) {
        PyObject* item = PyTuple_GET_ITEM(key, i);
        if (!PyLong_CheckExact(item)) return false;
        fold.add(PyLong_Type.tp_hash(item));
    }
    return true;
#else
    (void)key, (void)fold;
    return false;
#endif
}

// Fills in the hash of an entry whose dict gave none (from 3.13 on): up to
// 3.13, where tuples keep no hash, folded for a tuple of ints; otherwise the
// interpreter's (from 3.14 mostly the one the key keeps). 0, or -1 with the
// error of the key's hash.
int fill_hash(DictEntry& entry) {
#if RULES_DICT_WALK_WITHOUT_HASH
    if (entry.hash != -1) return 0;
#if !RULES_TUPLE_KEEPS_HASH
    TupleHashFold fold;
    if (fold_int_tuple(entry.key.get(), fold)) {
        entry.hash = fold.finish(PyTuple_GET_SIZE(entry.key.get()));
        return 0;
    }
#endif
    entry.hash = PyObject_Hash(entry.key.get());
    return entry.hash == -1 ? -1 : 0;
#else
    (void)entry;  // up to 3.12 the dict hands out the hashes it stores
    return 0;
#endif
}

// (*left_k, *right_k) for two exact tuples of exact ints, untracked by the
// collector (ints can be part of no cycle), whose hash `hash` is. From 3.14
// on tuples keep their hash, and the key is given the one that the
// interpreter would compute and keep there.
Ref join_int_tuples(PyObject* left_k, PyObject* right_k, Py_hash_t hash) {
    Ref key = Ref::steal(PyTuple_New(PyTuple_GET_SIZE(left_k) + PyTuple_GET_SIZE(right_k)));
    if (!key) return key;
    PyObject** to = &PyTuple_GET_ITEM(key.get(), 0);
    const Py_ssize_t na = PyTuple_GET_SIZE(left_k);
    for (Py_ssize_t i = 0; i < na; ++i) {
        to[i] = PyTuple_GET_ITEM(left_k, i);
        Py_INCREF(to[i]);
    }
    to += na;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(right_k); ++i) {
        to[i] = PyTuple_GET_ITEM(right_k, i);
        Py_INCREF(to[i]);
    }
    PyObject_GC_UnTrack(key.get());
#if RULES_TUPLE_KEEPS_HASH
    reinterpret_cast<PyTupleObject*>(key.get())->ob_hash = hash;
#else
    (void)hash;
#endif
    return key;
}

// out[key] = out.get(key, 0.0) + term for a float term. `hash` is the key's
// hash, or -1 when unknown. Most product keys are new and get 0.0 + term:
// with a known hash, by a lookup and a store that hash nothing; otherwise by
// one probe that hashes the key (from 3.14 the key's kept hash).
int store_float_term(PyObject* out, PyObject* key, Py_hash_t hash, double term) {
    PyObject* stored;
#if RULES_TUPLE_KEEPS_HASH
    hash = -1;
#endif
    if (hash == -1) {
        Ref fresh = Ref::steal(PyFloat_FromDouble(0.0 + term));
        if (!fresh) return -1;
        stored = PyDict_SetDefault(out, key, fresh.get());
        if (!stored) return -1;
        if (stored == fresh.get()) return 0;
    } else {
        stored = rules::dict_get(out, key, hash);
        if (!stored) {
            if (PyErr_Occurred()) return -1;
            Ref fresh = Ref::steal(PyFloat_FromDouble(0.0 + term));
            return fresh ? rules::dict_set(out, key, fresh.get(), hash) : -1;
        }
    }
    Ref value;
    if (PyFloat_CheckExact(stored)) {
        value = Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(stored) + term));
    } else {
        Ref held = Ref::borrow(stored);
        Ref product = Ref::steal(PyFloat_FromDouble(term));
        if (!product) return -1;
        value = add(held.get(), product.get());
    }
    if (!value) return -1;
    return hash == -1 ? PyDict_SetItem(out, key, value.get()) : rules::dict_set(out, key, value.get(), hash);
}

// The error of unpacking a sequence of `size` items into two names.
int raise_unpack_count(Py_ssize_t size) {
    if (size > 2)
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    else
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", size,
                     size == 1 ? "" : "s");
    return -1;
}

// a, b = value
int unpack_pair(PyObject* value, Ref& first, Ref& second) {
#ifdef Py_GIL_DISABLED
    // A list another thread may change is read whole under its lock.
    if (PyList_CheckExact(value)) {
        Py_ssize_t size;
        Py_BEGIN_CRITICAL_SECTION(value);
        size = PyList_GET_SIZE(value);
        if (size == 2) {
            first = Ref::borrow(PyList_GET_ITEM(value, 0));
            second = Ref::borrow(PyList_GET_ITEM(value, 1));
        }
        Py_END_CRITICAL_SECTION();
        if (size == 2) return 0;
        return raise_unpack_count(size);
    }
#endif
    if (PyTuple_CheckExact(value) || PyList_CheckExact(value)) {
        const Py_ssize_t size = Py_SIZE(value);
        if (size == 2) {
            PyObject* const* items = PyTuple_CheckExact(value)
                                         ? &PyTuple_GET_ITEM(value, 0)
                                         : &PyList_GET_ITEM(value, 0);
            first = Ref::borrow(items[0]);
            second = Ref::borrow(items[1]);
            return 0;
        }
        return raise_unpack_count(size);
    }
    Ref it = Ref::steal(PyObject_GetIter(value));
    if (!it) return -1;
    Ref* slots[2] = {&first, &second};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        *slots[i] = Ref::steal(PyIter_Next(it.get()));
        if (!*slots[i]) {
            if (PyErr_Occurred()) return -1;
            PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", i,
                         i == 1 ? "" : "s");
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// isinstance(obj, <module global>)
int is_instance(PyObject* globals, PyObject* obj, rules::GlobalName& class_name) {
    Ref cls = get_global(globals, class_name);
    if (!cls) return -1;
    return PyObject_IsInstance(obj, cls.get());
}

// The classes of the polynomial leaf, as this module's globals.
rules::LeafClasses leaf_classes() { return {GLOBAL(SubsExprNode), GLOBAL(PolySubstitutedExpr)}; }

// leaf.expr.<attr>, with expr read afresh.
Ref poly_attr(PyObject* leaf, PyObject* attr) {
    Ref poly = getattr(leaf, ATTR(expr));
    if (!poly) return poly;
    return getattr(poly.get(), attr);
}

// What add_coeff and mul_coeff compute, before it is packed as a pair.
struct Folded {
    Ref map;
    double constant = 0.0;
};
using CoeffCore = int (*)(PyObject* const* args, Folded& out);
int add_coeff_core(PyObject* const* args, Folded& out);
int mul_coeff_core(PyObject* const* args, Folded& out);
PyObject* add_coeff(PyObject*, PyObject* const* args);
PyObject* mul_coeff(PyObject*, PyObject* const* args);

// <combine>(left.expr.coeff, left.expr.constant, right.expr.coeff,
// right.expr.constant), unpacked and wrapped as a new polynomial leaf. While
// the global is still this module's own function, its body runs directly and
// the pair is never built.
Ref fold_leaves(PyObject* globals, rules::GlobalName& combine_name, rules::FunctionBody own,
                CoeffCore core, PyObject* left, PyObject* right) {
    Ref combine = get_global(globals, combine_name);
    if (!combine) return combine;
    Ref lc = poly_attr(left, ATTR(coeff));
    Ref lk = lc ? poly_attr(left, ATTR(constant)) : Ref();
    Ref rc = lk ? poly_attr(right, ATTR(coeff)) : Ref();
    Ref rk = rc ? poly_attr(right, ATTR(constant)) : Ref();
    if (!rk) return rk;
    if (rules::function_body(combine.get()) == own) {
        PyObject* const args[4] = {lc.get(), lk.get(), rc.get(), rk.get()};
        Folded folded;
        if (core(args, folded) < 0) return Ref();
        Ref constant = Ref::steal(PyFloat_FromDouble(folded.constant));
        if (!constant) return constant;
        return rules::make_leaf(globals, leaf_classes(), folded.map.get(), constant.get());
    }
    Ref result = call(combine.get(), lc.get(), lk.get(), rc.get(), rk.get());
    if (!result) return result;
    Ref coeff, constant;
    if (unpack_pair(result.get(), coeff, constant) < 0) return Ref();
    return rules::make_leaf(globals, leaf_classes(), coeff.get(), constant.get());
}

// len(leaf.expr.coeff) == 0 and leaf.expr.constant == 0.0
int is_zero_leaf(PyObject* leaf) {
    Ref coeff = poly_attr(leaf, ATTR(coeff));
    if (!coeff) return -1;
    const Py_ssize_t size = PyObject_Size(coeff.get());
    if (size < 0) return -1;
    if (size != 0) return 0;
    Ref constant = poly_attr(leaf, ATTR(constant));
    if (!constant) return -1;
    if (PyFloat_CheckExact(constant.get())) return PyFloat_AS_DOUBLE(constant.get()) == 0.0;
    Ref eq = Ref::steal(PyObject_RichCompare(constant.get(), constants.float_zero, Py_EQ));
    if (!eq) return -1;
    return PyObject_IsTrue(eq.get());
}

// Checks that a linear form used for its constant has no variable term with a
// non-zero coefficient: only the constant would be used, silently.
int require_constant(PyObject* linear, const char* what) {
    Ref coeff = getattr(linear, ATTR(coeff));
    if (!coeff) return -1;
    Ref values = PyDict_CheckExact(coeff.get()) ? Ref::steal(PyDict_Values(coeff.get()))
                                                : Ref::steal(PyMapping_Values(coeff.get()));
    if (!values) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
        const int nonzero = PyObject_IsTrue(PyList_GET_ITEM(values.get(), i));
        if (nonzero < 0) return -1;
        if (nonzero) {
            PyErr_Format(PyExc_ValueError,
                         "%s must be a constant, but its linear form has variable terms %R",
                         what, coeff.get());
            return -1;
        }
        // between two items, the list's size re-read
        if (rules::LoopPacer::at(i + 1) < 0) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The functions of the module, in the order the module body creates them.

// Validates the four arguments of add_coeff and mul_coeff, in the order
// left constant, right constant, left map, right map.
int coeff_args(PyObject* const* args, double* left_constant, double* right_constant) {
    if (as_double(args[1], left_constant) < 0 || as_double(args[3], right_constant) < 0) return -1;
    if (!PyDict_CheckExact(args[0])) {
        rules::raise_arg_type("left_coeff", "dict", args[0]);
        return -1;
    }
    if (!PyDict_CheckExact(args[2])) {
        rules::raise_arg_type("right_coeff", "dict", args[2]);
        return -1;
    }
    return 0;
}

// (map, constant) as the pair the coefficient functions return.
PyObject* coeff_result(PyObject* map, double constant) {
    Ref value = Ref::steal(PyFloat_FromDouble(constant));
    if (!value) return nullptr;
    return PyTuple_Pack(2, map, value.get());
}

// left_coeff += right_coeff, in place; returns (left_coeff, left + right constant).
int add_coeff_core(PyObject* const* args, Folded& out) {
    double left_constant, right_constant;
    if (coeff_args(args, &left_constant, &right_constant) < 0) return -1;
    PyObject* left = args[0];
    PyObject* right = args[2];

    const Py_ssize_t size = PyDict_GET_SIZE(right);
    Py_ssize_t pos = 0, visited = 0;
    DictEntry entry;
    rules::Step step;
    while ((step = rules::next_entry(right, &pos, entry, false)) == rules::Step::entry) {
        if (++visited > size) return rules::raise_dict_keys_changed();
        if (rules::LoopPacer::at(visited) < 0) return -1;
        if (fill_hash(entry) < 0) return -1;
#ifdef Py_GIL_DISABLED
        // The left map is the caller's: another thread may change it.
        Ref held = rules::dict_get_ref(left, entry.key.get(), entry.hash);
        PyObject* stored = held.get();
#else
        PyObject* stored = rules::dict_get(left, entry.key.get(), entry.hash);
#endif
        Ref sum;
        if (stored) {
#ifndef Py_GIL_DISABLED
            Ref held = Ref::borrow(stored);
#endif
            sum = add(held.get(), entry.value.get());
        } else if (PyErr_Occurred()) {
            return -1;
        } else {
            sum = int_zero_plus(entry.value.get());
        }
        if (!sum || rules::dict_set(left, entry.key.get(), sum.get(), entry.hash) < 0) return -1;
        if (PyDict_GET_SIZE(right) != size) return rules::raise_dict_changed();
    }
    if (step == rules::Step::error) return -1;
    out.map = Ref::borrow(left);
    out.constant = left_constant + right_constant;
    return 0;
}

PyObject* add_coeff(PyObject*, PyObject* const* args) {
    Folded folded;
    if (add_coeff_core(args, folded) < 0) return nullptr;
    return coeff_result(folded.map.get(), folded.constant);
}

// Sum of two substituted expressions; sums stay flat.
PyObject* add_expr(PyObject* globals, PyObject* const* args) {
    PyObject* left = args[0];
    PyObject* right = args[1];

    int both = is_instance(globals, left, GLOBAL(SubsExprNode));
    if (both > 0) both = is_instance(globals, right, GLOBAL(SubsExprNode));
    if (both < 0) return nullptr;
    if (both) return fold_leaves(globals, GLOBAL(add_coeff), add_coeff, add_coeff_core, left, right).release();

    const int left_sum = is_instance(globals, left, GLOBAL(SubsExprAdd));
    if (left_sum < 0) return nullptr;
    int right_sum = 0;
    if (left_sum) {
        right_sum = is_instance(globals, right, GLOBAL(SubsExprAdd));
        if (right_sum < 0) return nullptr;
    }
    Ref cls;
    Ref operands;
    if (left_sum && right_sum) {  // left.operands + right.operands
        if (!(cls = get_global(globals, GLOBAL(SubsExprAdd)))) return nullptr;
        Ref a = getattr(left, ATTR(operands));
        Ref b = a ? getattr(right, ATTR(operands)) : Ref();
        if (!b) return nullptr;
        operands = Ref::steal(PyNumber_Add(a.get(), b.get()));
    } else if (left_sum) {  // left.operands + [right]
        if (!(cls = get_global(globals, GLOBAL(SubsExprAdd)))) return nullptr;
        Ref a = getattr(left, ATTR(operands));
        Ref b = a ? rules::list_of(right) : Ref();
        if (!b) return nullptr;
        operands = Ref::steal(PyNumber_Add(a.get(), b.get()));
    } else {
        right_sum = is_instance(globals, right, GLOBAL(SubsExprAdd));
        if (right_sum < 0 || !(cls = get_global(globals, GLOBAL(SubsExprAdd)))) return nullptr;
        if (right_sum) {  // right.operands + [left]
            Ref a = getattr(right, ATTR(operands));
            Ref b = a ? rules::list_of(left) : Ref();
            if (!b) return nullptr;
            operands = Ref::steal(PyNumber_Add(a.get(), b.get()));
        } else {  // [left, right]
            operands = rules::list_of(left, right);
        }
    }
    if (!operands) return nullptr;
    return call(cls.get(), operands.get()).release();
}

// A constant as a float object, made the first time a value that is no
// exact float needs it (exact floats are computed on the double, as the
// interpreter computes them).
struct LazyFloat {
    double value;
    Ref object;
    PyObject* get() {
        if (!object) object = Ref::steal(PyFloat_FromDouble(value));
        return object.get();
    }
};

// One product of two maps: the maps and their sizes at the start (a change
// to either while the product runs is an error), the new map, and the
// constants.
struct Product {
    PyObject* left;
    PyObject* right;
    PyObject* out;
    Py_ssize_t left_size;
    Py_ssize_t right_size;
    double left_constant;
    double right_constant;
    // The constants as float objects, for values that are no exact floats.
    LazyFloat left_constant_obj;
    LazyFloat right_constant_obj;

    bool changed() const {
        return PyDict_GET_SIZE(left) != left_size || PyDict_GET_SIZE(right) != right_size;
    }
};

// out[l.key] = out.get(l.key) + l.value * right_constant: a left monomial
// times the right constant.
int add_left_by_constant(Product& p, const DictEntry& l) {
    PyObject* stored = rules::dict_get(p.out, l.key.get(), l.hash);
    if (!stored && PyErr_Occurred()) return -1;
    Ref held = Ref::borrow(stored);
    Ref term;
    if (PyFloat_CheckExact(l.value.get())) {
        term = Ref::steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(l.value.get()) * p.right_constant));
    } else if (PyObject* constant = p.right_constant_obj.get()) {
        term = multiply(l.value.get(), constant);
    }
    if (!term) return -1;
    Ref value = held ? add(held.get(), term.get()) : std::move(term);
    if (!value || rules::dict_set(p.out, l.key.get(), value.get(), l.hash) < 0) return -1;
    if (p.changed()) return rules::raise_dict_changed();
    return 0;
}

// A left monomial times each right monomial. When `left_ints`, `left_fold`
// holds the left key's part of the hash of every product key.
int add_left_by_right(Product& p, const DictEntry& l, const TupleHashFold& left_fold, bool left_ints) {
    Py_ssize_t right_pos = 0, right_visited = 0;
    DictEntry r;
    rules::Step step;
    while ((step = rules::next_entry(p.right, &right_pos, r, false)) == rules::Step::entry) {
        if (++right_visited > p.right_size) return rules::raise_dict_keys_changed();
        if (rules::LoopPacer::at(right_visited) < 0) return -1;
        TupleHashFold fold = left_fold;
        Ref mul_key;
        Py_hash_t hash = -1;
        if (left_ints && fold_int_tuple(r.key.get(), fold)) {
            hash = fold.finish(PyTuple_GET_SIZE(l.key.get()) + PyTuple_GET_SIZE(r.key.get()));
            mul_key = join_int_tuples(l.key.get(), r.key.get(), hash);
        } else {
            mul_key = concat_keys(l.key.get(), r.key.get());
        }
        if (!mul_key) return -1;
        if (PyFloat_CheckExact(l.value.get()) && PyFloat_CheckExact(r.value.get())) {
            const double term = PyFloat_AS_DOUBLE(l.value.get()) * PyFloat_AS_DOUBLE(r.value.get());
            if (store_float_term(p.out, mul_key.get(), hash, term) < 0) return -1;
            if (p.changed()) return rules::raise_dict_changed();
            continue;
        }
        if (hash == -1 && (hash = PyObject_Hash(mul_key.get())) == -1) return -1;
        PyObject* stored = rules::dict_get(p.out, mul_key.get(), hash);
        if (!stored && PyErr_Occurred()) return -1;
        Ref value = multiply_add(stored, l.value.get(), r.value.get());
        if (!value || rules::dict_set(p.out, mul_key.get(), value.get(), hash) < 0) return -1;
        if (p.changed()) return rules::raise_dict_changed();
    }
    return step == rules::Step::error ? -1 : 0;
}

// Each right monomial times the left constant.
int add_right_by_constant(Product& p) {
    Py_ssize_t right_pos = 0, right_visited = 0;
    DictEntry r;
    rules::Step step;
    while ((step = rules::next_entry(p.right, &right_pos, r, false)) == rules::Step::entry) {
        if (++right_visited > p.right_size) return rules::raise_dict_keys_changed();
        if (rules::LoopPacer::at(right_visited) < 0) return -1;
        if (fill_hash(r) < 0) return -1;
        PyObject* stored = rules::dict_get(p.out, r.key.get(), r.hash);
        if (!stored && PyErr_Occurred()) return -1;
        Ref value;
        if (PyFloat_CheckExact(r.value.get()) && (!stored || PyFloat_CheckExact(stored))) {
            const double base = stored ? PyFloat_AS_DOUBLE(stored) : 0.0;
            value = Ref::steal(PyFloat_FromDouble(base + PyFloat_AS_DOUBLE(r.value.get()) * p.left_constant));
        } else if (PyObject* constant = p.left_constant_obj.get()) {
            value = multiply_add(stored, r.value.get(), constant);
        }
        if (!value || rules::dict_set(p.out, r.key.get(), value.get(), r.hash) < 0) return -1;
        if (p.changed()) return rules::raise_dict_changed();
    }
    return step == rules::Step::error ? -1 : 0;
}

// (L + a) * (R + b) term by term into a new map; returns (new map, a * b).
int mul_coeff_core(PyObject* const* args, Folded& result) {
    double left_constant, right_constant;
    if (coeff_args(args, &left_constant, &right_constant) < 0) return -1;
    PyObject* left = args[0];
    PyObject* right = args[2];

    const Py_ssize_t left_size = PyDict_GET_SIZE(left);
    const Py_ssize_t right_size = PyDict_GET_SIZE(right);
    // Every term may make a key of its own; sizing for that up front saves
    // the resizes, which would briefly hold two tables.
    Py_ssize_t expected = left_size + right_size;
    if (right_size == 0 || left_size <= (PY_SSIZE_T_MAX / 2) / right_size)
        expected += left_size * right_size;
    Ref new_coeff = Ref::steal(_PyDict_NewPresized(expected));
    if (!new_coeff) return -1;
    Product p{left,          right,          new_coeff.get(), left_size,       right_size,
              left_constant, right_constant, {left_constant}, {right_constant}};

    rules::LoopPacer pacer;
    Py_ssize_t left_pos = 0, left_visited = 0;
    DictEntry l;
    rules::Step step;
    while ((step = rules::next_entry(left, &left_pos, l, false)) == rules::Step::entry) {
        if (++left_visited > left_size) return rules::raise_dict_keys_changed();
        if (pacer.after(right_size + 1) < 0) return -1;
        if (fill_hash(l) < 0) return -1;
        // A left key of ints has its part of the hash of every product key
        // folded once, here.
        TupleHashFold left_fold;
        const bool left_ints = right_size > 0 && fold_int_tuple(l.key.get(), left_fold);
        if (add_left_by_constant(p, l) < 0 || add_left_by_right(p, l, left_fold, left_ints) < 0)
            return -1;
    }
    if (step == rules::Step::error) return -1;
    if (add_right_by_constant(p) < 0) return -1;
    result.map = std::move(new_coeff);
    result.constant = left_constant * right_constant;
    return 0;
}

PyObject* mul_coeff(PyObject*, PyObject* const* args) {
    Folded folded;
    if (mul_coeff_core(args, folded) < 0) return nullptr;
    return coeff_result(folded.map.get(), folded.constant);
}

// Product of two substituted expressions; two polynomial leaves multiply out.
PyObject* mul_expr(PyObject* globals, PyObject* const* args) {
    PyObject* left = args[0];
    PyObject* right = args[1];

    int both = is_instance(globals, left, GLOBAL(SubsExprNode));
    if (both > 0) both = is_instance(globals, right, GLOBAL(SubsExprNode));
    if (both < 0) return nullptr;
    if (both) {
        int zero = is_zero_leaf(left);
        if (zero == 0) zero = is_zero_leaf(right);
        if (zero < 0) return nullptr;
        if (zero) return rules::make_zero_leaf(globals, leaf_classes(), rules::ConstantBy::position).release();
        return fold_leaves(globals, GLOBAL(mul_coeff), mul_coeff, mul_coeff_core, left, right).release();
    }
    Ref cls = get_global(globals, GLOBAL(SubsExprMul));
    if (!cls) return nullptr;
    Ref factors = rules::list_of(left, right);
    if (!factors) return nullptr;
    return call(cls.get(), factors.get()).release();
}

// A power node; nothing is evaluated.
PyObject* power_expr(PyObject* globals, PyObject* const* args) {
    if (!PyLong_CheckExact(args[1])) {
        rules::raise_arg_type("exponent", "int", args[1]);
        return nullptr;
    }
    Ref cls = get_global(globals, GLOBAL(SubsExprPower));
    if (!cls) return nullptr;
    return call(cls.get(), args[0], args[1]).release();
}

// cv.expression.expression.<name>
Ref operator_class(PyObject* globals, PyObject* name) {
    return rules::module_path(get_global(globals, GLOBAL(cv)), ATTR(expression), ATTR(expression), name);
}

// <entry>(expression.<side>, data, var_map), <entry> a module global.
Ref substitute_side(PyObject* globals, rules::GlobalName& entry, PyObject* expression, PyObject* side,
                    PyObject* data, PyObject* var_map) {
    Ref function = get_global(globals, entry);
    if (!function) return function;
    Ref node = getattr(expression, side);
    if (!node) return node;
    return call(function.get(), node.get(), data, var_map);
}

// The branches of binary_substitute, one per operator class: each gets the
// expression, data and var_map, and returns a new reference or null.
using OperatorBranch = PyObject* (*)(PyObject* globals, PyObject* expression, PyObject* data,
                                     PyObject* var_map);

// Addition.
PyObject* add_branch(PyObject* globals, PyObject* expression, PyObject* data, PyObject* var_map) {
    Ref left = substitute_side(globals, GLOBAL(higher_substitute), expression, ATTR(left), data, var_map);
    if (!left) return nullptr;
    Ref right = substitute_side(globals, GLOBAL(higher_substitute), expression, ATTR(right), data, var_map);
    if (!right) return nullptr;
    Ref combine = get_global(globals, GLOBAL(add_expr));
    if (!combine) return nullptr;
    return call(combine.get(), left.get(), right.get()).release();
}

// Multiplication; a zero left factor answers without the right one.
PyObject* mul_branch(PyObject* globals, PyObject* expression, PyObject* data, PyObject* var_map) {
    Ref left = substitute_side(globals, GLOBAL(higher_substitute), expression, ATTR(left), data, var_map);
    if (!left) return nullptr;
    int zero = is_instance(globals, left.get(), GLOBAL(SubsExprNode));
    if (zero > 0) zero = is_zero_leaf(left.get());
    if (zero < 0) return nullptr;
    if (zero) return rules::make_zero_leaf(globals, leaf_classes(), rules::ConstantBy::keyword).release();
    Ref right = substitute_side(globals, GLOBAL(higher_substitute), expression, ATTR(right), data, var_map);
    if (!right) return nullptr;
    Ref combine = get_global(globals, GLOBAL(mul_expr));
    if (!combine) return nullptr;
    return call(combine.get(), left.get(), right.get()).release();
}

// Power by the constant of the exponent's linear form.
PyObject* power_branch(PyObject* globals, PyObject* expression, PyObject* data, PyObject* var_map) {
    Ref operand = substitute_side(globals, GLOBAL(higher_substitute), expression, ATTR(left), data, var_map);
    if (!operand) return nullptr;
    Ref exponent = substitute_side(globals, GLOBAL(linear_substitute), expression, ATTR(right), data, var_map);
    if (!exponent) return nullptr;
    Ref exp_value = getattr(exponent.get(), ATTR(constant));
    if (!exp_value || require_constant(exponent.get(), "an exponent") < 0) return nullptr;
    Ref raise = get_global(globals, GLOBAL(power_expr));
    if (!raise) return nullptr;
    Ref power = rules::to_int(exp_value.get());
    if (!power) return nullptr;
    const rules::Truncation truncation = rules::truncated_by_int(exp_value.get(), power.get());
    if (truncation == rules::Truncation::error) return nullptr;
    if (truncation == rules::Truncation::truncated) {
        PyErr_Format(PyExc_ValueError, "exponent %R is not an integer: it would be truncated to %R",
                     exp_value.get(), power.get());
        return nullptr;
    }
    return call(raise.get(), operand.get(), power.get()).release();
}

// Division: a product by the reciprocal of the divisor's constant.
PyObject* div_branch(PyObject* globals, PyObject* expression, PyObject* data, PyObject* var_map) {
    Ref left = getattr(expression, ATTR(left));
    if (!left) return nullptr;
    Ref divisor = substitute_side(globals, GLOBAL(linear_substitute), expression, ATTR(right), data, var_map);
    if (!divisor) return nullptr;
    Ref right_value = getattr(divisor.get(), ATTR(constant));
    if (!right_value || require_constant(divisor.get(), "a divisor") < 0) return nullptr;
    Ref again = get_global(globals, GLOBAL(binary_substitute));
    if (!again) return nullptr;
    Ref reciprocal = Ref::steal(PyNumber_TrueDivide(constants.int_one, right_value.get()));
    if (!reciprocal) return nullptr;
    Ref product = Ref::steal(PyNumber_Multiply(left.get(), reciprocal.get()));
    if (!product) return nullptr;
    return call(again.get(), product.get(), data, var_map).release();
}

// The operator classes, cv.expression.expression.<class>, in the order they
// are tried, and their branches.
struct OperatorCase {
    AttrIndex operator_class;
    OperatorBranch branch;
};
constexpr OperatorCase operator_cases[] = {
    {attr_Add, add_branch},
    {attr_Mul, mul_branch},
    {attr_Power, power_branch},
    {attr_Div, div_branch},
};

// Higher substitution of a binary operator node: the branch of the first
// operator class the node is an instance of; TypeError for any other node.
PyObject* binary_substitute(PyObject* globals, PyObject* const* args) {
    PyObject* expression = args[0];
    for (const OperatorCase& c : operator_cases) {
        Ref cls = operator_class(globals, attr_names[c.operator_class]);
        if (!cls) return nullptr;
        const int match = PyObject_IsInstance(expression, cls.get());
        if (match < 0) return nullptr;
        if (match) return c.branch(globals, expression, args[1], args[2]);
    }
    Ref message = rules::not_supported_message(reinterpret_cast<PyObject*>(Py_TYPE(expression)));
    if (!message) return nullptr;
    // The TypeError the builtins bound at load.
    Ref exc = call(constants.type_error, message.get());
    if (exc) rules::raise_instance(exc.get());
    return nullptr;
}

// ---------------------------------------------------------------------------
// Module body.

int arith_rules_imports(PyObject* g) {
    static const char* const from_core[] = {"VariableMap", "InstanceData", nullptr};
    static const char* const from_linear[] = {"linear_substitute", nullptr};
    static const char* const from_substitute[] = {
        "HigherSubstitutedExprTree", "SubsExprAdd", "SubsExprMul", "SubsExprNode", "SubsExprPower",
        "PolySubstitutedExpr", "higher_substitute", "_higher_substitute", nullptr};
    if (rules::import_as(g, "typing", "typ") < 0 || rules::import_as(g, "calvora", "cv") < 0 ||
        rules::import_from(g, "calvora.transpiler.core", 0, from_core) < 0 ||
        rules::import_from(g, "calvora.transpiler.core.substitute.linear_substitute", 0,
                           from_linear) < 0 ||
        rules::import_from(g, "substitute", 1, from_substitute) < 0)
        return -1;
    return 0;
}

constexpr const char* kCoeffMap = "typ.Dict[typ.Tuple[int, ...], float]";
constexpr const char* kTree = "HigherSubstitutedExprTree";

const rules::FunctionDef arith_rules_functions[] = {
    {.name = "add_coeff",
     .params = {"left_coeff", "left_constant", "right_coeff", "right_constant"},
     .annotations = {kCoeffMap, "float", kCoeffMap, "float"},
     .body = add_coeff,
     .doc = "Add the right polynomial into left_coeff in place; return (left_coeff, constant)."},
    {.name = "add_expr",
     .params = {"left", "right"},
     .annotations = {kTree, kTree},
     .returns = kTree,
     .body = add_expr,
     .doc = "Sum of two substituted expressions (the left leaf's map is updated in place)."},
    {.name = "mul_coeff",
     .params = {"left_coeff", "left_constant", "right_coeff", "right_constant"},
     .annotations = {kCoeffMap, "float", kCoeffMap, "float"},
     .returns = "tuple[typ.Dict[typ.Tuple[int, ...], float], float]",
     .body = mul_coeff,
     .doc = "Product of two polynomials; return (new map, constant)."},
    {.name = "mul_expr",
     .params = {"left", "right"},
     .annotations = {kTree, kTree},
     .returns = kTree,
     .body = mul_expr,
     .doc = "Product of two substituted expressions."},
    {.name = "power_expr",
     .params = {"operand", "exponent"},
     .annotations = {kTree, "int"},
     .returns = kTree,
     .body = power_expr,
     .doc = "Power node of a substituted expression and an int exponent."},
    {.name = "binary_substitute",
     .params = {"expression", "data", "var_map"},
     .annotations = {"cv.expression.BinaryOperator", "InstanceData", "VariableMap"},
     .returns = kTree,
     .body = binary_substitute,
     .doc = "Higher substitution of a binary operator node.",
     .dispatcher = "_higher_substitute"},
};

// The name tables, as the loader interns them.
const rules::NameTables arith_rules_names{attr_text, attr_names, global_text, global_names};

}  // namespace

RULES_MODULE(arith_rules, arith_rules_names, arith_rules_imports, arith_rules_functions)

// The coefficient arithmetic of arith_rules (see arith_coeff.hpp): sums and
// products of coefficient maps, the numbers they add and multiply, and the
// keys and hashes of product monomials.
//
// Each function follows twin/arith_rules.py step for step (see support.hpp).
// The loops work on exact dicts with their stored hashes (arith_dict.hpp)
// and on doubles for exact floats, which gives the bits the twin's float
// arithmetic gives.
#include "rules_python.hpp"

#include "arith_coeff.hpp"
#include "arith_dict.hpp"

#include <cmath>

using rules::constants;  // numbers, keyword names and the builtin TypeError, made at load
using rules::DictEntry;
using rules::Ref;

namespace {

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

// Whether a stored coefficient (null when absent) can take a product on
// doubles: absent (0.0) or an exact float.
bool float_or_absent(PyObject* stored) { return !stored || PyFloat_CheckExact(stored); }

// (stored, or 0.0 when absent) + a * b on doubles, for a stored value that
// float_or_absent accepts.
Ref float_multiply_add(PyObject* stored, double a, double b) {
    const double base = stored ? PyFloat_AS_DOUBLE(stored) : 0.0;
    return Ref::steal(PyFloat_FromDouble(base + a * b));
}

// (stored, or 0.0 when absent) + a * b
Ref multiply_add(PyObject* stored, PyObject* a, PyObject* b) {
    if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b) && float_or_absent(stored))
        return float_multiply_add(stored, PyFloat_AS_DOUBLE(a), PyFloat_AS_DOUBLE(b));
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

// ---------------------------------------------------------------------------
// Product keys and their hashes.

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

// The interpreter's tuple hash, item by item: a state that each item's hash
// is mixed into, finished with the length. It is the same from 3.8 to 3.15
// (tests compare it with hash() of the keys made); on any other version the
// product keys are hashed by the interpreter itself (RULES_KNOWN_TUPLE_HASH).
struct TupleHashState {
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

    void mix(Py_hash_t item_hash) {
        acc += static_cast<Py_uhash_t>(item_hash) * kPrime2;
        acc = rotate(acc);
        acc *= kPrime1;
    }
    Py_hash_t finish(Py_ssize_t length) const {
        const Py_uhash_t h = acc + (static_cast<Py_uhash_t>(length) ^ (kPrime5 ^ 3527539UL));
        return h == static_cast<Py_uhash_t>(-1) ? 1546275796 : static_cast<Py_hash_t>(h);
    }
};

// Mixes the items of `key` into `state` when it is an exact tuple of exact
// ints, whose hashes run no code and cannot fail; false otherwise (the state
// is then of no use).
bool mix_int_items(PyObject* key, TupleHashState& state) {
#if RULES_KNOWN_TUPLE_HASH
    if (!PyTuple_CheckExact(key)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i) {
        PyObject* item = PyTuple_GET_ITEM(key, i);
        if (!PyLong_CheckExact(item)) return false;
        state.mix(PyLong_Type.tp_hash(item));
    }
    return true;
#else
    (void)key, (void)state;
    return false;
#endif
}

// Fills in the hash of an entry whose dict gave none (from 3.13 on): up to
// 3.13, where tuples keep no hash, computed item by item for a tuple of
// ints; otherwise the interpreter's (from 3.14 mostly the one the key
// keeps). 0, or -1 with the error of the key's hash.
int fill_hash(DictEntry& entry) {
#if RULES_DICT_WALK_WITHOUT_HASH
    if (entry.hash != -1) return 0;
#if !RULES_TUPLE_KEEPS_HASH
    TupleHashState state;
    if (mix_int_items(entry.key.get(), state)) {
        entry.hash = state.finish(PyTuple_GET_SIZE(entry.key.get()));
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

// ---------------------------------------------------------------------------
// The arguments and the result of add_coeff and mul_coeff.

// The four arguments of add_coeff and mul_coeff, validated.
struct CoeffArgs {
    PyObject* left;  // the maps, exact dicts
    PyObject* right;
    double left_constant;
    double right_constant;
};

// Validates the four arguments of add_coeff and mul_coeff into `out`, in the
// order left constant, right constant, left map, right map.
int coeff_args(PyObject* const* args, CoeffArgs& out) {
    if (as_double(args[1], &out.left_constant) < 0 || as_double(args[3], &out.right_constant) < 0) return -1;
    if (!PyDict_CheckExact(args[0])) {
        rules::raise_arg_type("left_coeff", "dict", args[0]);
        return -1;
    }
    if (!PyDict_CheckExact(args[2])) {
        rules::raise_arg_type("right_coeff", "dict", args[2]);
        return -1;
    }
    out.left = args[0];
    out.right = args[2];
    return 0;
}

// (map, constant) as the pair the coefficient functions return.
PyObject* coeff_result(PyObject* map, double constant) {
    Ref value = Ref::steal(PyFloat_FromDouble(constant));
    if (!value) return nullptr;
    return PyTuple_Pack(2, map, value.get());
}

// ---------------------------------------------------------------------------
// The product of two maps.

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

// A left monomial times each right monomial. When `left_ints`, `left_hash`
// holds the left key's part of the hash of every product key.
int add_left_by_right(Product& p, const DictEntry& l, const TupleHashState& left_hash, bool left_ints) {
    DictEntry walked_entry;
    return rules::for_each_entry(p.right, p.right_size, walked_entry, [&](DictEntry& r) {
        TupleHashState key_hash = left_hash;
        Ref mul_key;
        Py_hash_t hash = -1;
        if (left_ints && mix_int_items(r.key.get(), key_hash)) {
            hash = key_hash.finish(PyTuple_GET_SIZE(l.key.get()) + PyTuple_GET_SIZE(r.key.get()));
            mul_key = join_int_tuples(l.key.get(), r.key.get(), hash);
        } else {
            mul_key = concat_keys(l.key.get(), r.key.get());
        }
        if (!mul_key) return -1;
        if (PyFloat_CheckExact(l.value.get()) && PyFloat_CheckExact(r.value.get())) {
            const double term = PyFloat_AS_DOUBLE(l.value.get()) * PyFloat_AS_DOUBLE(r.value.get());
            if (store_float_term(p.out, mul_key.get(), hash, term) < 0) return -1;
            return p.changed() ? rules::raise_dict_changed() : 0;
        }
        if (hash == -1 && (hash = PyObject_Hash(mul_key.get())) == -1) return -1;
        PyObject* stored = rules::dict_get(p.out, mul_key.get(), hash);
        if (!stored && PyErr_Occurred()) return -1;
        Ref value = multiply_add(stored, l.value.get(), r.value.get());
        if (!value || rules::dict_set(p.out, mul_key.get(), value.get(), hash) < 0) return -1;
        return p.changed() ? rules::raise_dict_changed() : 0;
    });
}

// Each right monomial times the left constant.
int add_right_by_constant(Product& p) {
    DictEntry walked_entry;
    return rules::for_each_entry(p.right, p.right_size, walked_entry, [&](DictEntry& r) {
        if (fill_hash(r) < 0) return -1;
        PyObject* stored = rules::dict_get(p.out, r.key.get(), r.hash);
        if (!stored && PyErr_Occurred()) return -1;
        Ref value;
        if (PyFloat_CheckExact(r.value.get()) && float_or_absent(stored)) {
            value = float_multiply_add(stored, PyFloat_AS_DOUBLE(r.value.get()), p.left_constant);
        } else if (PyObject* constant = p.left_constant_obj.get()) {
            value = multiply_add(stored, r.value.get(), constant);
        }
        if (!value || rules::dict_set(p.out, r.key.get(), value.get(), r.hash) < 0) return -1;
        return p.changed() ? rules::raise_dict_changed() : 0;
    });
}

}  // namespace

namespace arith {

int add_coeff_core(PyObject* const* args, CoeffPair& out) {
    CoeffArgs a;
    if (coeff_args(args, a) < 0) return -1;
    PyObject* left = a.left;
    PyObject* right = a.right;
    const Py_ssize_t size = PyDict_GET_SIZE(right);
    DictEntry walked_entry;
    const int walked = rules::for_each_entry(right, size, walked_entry, [&](DictEntry& entry) {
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
        return PyDict_GET_SIZE(right) != size ? rules::raise_dict_changed() : 0;
    });
    if (walked < 0) return -1;
    out.map = Ref::borrow(left);
    out.constant = a.left_constant + a.right_constant;
    return 0;
}

PyObject* add_coeff(PyObject*, PyObject* const* args) {
    CoeffPair pair;
    if (add_coeff_core(args, pair) < 0) return nullptr;
    return coeff_result(pair.map.get(), pair.constant);
}

int mul_coeff_core(PyObject* const* args, CoeffPair& out) {
    CoeffArgs a;
    if (coeff_args(args, a) < 0) return -1;
    const Py_ssize_t left_size = PyDict_GET_SIZE(a.left);
    const Py_ssize_t right_size = PyDict_GET_SIZE(a.right);
    // Every term may make a key of its own; sizing for that up front saves
    // the resizes, which would briefly hold two tables.
    Py_ssize_t expected = left_size + right_size;
    if (right_size == 0 || left_size <= (PY_SSIZE_T_MAX / 2) / right_size)
        expected += left_size * right_size;
    Ref new_coeff = Ref::steal(_PyDict_NewPresized(expected));
    if (!new_coeff) return -1;
    Product p{a.left,          a.right,          new_coeff.get(),   left_size,         right_size,
              a.left_constant, a.right_constant, {a.left_constant}, {a.right_constant}};

    // Each left step does a whole right walk's worth of work, whose own
    // pauses a short right map may never reach.
    rules::LoopPacer pacer;
    auto pace = [&](Py_ssize_t) { return pacer.after(right_size + 1); };
    DictEntry walked_entry;  // the last left entry stays held until the product is done
    const int walked = rules::for_each_entry(
        a.left, left_size, walked_entry,
        [&](DictEntry& l) {
            if (fill_hash(l) < 0) return -1;
            // A left key of ints has its part of the hash of every product
            // key computed once, here.
            TupleHashState left_hash;
            const bool left_ints = right_size > 0 && mix_int_items(l.key.get(), left_hash);
            if (add_left_by_constant(p, l) < 0 || add_left_by_right(p, l, left_hash, left_ints) < 0) return -1;
            return 0;
        },
        pace);
    if (walked < 0 || add_right_by_constant(p) < 0) return -1;
    out.map = std::move(new_coeff);
    out.constant = a.left_constant * a.right_constant;
    return 0;
}

PyObject* mul_coeff(PyObject*, PyObject* const* args) {
    CoeffPair pair;
    if (mul_coeff_core(args, pair) < 0) return nullptr;
    return coeff_result(pair.map.get(), pair.constant);
}

}  // namespace arith

// Linear substitution of the leaves of a model expression: subscripted and
// scalar decision variables, integer-variable bounds, numbers, elements,
// placeholders and array shapes.
//
// Each handler follows twin/leaf_rules.py step for step (see support.hpp):
// the host objects it is handed (the expression, `data`, `var_map`) are read
// attribute by attribute in the twin's order and as often as the twin reads
// them, since a host object may answer each read differently; and the module
// globals (`LinearSubstitutedExpr`, `substitute_ph_expr`, `cv`, ...) are read
// at every use. Nothing read from the host is kept between calls.
#include "support.hpp"

using rules::call;
using rules::call_kw;
using rules::getattr;
using rules::get_global;
using rules::Ref;

namespace {

// ---------------------------------------------------------------------------
// Names: attributes read on host objects, and module globals read at each use.
#define LEAF_ATTRS(X)                                                                       \
    X(subscripts) X(variable) X(expression) X(variables) X(deci_vars) X(DecisionVariable)   \
    X(Binary) X(Integer) X(Subscripts) X(label) X(fixed_variables) X(add_variable)          \
    X(add_int_variable) X(lower) X(upper) X(uuid) X(get_value) X(is_operatable) X(indices)  \
    X(value) X(array) X(dimension) X(shape) X(tensor_data) X(jagged_data)
#define LEAF_GLOBALS(X) \
    X(cv) X(LinearSubstitutedExpr) X(substitute_ph_expr) X(SubstituteException) X(_get_bound_value)

RULES_ATTR_NAMES(LEAF_ATTRS)
RULES_GLOBAL_NAMES(LEAF_GLOBALS)

using rules::constants;  // numbers, the empty tuple and keyword names, made at load

// ---------------------------------------------------------------------------
// Building blocks.

// What a reader gives, taken alike by the templates over readers: a new
// reference (a Ref, null when the read failed), or an object its caller
// holds (a PyObject*, always there).
PyObject* object_of(const Ref& read) { return read.get(); }
PyObject* object_of(PyObject* held) { return held; }
bool failed(const Ref& read) { return !read; }
bool failed(PyObject*) { return false; }

// How a constant result is given its constant: by keyword, as every leaf's
// is, or by position, as the twin's fixed scalar variable gives it (the host
// class sees the difference).
enum class ConstantBy { keyword, position };

// LinearSubstitutedExpr({}, constant=<value>), the constant form of a leaf
// (LinearSubstitutedExpr({}, <value>) by position). The class is read and
// the dict made before `read_value` gives the value (see object_of): the
// order in which the twin's call evaluates them when it reads the value in
// its argument list.
template <class ReadValue>
Ref constant_result(PyObject* globals, ReadValue read_value, ConstantBy by = ConstantBy::keyword) {
    Ref cls = get_global(globals, GLOBAL(LinearSubstitutedExpr));
    if (!cls) return cls;
    Ref coeff = Ref::steal(PyDict_New());
    if (!coeff) return coeff;
    const auto value = read_value();
    if (failed(value)) return Ref();
    if (by == ConstantBy::position) return call(cls.get(), coeff.get(), object_of(value));
    return call_kw(cls.get(), constants.kw_constant, coeff.get(), object_of(value));
}

// The same of a value read before, which the caller holds.
Ref constant_result(PyObject* globals, PyObject* value) {
    return constant_result(globals, [value] { return value; });
}

// LinearSubstitutedExpr(coeff={var_index: 1.0}, constant=0.0), one variable term.
Ref variable_result(PyObject* globals, PyObject* var_index) {
    Ref cls = get_global(globals, GLOBAL(LinearSubstitutedExpr));
    if (!cls) return cls;
    Ref coeff = Ref::steal(PyDict_New());
    if (!coeff || PyDict_SetItem(coeff.get(), var_index, constants.float_one) < 0) return Ref();
    return call_kw(cls.get(), constants.kw_coeff_constant, coeff.get(), constants.float_zero);
}

// int(value) for a subscript. A float that is not integral is refused rather
// than truncated to the index of some other instance.
Ref subscript_int(PyObject* value) {
    Ref result = rules::to_int(value);
    if (!result) return result;
    const rules::Truncation truncation = rules::truncated_by_int(value, result.get());
    if (truncation == rules::Truncation::error) return Ref();
    if (truncation == rules::Truncation::truncated) {
        PyErr_Format(PyExc_ValueError,
                     "subscript %R is not an integer: it would be truncated to %R and name "
                     "another element",
                     value, result.get());
        return Ref();
    }
    return result;
}

// Collects the subscripts into a tuple; a few on the stack, more in a buffer
// of its own. The buffer is no Python object: the code that computes the next
// subscript cannot reach it.
class SubscriptCollector {
public:
    SubscriptCollector() noexcept = default;
    SubscriptCollector(const SubscriptCollector&) = delete;
    SubscriptCollector& operator=(const SubscriptCollector&) = delete;
    ~SubscriptCollector() {
        for (Py_ssize_t i = 0; i < count_; ++i) Py_DECREF(items_[i]);
        if (items_ != inline_) PyMem_Free(items_);
    }
    int add(Ref item) {
        if (count_ == capacity_ && grow() < 0) return -1;
        items_[count_++] = item.release();
        return 0;
    }
    // The collected subscripts as a tuple; the collector is left empty.
    Ref finish() {
        Ref tuple = Ref::steal(PyTuple_New(count_));
        if (!tuple) return tuple;
        for (Py_ssize_t i = 0; i < count_; ++i) PyTuple_SET_ITEM(tuple.get(), i, items_[i]);
        count_ = 0;
        return tuple;
    }

private:
    int grow() {
        const Py_ssize_t capacity = 2 * capacity_;
        auto grown = static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * capacity));
        if (!grown) {
            PyErr_NoMemory();
            return -1;
        }
        for (Py_ssize_t i = 0; i < count_; ++i) grown[i] = items_[i];
        if (items_ != inline_) PyMem_Free(items_);
        items_ = grown;
        capacity_ = capacity;
        return 0;
    }

    static constexpr Py_ssize_t kInline = 8;
    PyObject* inline_[kInline];
    PyObject** items_ = inline_;
    Py_ssize_t capacity_ = kInline;
    Py_ssize_t count_ = 0;
};

// tuple(int(substitute_ph_expr(s, data)) for s in exprs). Lists and tuples
// are walked by index, re-reading their length at each step.
Ref evaluate_subscripts(PyObject* globals, PyObject* exprs, PyObject* data) {
    SubscriptCollector out;
    auto one = [&](PyObject* s) -> int {
        Ref evaluate = get_global(globals, GLOBAL(substitute_ph_expr));
        if (!evaluate) return -1;
        Ref value = call(evaluate.get(), s, data);
        if (!value) return -1;
        Ref index = subscript_int(value.get());
        if (!index) return -1;
        return out.add(std::move(index));
    };
    if (PyList_CheckExact(exprs) || PyTuple_CheckExact(exprs)) {
        const bool is_list = PyList_CheckExact(exprs);
        for (Py_ssize_t i = 0;; ++i) {
#ifdef Py_GIL_DISABLED
            // Another thread may change the list between two steps.
            Ref s;
            Py_BEGIN_CRITICAL_SECTION(exprs);
            if (i < Py_SIZE(exprs))
                s = Ref::borrow(is_list ? PyList_GET_ITEM(exprs, i) : PyTuple_GET_ITEM(exprs, i));
            Py_END_CRITICAL_SECTION();
            if (!s) break;
#else
            const Py_ssize_t size = is_list ? PyList_GET_SIZE(exprs) : PyTuple_GET_SIZE(exprs);
            if (i >= size) break;
            Ref s = Ref::borrow(is_list ? PyList_GET_ITEM(exprs, i) : PyTuple_GET_ITEM(exprs, i));
#endif
            if (one(s.get()) < 0) return Ref();
        }
    } else {
        Ref it = Ref::steal(PyObject_GetIter(exprs));
        if (!it) return it;
        while (Ref s = Ref::steal(PyIter_Next(it.get())))
            if (one(s.get()) < 0) return Ref();
        if (PyErr_Occurred()) return Ref();
    }
    return out.finish();
}

// `key in container`; for an exact dict, the dict's own lookup without the
// protocol's dispatch.
int contains(PyObject* container, PyObject* key) {
    if (PyDict_CheckExact(container)) return PyDict_Contains(container, key);
    return PySequence_Contains(container, key);
}

// container[key]; for an exact dict, its lookup, and on a miss the KeyError
// that subscripting a dict raises (the key as its only argument).
Ref item(PyObject* container, PyObject* key) {
    if (!PyDict_CheckExact(container)) return Ref::steal(PyObject_GetItem(container, key));
#ifdef Py_GIL_DISABLED
    if (Ref value = rules::dict_item(container, key)) return value;
#else
    if (PyObject* value = PyDict_GetItemWithError(container, key)) return Ref::borrow(value);
#endif
    if (!PyErr_Occurred()) {
        Ref args = Ref::steal(PyTuple_Pack(1, key));
        if (args) PyErr_SetObject(PyExc_KeyError, args.get());
    }
    return Ref();
}

// The two ways the twin names a variable's label: `label_read_each_time`
// reads `expression.label` at every use (the scalar handler's twin writes
// the attribute out each time), `label_read_once` hands back the one read
// before (the subscripted handler's twin holds it in a local), which the
// caller holds (see object_of).
auto label_read_each_time(PyObject* expression) {
    return [expression] { return getattr(expression, ATTR(label)); };
}
auto label_read_once(PyObject* label) {
    return [label] { return label; };
}

// `<label> in data.fixed_variables and subscripts in
// data.fixed_variables[<label>]`: is this instance fixed? The label is
// read through `read_label` where each test names it, before the map in the
// first and after it in the second, as the twin evaluates them.
template <class ReadLabel>
int is_fixed(PyObject* data, ReadLabel read_label, PyObject* subscripts) {
    auto label = read_label();
    if (failed(label)) return -1;
    Ref fixed = getattr(data, ATTR(fixed_variables));
    if (!fixed) return -1;
    const int has_label = contains(fixed.get(), object_of(label));
    if (has_label <= 0) return has_label;
    // Read again, as the twin's second test reads them again.
    if (!(fixed = getattr(data, ATTR(fixed_variables))) || failed(label = read_label())) return -1;
    Ref inner = item(fixed.get(), object_of(label));
    if (!inner) return -1;
    return contains(inner.get(), subscripts);
}

// data.fixed_variables[<label>][subscripts], the map read once more and the
// label through `read_label` after it.
template <class ReadLabel>
Ref fixed_value(PyObject* data, ReadLabel read_label, PyObject* subscripts) {
    Ref fixed = getattr(data, ATTR(fixed_variables));
    if (!fixed) return fixed;
    const auto label = read_label();
    if (failed(label)) return Ref();
    Ref inner = item(fixed.get(), object_of(label));
    if (!inner) return inner;
    return item(inner.get(), subscripts);
}

// cv.<path...>, read through the module global `cv`.
template <class... Names>
Ref cv_class(PyObject* globals, Names... path) {
    return rules::module_path(get_global(globals, GLOBAL(cv)), path...);
}

// isinstance(obj, cv.<path...>)
template <class... Names>
int is_kind(PyObject* globals, PyObject* obj, Names... path) {
    Ref cls = cv_class(globals, path...);
    if (!cls) return -1;
    return PyObject_IsInstance(obj, cls.get());
}

// raise SubstituteException(f"{type(variable)} is not supported.")
template <class ReadVariable>
PyObject* refuse_kind(PyObject* globals, ReadVariable read_variable) {
    Ref exc_class = get_global(globals, GLOBAL(SubstituteException));
    if (!exc_class) return nullptr;
    Ref variable = read_variable();
    if (!variable) return nullptr;
    Ref message = rules::not_supported_message(reinterpret_cast<PyObject*>(Py_TYPE(variable.get())));
    if (!message) return nullptr;
    Ref exc = call(exc_class.get(), message.get());
    if (exc) rules::raise_instance(exc.get());
    return nullptr;
}

// Register a binary or integer variable instance and return its index; refuse
// other kinds. `variable` is read through `read_variable` at each use.
template <class ReadVariable>
Ref register_variable(PyObject* globals, ReadVariable read_variable, PyObject* subscripts,
                      PyObject* data, PyObject* var_map) {
    Ref variable = read_variable();
    if (!variable) return variable;
    int kind = is_kind(globals, variable.get(), ATTR(Binary));
    if (kind < 0) return Ref();
    if (kind) {
        Ref add = getattr(var_map, ATTR(add_variable));
        if (!add || !(variable = read_variable())) return Ref();
        Ref label = getattr(variable.get(), ATTR(label));
        if (!label) return label;
        return call(add.get(), label.get(), subscripts);
    }
    if (!(variable = read_variable())) return Ref();
    kind = is_kind(globals, variable.get(), ATTR(Integer));
    if (kind < 0) return Ref();
    if (!kind) return Ref::steal(refuse_kind(globals, read_variable));
    Ref bound[2];
    PyObject* const which[2] = {ATTR(lower), ATTR(upper)};
    for (int i = 0; i < 2; ++i) {
        Ref get_bound = get_global(globals, GLOBAL(_get_bound_value));
        if (!get_bound || !(variable = read_variable())) return Ref();
        Ref expr = getattr(variable.get(), which[i]);
        if (!expr) return expr;
        bound[i] = call(get_bound.get(), expr.get(), subscripts, data);
        if (!bound[i]) return Ref();
    }
    Ref add = getattr(var_map, ATTR(add_int_variable));
    if (!add || !(variable = read_variable())) return Ref();
    Ref label = getattr(variable.get(), ATTR(label));
    if (!label) return label;
    return call(add.get(), label.get(), subscripts, bound[0].get(), bound[1].get());
}

// ---------------------------------------------------------------------------
// The functions of the module, in the order the module body creates them.

// A subscripted placeholder: data.get_value(expression.variable.uuid,
// subscripts) as a constant. `variable` holds expression.variable, read again
// here.
PyObject* subscripted_placeholder(PyObject* globals, PyObject* expression, PyObject* data,
                                  PyObject* subscripts, Ref& variable) {
    Ref get_value = getattr(data, ATTR(get_value));
    if (!get_value || !(variable = getattr(expression, ATTR(variable)))) return nullptr;
    Ref uuid = getattr(variable.get(), ATTR(uuid));
    if (!uuid) return nullptr;
    Ref value = call(get_value.get(), uuid.get(), subscripts);
    if (!value) return nullptr;
    return constant_result(globals, value.get()).release();
}

// Subscripted variable or placeholder: x[i, j + 1].
PyObject* subscripts_rule(PyObject* globals, PyObject* const* args) {
    PyObject* expression = args[0];
    PyObject* data = args[1];
    PyObject* var_map = args[2];

    Ref exprs = getattr(expression, ATTR(subscripts));
    if (!exprs) return nullptr;
    Ref subscripts = evaluate_subscripts(globals, exprs.get(), data);
    if (!subscripts) return nullptr;
    exprs.reset();

    // `expression.variable` is read afresh at each use, as in the twin.
    auto read_variable = [&] { return getattr(expression, ATTR(variable)); };
    Ref variable = read_variable();
    if (!variable) return nullptr;
    const int is_decision = is_kind(globals, variable.get(), ATTR(expression), ATTR(variables),
                                    ATTR(deci_vars), ATTR(DecisionVariable));
    if (is_decision < 0) return nullptr;
    if (!is_decision) return subscripted_placeholder(globals, expression, data, subscripts.get(), variable);

    if (!(variable = read_variable())) return nullptr;
    Ref label = getattr(variable.get(), ATTR(label));
    if (!label) return nullptr;
    variable.reset();
    const auto read_label = label_read_once(label.get());
    const int fixed = is_fixed(data, read_label, subscripts.get());
    if (fixed < 0) return nullptr;
    if (fixed)
        return constant_result(globals, [&] { return fixed_value(data, read_label, subscripts.get()); })
            .release();

    Ref var_index = register_variable(globals, read_variable, subscripts.get(), data, var_map);
    if (!var_index) return nullptr;
    return variable_result(globals, var_index.get()).release();
}

// Bound of an integer variable at the subscripts of one of its instances.
PyObject* get_bound_value(PyObject* globals, PyObject* const* args) {
    PyObject* expr = args[0];
    PyObject* subscripts = args[1];
    PyObject* data = args[2];

    Ref is_operatable = getattr(expr, ATTR(is_operatable));
    if (!is_operatable) return nullptr;
    Ref answer = call(is_operatable.get());
    if (!answer) return nullptr;
    const int operatable = PyObject_IsTrue(answer.get());
    if (operatable < 0) return nullptr;
    if (operatable) {
        Ref evaluate = get_global(globals, GLOBAL(substitute_ph_expr));
        if (!evaluate) return nullptr;
        return call(evaluate.get(), expr, data).release();
    }
    Ref get_value = getattr(data, ATTR(get_value));
    if (!get_value) return nullptr;
    Ref uuid = getattr(expr, ATTR(uuid));
    if (!uuid) return nullptr;
    return call(get_value.get(), uuid.get(), subscripts).release();
}

// Element: its current value in the instance data.
PyObject* element_rule(PyObject* globals, PyObject* const* args) {
    PyObject* expression = args[0];
    PyObject* data = args[1];

    Ref indices = getattr(data, ATTR(indices));
    if (!indices) return nullptr;
    Ref uuid = getattr(expression, ATTR(uuid));
    if (!uuid) return nullptr;
    Ref el_value = item(indices.get(), uuid.get());
    if (!el_value) return nullptr;
    return constant_result(globals, el_value.get()).release();
}

// Number literal: its value, unconverted.
PyObject* number_rule(PyObject* globals, PyObject* const* args) {
    PyObject* expression = args[0];
    return constant_result(globals, [&] { return getattr(expression, ATTR(value)); }).release();
}

// The size of one dimension of a subscripted array: of the sub-array that
// the subscripts name. `array` holds expression.array, read again here.
Ref subscripted_size(PyObject* globals, PyObject* expression, PyObject* data, Ref& array) {
    if (!(array = getattr(expression, ATTR(array)))) return Ref();
    Ref exprs = getattr(array.get(), ATTR(subscripts));
    if (!exprs) return exprs;
    Ref subscripts = evaluate_subscripts(globals, exprs.get(), data);
    if (!subscripts) return subscripts;
    Ref get_value = getattr(data, ATTR(get_value));
    if (!get_value || !(array = getattr(expression, ATTR(array)))) return Ref();
    Ref variable = getattr(array.get(), ATTR(variable));
    Ref uuid = variable ? getattr(variable.get(), ATTR(uuid)) : Ref();
    if (!uuid) return uuid;
    Ref ph_value = call(get_value.get(), uuid.get(), subscripts.get());
    if (!ph_value) return ph_value;
    Ref dimension = getattr(expression, ATTR(dimension));
    if (!dimension) return dimension;
    const int first = PyObject_RichCompareBool(dimension.get(), constants.int_zero, Py_EQ);
    if (first < 0) return Ref();
    if (first) {
        const Py_ssize_t size = PyObject_Size(ph_value.get());
        if (size < 0) return Ref();
        return Ref::steal(PyLong_FromSsize_t(size));
    }
    Ref shape = getattr(ph_value.get(), ATTR(shape));
    if (!shape || !(dimension = getattr(expression, ATTR(dimension)))) return Ref();
    return Ref::steal(PyObject_GetItem(shape.get(), dimension.get()));
}

// The size of one dimension of a dense array: its shape's. `tensors`,
// `array` and `uuid` hold the reads before, read again here.
Ref dense_size(PyObject* expression, PyObject* data, Ref& tensors, Ref& array, Ref& uuid) {
    if (!(tensors = getattr(data, ATTR(tensor_data))) || !(array = getattr(expression, ATTR(array))))
        return Ref();
    if (!(uuid = getattr(array.get(), ATTR(uuid)))) return Ref();
    Ref ph_value = item(tensors.get(), uuid.get());
    Ref shape = ph_value ? getattr(ph_value.get(), ATTR(shape)) : Ref();
    Ref dimension = shape ? getattr(expression, ATTR(dimension)) : Ref();
    if (!dimension) return dimension;
    return Ref::steal(PyObject_GetItem(shape.get(), dimension.get()));
}

// The size of one dimension of a jagged array, which only its first has:
// the number of rows. `array` and `uuid` hold the reads before, read again
// here.
Ref jagged_size(PyObject* expression, PyObject* data, Ref& array, Ref& uuid) {
    Ref jagged = getattr(data, ATTR(jagged_data));
    if (!jagged || !(array = getattr(expression, ATTR(array)))) return Ref();
    if (!(uuid = getattr(array.get(), ATTR(uuid)))) return Ref();
    Ref ph_value = item(jagged.get(), uuid.get());
    if (!ph_value) return ph_value;
    Ref dimension = getattr(expression, ATTR(dimension));
    if (!dimension) return dimension;
    const int first = PyObject_RichCompareBool(dimension.get(), constants.int_zero, Py_EQ);
    if (first < 0) return Ref();
    if (!first) {
        PyErr_Format(PyExc_ValueError,
                     "jagged array %R has no size in dimension %R: its rows differ in "
                     "length; subscript the array to measure one of its rows",
                     uuid.get(), dimension.get());
        return Ref();
    }
    const Py_ssize_t size = PyObject_Size(ph_value.get());
    if (size < 0) return Ref();
    return Ref::steal(PyLong_FromSsize_t(size));
}

// Size of one dimension of a placeholder array, possibly narrowed by
// subscripts to a sub-array.
PyObject* array_shape_rule(PyObject* globals, PyObject* const* args) {
    PyObject* expression = args[0];
    PyObject* data = args[1];

    Ref array = getattr(expression, ATTR(array));
    if (!array) return nullptr;
    Ref subscripts_class = cv_class(globals, ATTR(Subscripts));
    if (!subscripts_class) return nullptr;
    const int subscripted = PyObject_IsInstance(array.get(), subscripts_class.get());
    if (subscripted < 0) return nullptr;
    subscripts_class.reset();

    Ref value;
    if (subscripted) {
        value = subscripted_size(globals, expression, data, array);
    } else {
        if (!(array = getattr(expression, ATTR(array)))) return nullptr;
        Ref uuid = getattr(array.get(), ATTR(uuid));
        if (!uuid) return nullptr;
        Ref tensors = getattr(data, ATTR(tensor_data));
        if (!tensors) return nullptr;
        const int dense = contains(tensors.get(), uuid.get());
        if (dense < 0) return nullptr;
        value = dense ? dense_size(expression, data, tensors, array, uuid)
                      : jagged_size(expression, data, array, uuid);
    }
    if (!value) return nullptr;
    return constant_result(globals, value.get()).release();
}

// Placeholder used without subscripts: its whole value.
PyObject* placeholder_rule(PyObject* globals, PyObject* const* args) {
    PyObject* expression = args[0];
    PyObject* data = args[1];

    Ref get_value = getattr(data, ATTR(get_value));
    if (!get_value) return nullptr;
    Ref uuid = getattr(expression, ATTR(uuid));
    if (!uuid) return nullptr;
    Ref value = call(get_value.get(), uuid.get(), constants.empty_tuple);
    if (!value) return nullptr;
    return constant_result(globals, value.get()).release();
}

// Decision variable used without subscripts.
PyObject* decision_variable_rule(PyObject* globals, PyObject* const* args) {
    PyObject* expression = args[0];
    PyObject* data = args[1];
    PyObject* var_map = args[2];

    PyObject* scalar_subscripts = constants.empty_tuple;
    const auto read_label = label_read_each_time(expression);
    const int fixed = is_fixed(data, read_label, scalar_subscripts);
    if (fixed < 0) return nullptr;
    if (fixed) {
        auto value = [&] { return fixed_value(data, read_label, scalar_subscripts); };
        return constant_result(globals, value, ConstantBy::position).release();
    }

    auto read_variable = [&] { return Ref::borrow(expression); };
    Ref var_index =
        register_variable(globals, read_variable, scalar_subscripts, data, var_map);
    if (!var_index) return nullptr;
    if (!PyLong_CheckExact(var_index.get()) && var_index.get() != Py_None) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "int",
                     Py_TYPE(var_index.get())->tp_name);
        return nullptr;
    }
    return variable_result(globals, var_index.get()).release();
}

// ---------------------------------------------------------------------------
// Module body.

int leaf_rules_imports(const rules::ModuleBody& body) {
    static const char* const from_substitute[] = {"LinearSubstitutedExpr",
                                                  "_linear_substitute_dispatch", nullptr};
    static const char* const from_ph_expr[] = {"substitute_ph_expr", nullptr};
    static const char* const from_exceptions[] = {"SubstituteException", nullptr};
    static const char* const from_core[] = {"VariableMap", "InstanceData", nullptr};
    if (rules::import_as(body, "calvora", "cv") < 0 ||
        rules::import_from(body, "substitute", 1, from_substitute) < 0 ||
        rules::import_from(body, "substitute_ph_expr", 1, from_ph_expr) < 0 ||
        rules::import_from(body, "calvora.transpiler.exceptions", 0, from_exceptions) < 0 ||
        rules::import_from(body, "calvora.transpiler.core", 0, from_core) < 0)
        return -1;
    return 0;
}

constexpr const char* kDispatch = "_linear_substitute_dispatch";
constexpr const char* kData = "InstanceData";
constexpr const char* kVarMap = "VariableMap";

// A handler of one leaf class, registered on the linear dispatch and bound to `_`.
constexpr rules::FunctionDef leaf_handler(const char* leaf_class, rules::FunctionBody body) {
    return {.name = "_",
            .params = {"expression", "data", "var_map"},
            .annotations = {leaf_class, kData, kVarMap},
            .body = body,
            .dispatcher = kDispatch};
}

const rules::FunctionDef leaf_rules_functions[] = {
    leaf_handler("cv.expression.variables.variable.Subscripts", subscripts_rule),
    {.name = "_get_bound_value",
     .params = {"expr", "subscripts", "data"},
     .annotations = {"cv.expression.Expression", "tuple[int, ...]", kData},
     .returns = "float",
     .body = get_bound_value,
     .doc = "Value of an integer variable's bound for the instance at `subscripts`."},
    leaf_handler("cv.expression.variables.variable.Element", element_rule),
    leaf_handler("cv.expression.expression.Number", number_rule),
    leaf_handler("cv.expression.variables.ArrayShape", array_shape_rule),
    leaf_handler("cv.expression.variables.Placeholder", placeholder_rule),
    leaf_handler("cv.expression.variables.DecisionVariable", decision_variable_rule),
};

// The name tables, as the loader interns them.
const rules::NameTables leaf_rules_names{attr_text, attr_names, global_text, global_names};

}  // namespace

RULES_MODULE(leaf_rules, leaf_rules_names, leaf_rules_imports, leaf_rules_functions)

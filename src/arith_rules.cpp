// Arithmetic of the polynomial form: the combinators that join substituted
// expressions, the higher substitution of binary operators, and the module's
// table; the coefficient maps keyed by tuples of variable indices are summed
// and multiplied in arith_coeff.cpp.
//
// Each function follows twin/arith_rules.py step for step (see support.hpp):
// the same reads of `.expr`, `.coeff` and `.constant`, the same isinstance
// checks in the same order, and every module global (the host's classes,
// `higher_substitute`, and this module's own `add_coeff`, `mul_expr`, ...)
// read at its use, so a caller's rebinding is obeyed.
#include "rules_python.hpp"

#include "arith_coeff.hpp"
#include "arith_dict.hpp"
#include "poly_leaf.hpp"

using arith::CoeffPair;
using rules::call;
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

// Two polynomial leaves folded into one:
// <combine>(left.expr.coeff, left.expr.constant, right.expr.coeff,
// right.expr.constant), unpacked and wrapped as a new polynomial leaf. While
// the global is still this module's own function, its body runs directly and
// the pair is never built.
Ref fold_leaves(PyObject* globals, rules::GlobalName& combine_name, rules::FunctionBody own,
                arith::CoeffCore core, PyObject* left, PyObject* right) {
    Ref combine = get_global(globals, combine_name);
    if (!combine) return combine;
    Ref lc = poly_attr(left, ATTR(coeff));
    Ref lk = lc ? poly_attr(left, ATTR(constant)) : Ref();
    Ref rc = lk ? poly_attr(right, ATTR(coeff)) : Ref();
    Ref rk = rc ? poly_attr(right, ATTR(constant)) : Ref();
    if (!rk) return rk;
    if (rules::function_body(combine.get()) == own) {
        PyObject* const args[4] = {lc.get(), lk.get(), rc.get(), rk.get()};
        CoeffPair pair;
        if (core(args, pair) < 0) return Ref();
        Ref constant = Ref::steal(PyFloat_FromDouble(pair.constant));
        if (!constant) return constant;
        return rules::make_leaf(globals, leaf_classes(), pair.map.get(), constant.get());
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

// sum.operands + other.operands when `other_is_sum`, else sum.operands +
// [other]: the operands of a flat sum that takes in `other`.
Ref sum_operands(PyObject* sum, PyObject* other, bool other_is_sum) {
    Ref a = getattr(sum, ATTR(operands));
    if (!a) return a;
    Ref b = other_is_sum ? getattr(other, ATTR(operands)) : rules::list_of(other);
    if (!b) return b;
    return Ref::steal(PyNumber_Add(a.get(), b.get()));
}

// ---------------------------------------------------------------------------
// The functions of the module, in the order the module body creates them.

// Sum of two substituted expressions; sums stay flat.
PyObject* add_expr(PyObject* globals, PyObject* const* args) {
    PyObject* left = args[0];
    PyObject* right = args[1];

    int both = is_instance(globals, left, GLOBAL(SubsExprNode));
    if (both > 0) both = is_instance(globals, right, GLOBAL(SubsExprNode));
    if (both < 0) return nullptr;
    if (both)
        return fold_leaves(globals, GLOBAL(add_coeff), arith::add_coeff, arith::add_coeff_core, left, right)
            .release();

    const int left_sum = is_instance(globals, left, GLOBAL(SubsExprAdd));
    if (left_sum < 0) return nullptr;
    int right_sum = 0;
    if (left_sum) {
        right_sum = is_instance(globals, right, GLOBAL(SubsExprAdd));
        if (right_sum < 0) return nullptr;
    }
    Ref cls;
    Ref operands;
    if (left_sum) {  // left.operands + right.operands, or + [right]
        if (!(cls = get_global(globals, GLOBAL(SubsExprAdd)))) return nullptr;
        operands = sum_operands(left, right, right_sum);
    } else {
        right_sum = is_instance(globals, right, GLOBAL(SubsExprAdd));
        if (right_sum < 0 || !(cls = get_global(globals, GLOBAL(SubsExprAdd)))) return nullptr;
        // right.operands + [left], or [left, right]
        operands = right_sum ? sum_operands(right, left, false) : rules::list_of(left, right);
    }
    if (!operands) return nullptr;
    return call(cls.get(), operands.get()).release();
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
        return fold_leaves(globals, GLOBAL(mul_coeff), arith::mul_coeff, arith::mul_coeff_core, left, right)
            .release();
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

// <combine>(left, higher_substitute(expression.right, data, var_map)), the
// combinator a module global: the end of the addition and multiplication
// branches, whose left side is substituted already.
PyObject* combine_with_right(PyObject* globals, rules::GlobalName& combine_name, PyObject* left,
                             PyObject* expression, PyObject* data, PyObject* var_map) {
    Ref right = substitute_side(globals, GLOBAL(higher_substitute), expression, ATTR(right), data, var_map);
    if (!right) return nullptr;
    Ref combine = get_global(globals, combine_name);
    if (!combine) return nullptr;
    return call(combine.get(), left, right.get()).release();
}

// Addition.
PyObject* add_branch(PyObject* globals, PyObject* expression, PyObject* data, PyObject* var_map) {
    Ref left = substitute_side(globals, GLOBAL(higher_substitute), expression, ATTR(left), data, var_map);
    if (!left) return nullptr;
    return combine_with_right(globals, GLOBAL(add_expr), left.get(), expression, data, var_map);
}

// Multiplication; a zero left factor answers without the right one.
PyObject* mul_branch(PyObject* globals, PyObject* expression, PyObject* data, PyObject* var_map) {
    Ref left = substitute_side(globals, GLOBAL(higher_substitute), expression, ATTR(left), data, var_map);
    if (!left) return nullptr;
    int zero = is_instance(globals, left.get(), GLOBAL(SubsExprNode));
    if (zero > 0) zero = is_zero_leaf(left.get());
    if (zero < 0) return nullptr;
    if (zero) return rules::make_zero_leaf(globals, leaf_classes(), rules::ConstantBy::keyword).release();
    return combine_with_right(globals, GLOBAL(mul_expr), left.get(), expression, data, var_map);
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

int arith_rules_imports(const rules::ModuleBody& body) {
    static const char* const from_core[] = {"VariableMap", "InstanceData", nullptr};
    static const char* const from_linear[] = {"linear_substitute", nullptr};
    static const char* const from_substitute[] = {
        "HigherSubstitutedExprTree", "SubsExprAdd", "SubsExprMul", "SubsExprNode", "SubsExprPower",
        "PolySubstitutedExpr", "higher_substitute", "_higher_substitute", nullptr};
    if (rules::import_as(body, "typing", "typ") < 0 || rules::import_as(body, "calvora", "cv") < 0 ||
        rules::import_from(body, "calvora.transpiler.core", 0, from_core) < 0 ||
        rules::import_from(body, "calvora.transpiler.core.substitute.linear_substitute", 0,
                           from_linear) < 0 ||
        rules::import_from(body, "substitute", 1, from_substitute) < 0)
        return -1;
    return 0;
}

constexpr const char* kCoeffMap = "typ.Dict[typ.Tuple[int, ...], float]";
constexpr const char* kTree = "HigherSubstitutedExprTree";

const rules::FunctionDef arith_rules_functions[] = {
    {.name = "add_coeff",
     .params = {"left_coeff", "left_constant", "right_coeff", "right_constant"},
     .annotations = {kCoeffMap, "float", kCoeffMap, "float"},
     .body = arith::add_coeff,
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
     .body = arith::mul_coeff,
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

// Higher substitution of sums: the host walks the index set; this module
// hands it a fresh zero accumulator and the combinator that adds the terms.
#include "support.hpp"

using rules::call;
using rules::get_global;
using rules::Ref;

namespace {

#define SUM_NAMES(X) \
    X(SubsExprNode) X(PolySubstitutedExpr) X(sum_substitution) X(higher_substitute) X(add_expr)

RULES_NAME_TABLE(SUM_NAMES)

PyObject* float_zero;

// sum_substitution(SubsExprNode(PolySubstitutedExpr({}, 0.0)), higher_substitute,
//                  add_expr, expression, data, var_map)
PyObject* sum_rule(PyObject* globals, PyObject* const* args) {
    Ref node_class = get_global(globals, N(SubsExprNode));
    if (!node_class) return nullptr;
    Ref poly_class = get_global(globals, N(PolySubstitutedExpr));
    if (!poly_class) return nullptr;
    Ref coeff = Ref::steal(PyDict_New());
    if (!coeff) return nullptr;
    Ref poly = call(poly_class.get(), coeff.get(), float_zero);
    if (!poly) return nullptr;
    Ref result = call(node_class.get(), poly.get());
    if (!result) return nullptr;

    Ref walk = get_global(globals, N(sum_substitution));
    if (!walk) return nullptr;
    Ref substitute = get_global(globals, N(higher_substitute));
    if (!substitute) return nullptr;
    Ref combine = get_global(globals, N(add_expr));
    if (!combine) return nullptr;
    return call(walk.get(), result.get(), substitute.get(), combine.get(), args[0], args[1], args[2])
        .release();
}

const rules::FunctionDef sum_def = {"_",
                                    3,
                                    {"expression", "data", "var_map"},
                                    {"cv.expression.sum.SumOperator", "InstanceData", "VariableMap"},
                                    "HigherSubstitutedExprTree",
                                    sum_rule,
                                    nullptr};

int sum_rules_body(PyObject* module) {
    if (intern_module_names() < 0) return -1;
    if (!float_zero && !(float_zero = PyFloat_FromDouble(0.0))) return -1;
    PyObject* g = PyModule_GetDict(module);

    static const char* const from_core[] = {"VariableMap", "InstanceData", nullptr};
    static const char* const from_linear[] = {"sum_substitution", nullptr};
    static const char* const from_substitute[] = {"HigherSubstitutedExprTree", "SubsExprNode",
                                                  "PolySubstitutedExpr", "higher_substitute",
                                                  "_higher_substitute", nullptr};
    static const char* const from_arith[] = {"add_expr", nullptr};
    if (rules::import_as(g, "calvora", "cv") < 0 ||
        rules::import_from(g, "calvora.transpiler.core", 0, from_core) < 0 ||
        rules::import_from(g, "calvora.transpiler.core.substitute.linear_substitute", 0,
                           from_linear) < 0 ||
        rules::import_from(g, "substitute", 1, from_substitute) < 0 ||
        rules::import_from(g, "arith_rules", 1, from_arith) < 0)
        return -1;
    return rules::create_and_register(module, "_higher_substitute", sum_def, "_");
}

}  // namespace

RULES_MODULE(sum_rules, sum_rules_body)

// Higher substitution of sums: the host walks the index set; this module
// hands it a fresh zero accumulator and the combinator that adds the terms.
//
// The handler follows twin/sum_rules.py step for step and reads every module
// global at its use (see support.hpp): a caller who rebinds `add_expr` or
// `sum_substitution` in this module is obeyed at the next call.
#include "poly_leaf.hpp"

using rules::call;
using rules::get_global;
using rules::Ref;

namespace {

#define SUM_ATTRS(X)
#define SUM_GLOBALS(X) \
    X(SubsExprNode) X(PolySubstitutedExpr) X(sum_substitution) X(higher_substitute) X(add_expr)

RULES_ATTR_NAMES(SUM_ATTRS)
RULES_GLOBAL_NAMES(SUM_GLOBALS)

// sum_substitution(SubsExprNode(PolySubstitutedExpr({}, 0.0)), higher_substitute,
//                  add_expr, expression, data, var_map)
PyObject* sum_rule(PyObject* globals, PyObject* const* args) {
    Ref result = rules::make_zero_leaf(globals, {GLOBAL(SubsExprNode), GLOBAL(PolySubstitutedExpr)},
                                       rules::ConstantBy::position);
    if (!result) return nullptr;
    Ref walk = get_global(globals, GLOBAL(sum_substitution));
    if (!walk) return nullptr;
    Ref substitute = get_global(globals, GLOBAL(higher_substitute));
    if (!substitute) return nullptr;
    Ref combine = get_global(globals, GLOBAL(add_expr));
    if (!combine) return nullptr;
    return call(walk.get(), result.get(), substitute.get(), combine.get(), args[0], args[1], args[2])
        .release();
}

// ---------------------------------------------------------------------------
// Module body.

int sum_rules_imports(const rules::ModuleBody& body) {
    static const char* const from_core[] = {"VariableMap", "InstanceData", nullptr};
    static const char* const from_linear[] = {"sum_substitution", nullptr};
    static const char* const from_substitute[] = {"HigherSubstitutedExprTree", "SubsExprNode",
                                                  "PolySubstitutedExpr", "higher_substitute",
                                                  "_higher_substitute", nullptr};
    static const char* const from_arith[] = {"add_expr", nullptr};
    if (rules::import_as(body, "calvora", "cv") < 0 ||
        rules::import_from(body, "calvora.transpiler.core", 0, from_core) < 0 ||
        rules::import_from(body, "calvora.transpiler.core.substitute.linear_substitute", 0,
                           from_linear) < 0 ||
        rules::import_from(body, "substitute", 1, from_substitute) < 0 ||
        rules::import_from(body, "arith_rules", 1, from_arith) < 0)
        return -1;
    return 0;
}

const rules::FunctionDef sum_rules_functions[] = {
    {.name = "_",
     .params = {"expression", "data", "var_map"},
     .annotations = {"cv.expression.sum.SumOperator", "InstanceData", "VariableMap"},
     .returns = "HigherSubstitutedExprTree",
     .body = sum_rule,
     .dispatcher = "_higher_substitute"},
};

// The name tables, as the loader interns them.
const rules::NameTables sum_rules_names{attr_text, attr_names, global_text, global_names};

}  // namespace

RULES_MODULE(sum_rules, sum_rules_names, sum_rules_imports, sum_rules_functions)

// The polynomial leaf, SubsExprNode(PolySubstitutedExpr(coeff, constant)),
// as arith_rules and sum_rules build it. The classes are module globals of
// the module that builds it, read at every build, node class first.
#pragma once

#include "rules_python.hpp"

#include "support.hpp"

namespace rules {

struct LeafClasses {
    GlobalName& node;  // SubsExprNode
    GlobalName& poly;  // PolySubstitutedExpr
};

// SubsExprNode(PolySubstitutedExpr(coeff, constant))
inline Ref make_leaf(PyObject* globals, LeafClasses classes, PyObject* coeff, PyObject* constant) {
    Ref node_class = get_global(globals, classes.node);
    if (!node_class) return node_class;
    Ref poly_class = get_global(globals, classes.poly);
    if (!poly_class) return poly_class;
    Ref poly = call(poly_class.get(), coeff, constant);
    if (!poly) return poly;
    return call(node_class.get(), poly.get());
}

// How the zero leaf passes its constant: the combinators and the sum handler
// pass it by position, the operator handler by keyword, as their twins do (a
// host class may tell the two calls apart).
enum class ConstantBy { position, keyword };

// SubsExprNode(PolySubstitutedExpr({}, 0.0)), new objects each time.
inline Ref make_zero_leaf(PyObject* globals, LeafClasses classes, ConstantBy how) {
    Ref node_class = get_global(globals, classes.node);
    if (!node_class) return node_class;
    Ref poly_class = get_global(globals, classes.poly);
    if (!poly_class) return poly_class;
    Ref coeff = Ref::steal(PyDict_New());
    if (!coeff) return coeff;
    PyObject* zero = constants.float_zero;
    Ref poly = how == ConstantBy::keyword
                   ? call_kw(poly_class.get(), constants.kw_constant, coeff.get(), zero)
                   : call(poly_class.get(), coeff.get(), zero);
    if (!poly) return poly;
    return call(node_class.get(), poly.get());
}

}  // namespace rules

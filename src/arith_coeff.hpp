// The coefficient arithmetic of arith_rules: `add_coeff` and `mul_coeff` on
// maps from tuples of variable indices to coefficients (arith_coeff.cpp).
// The combinators of arith_rules.cpp fold two polynomial leaves with them.
#pragma once

#include "rules_python.hpp"

#include "support.hpp"

namespace arith {

// What add_coeff and mul_coeff compute, before it is packed as their pair.
struct CoeffPair {
    rules::Ref map;
    double constant = 0.0;
};

// The bodies of add_coeff and mul_coeff on their four arguments (left_coeff,
// left_constant, right_coeff, right_constant), without the pair: 0 with
// `out` filled, or -1 with an error set.
//  - add: right_coeff added into left_coeff in place; left_coeff, and the
//    sum of the constants.
//  - mul: (L + a) * (R + b) term by term into a new map; that map, and a * b.
using CoeffCore = int (*)(PyObject* const* args, CoeffPair& out);
int add_coeff_core(PyObject* const* args, CoeffPair& out);
int mul_coeff_core(PyObject* const* args, CoeffPair& out);

// The module's functions add_coeff and mul_coeff: (map, constant).
PyObject* add_coeff(PyObject* globals, PyObject* const* args);
PyObject* mul_coeff(PyObject* globals, PyObject* const* args);

}  // namespace arith

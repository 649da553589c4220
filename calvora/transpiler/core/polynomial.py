"""Evaluation of substituted trees into normalised polynomials."""

import operator

from calvora.transpiler.exceptions import SubstituteException

from .substitute.higher_subsititute.substitute import (
    SubsExprAdd,
    SubsExprMul,
    SubsExprNode,
    SubsExprPower,
)


def _add_into(target, terms):
    for key, value in terms.items():
        target[key] = target.get(key, 0.0) + value


def _multiply(left, right):
    left_terms, left_constant = left
    right_terms, right_constant = right
    terms = {}
    for key, value in left_terms.items():
        terms[key] = terms.get(key, 0.0) + value * right_constant
        for right_key, right_value in right_terms.items():
            product = tuple(sorted(key + right_key))
            terms[product] = terms.get(product, 0.0) + value * right_value
    for key, value in right_terms.items():
        terms[key] = terms.get(key, 0.0) + value * left_constant
    return terms, left_constant * right_constant


def _drop_zeros(terms):
    return {key: value for key, value in terms.items() if value != 0.0}


def _evaluate(tree):
    # Returns (terms, constant) with sorted keys; terms is always a new dict.
    if isinstance(tree, SubsExprNode):
        terms = {}
        constant = float(tree.expr.constant)
        for key, value in tree.expr.coeff.items():
            key = tuple(sorted(key))
            if key:
                terms[key] = terms.get(key, 0.0) + float(value)
            else:
                constant += float(value)
        return terms, constant
    if isinstance(tree, SubsExprAdd):
        terms = {}
        constant = 0.0
        for operand in tree.operands:
            operand_terms, operand_constant = _evaluate(operand)
            _add_into(terms, operand_terms)
            constant += operand_constant
        return terms, constant
    if isinstance(tree, SubsExprMul):
        result = ({}, 1.0)
        for operand in tree.operands:
            result = _multiply(result, _evaluate(operand))
            result = (_drop_zeros(result[0]), result[1])
        return result
    if isinstance(tree, SubsExprPower):
        base = _evaluate(tree.operand)
        base = (_drop_zeros(base[0]), base[1])
        exponent = operator.index(tree.exponent)
        if exponent < 0:
            if base[0]:
                raise SubstituteException("negative power {} of a non-constant polynomial".format(exponent))
            return {}, base[1] ** exponent
        result = ({}, 1.0)
        while exponent:
            if exponent & 1:
                result = _multiply(result, base)
            exponent >>= 1
            if exponent:
                base = _multiply(base, base)
        return result
    raise TypeError("not a substituted expression: {!r}".format(tree))


def normalize(tree):
    """Evaluate a ``HigherSubstitutedExprTree`` into (terms, constant).

    ``terms`` maps sorted tuples of variable indices (one per factor, so the
    square of variable 2 is ``(2, 2)``) to float coefficients; like terms are
    combined and zero terms dropped. An empty key adds to the constant. The
    maps of the tree are only read.
    """
    terms, constant = _evaluate(tree)
    return _drop_zeros(terms), constant

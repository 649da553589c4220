"""Linear form of expressions and the linear dispatcher.

The leaf handlers (numbers, elements, placeholders, array shapes, decision
variables and subscripted nodes) are registered by the rule module
``leaf_rules``; this module handles the arithmetic nodes and sums.
"""

import functools

from calvora.expression.expression import Add, Div, Mul, Power
from calvora.expression.sum import SumOperator
from calvora.transpiler.exceptions import SubstituteException


class LinearSubstitutedExpr:
    """A linear form: ``coeff`` maps variable index to coefficient, plus ``constant``."""

    __slots__ = ("coeff", "constant")

    def __init__(self, coeff=None, constant=0.0):
        self.coeff = {} if coeff is None else coeff
        self.constant = constant

    def __eq__(self, other):
        if not isinstance(other, LinearSubstitutedExpr):
            return NotImplemented
        return self.coeff == other.coeff and self.constant == other.constant

    __hash__ = None

    def __repr__(self):
        return "LinearSubstitutedExpr(coeff={!r}, constant={!r})".format(self.coeff, self.constant)


@functools.singledispatch
def _linear_substitute_dispatch(expression, data, var_map):
    raise SubstituteException("{} is not supported.".format(type(expression)))


def _add(left, right):
    coeff = dict(left.coeff)
    for index, value in right.coeff.items():
        coeff[index] = coeff.get(index, 0) + value
    return LinearSubstitutedExpr(coeff, left.constant + right.constant)


def _scale(linear, factor):
    coeff = {index: value * factor for index, value in linear.coeff.items()}
    return LinearSubstitutedExpr(coeff, linear.constant * factor)


@_linear_substitute_dispatch.register(Add)
def _linear_add(expression, data, var_map):
    left = _linear_substitute_dispatch(expression.left, data, var_map)
    right = _linear_substitute_dispatch(expression.right, data, var_map)
    return _add(left, right)


@_linear_substitute_dispatch.register(Mul)
def _linear_mul(expression, data, var_map):
    left = _linear_substitute_dispatch(expression.left, data, var_map)
    right = _linear_substitute_dispatch(expression.right, data, var_map)
    if not left.coeff:
        return _scale(right, left.constant)
    if not right.coeff:
        return _scale(left, right.constant)
    raise SubstituteException("product of two variable terms is not linear: {!r}".format(expression))


@_linear_substitute_dispatch.register(Div)
def _linear_div(expression, data, var_map):
    left = _linear_substitute_dispatch(expression.left, data, var_map)
    right = _linear_substitute_dispatch(expression.right, data, var_map)
    if right.coeff:
        raise SubstituteException("division by a variable term is not linear: {!r}".format(expression))
    coeff = {index: value / right.constant for index, value in left.coeff.items()}
    return LinearSubstitutedExpr(coeff, left.constant / right.constant)


@_linear_substitute_dispatch.register(Power)
def _linear_power(expression, data, var_map):
    base = _linear_substitute_dispatch(expression.left, data, var_map)
    exponent = _linear_substitute_dispatch(expression.right, data, var_map)
    if base.coeff or exponent.coeff:
        raise SubstituteException("power of a variable term is not linear: {!r}".format(expression))
    return LinearSubstitutedExpr({}, base.constant**exponent.constant)


@_linear_substitute_dispatch.register(SumOperator)
def _linear_sum(expression, data, var_map):
    from . import linear_substitute, sum_substitution

    return sum_substitution(LinearSubstitutedExpr(), linear_substitute, _add, expression, data, var_map)

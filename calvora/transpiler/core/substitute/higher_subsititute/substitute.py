"""Polynomial form of expressions and the higher dispatcher.

Binary operators and sums get their handlers from the rule modules
``arith_rules`` and ``sum_rules``; every other node goes through its linear
form. Results are either polynomial leaves or unevaluated trees of sums,
products and powers (see ``calvora.transpiler.core.polynomial.normalize``).
"""

import functools
import typing

from calvora.transpiler.core.substitute.linear_substitute import linear_substitute


class PolySubstitutedExpr:
    """A polynomial: ``coeff`` maps tuples of variable indices to coefficients."""

    __slots__ = ("coeff", "constant")

    def __init__(self, coeff=None, constant=0.0):
        self.coeff = {} if coeff is None else coeff
        self.constant = constant

    def __eq__(self, other):
        if not isinstance(other, PolySubstitutedExpr):
            return NotImplemented
        return self.coeff == other.coeff and self.constant == other.constant

    __hash__ = None

    def __repr__(self):
        return "PolySubstitutedExpr({!r}, {!r})".format(self.coeff, self.constant)


class SubsExprNode:
    """A polynomial leaf; ``expr`` is a ``PolySubstitutedExpr``."""

    __slots__ = ("expr",)

    def __init__(self, expr):
        self.expr = expr

    def __eq__(self, other):
        if not isinstance(other, SubsExprNode):
            return NotImplemented
        return self.expr == other.expr

    __hash__ = None

    def __repr__(self):
        return "SubsExprNode({!r})".format(self.expr)


class SubsExprAdd:
    """An unevaluated sum of ``operands`` (a list)."""

    __slots__ = ("operands",)

    def __init__(self, operands):
        self.operands = operands

    def __eq__(self, other):
        if not isinstance(other, SubsExprAdd):
            return NotImplemented
        return list(self.operands) == list(other.operands)

    __hash__ = None

    def __repr__(self):
        return "SubsExprAdd({!r})".format(self.operands)


class SubsExprMul:
    """An unevaluated product of ``operands`` (a list of two factors)."""

    __slots__ = ("operands",)

    def __init__(self, operands):
        self.operands = operands

    def __eq__(self, other):
        if not isinstance(other, SubsExprMul):
            return NotImplemented
        return list(self.operands) == list(other.operands)

    __hash__ = None

    def __repr__(self):
        return "SubsExprMul({!r})".format(self.operands)


class SubsExprPower:
    """An unevaluated power ``operand ** exponent``."""

    __slots__ = ("operand", "exponent")

    def __init__(self, operand, exponent):
        self.operand = operand
        self.exponent = exponent

    def __eq__(self, other):
        if not isinstance(other, SubsExprPower):
            return NotImplemented
        return self.operand == other.operand and self.exponent == other.exponent

    __hash__ = None

    def __repr__(self):
        return "SubsExprPower({!r}, {!r})".format(self.operand, self.exponent)


HigherSubstitutedExprTree = typing.Union[SubsExprNode, SubsExprAdd, SubsExprMul, SubsExprPower]


@functools.singledispatch
def _higher_substitute(expression, data, var_map):
    linear = linear_substitute(expression, data, var_map)
    coeff = {(index,): value for index, value in linear.coeff.items()}
    return SubsExprNode(PolySubstitutedExpr(coeff, linear.constant))


def higher_substitute(node, data, var_map):
    """The polynomial form of ``node`` under the instance data ``data``."""
    return _higher_substitute(node, data, var_map)

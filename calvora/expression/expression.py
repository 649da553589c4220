"""Core expression nodes: the base class, numbers and binary operators.

Expressions are plain trees. Operators build new nodes and never simplify;
plain numbers met by an operator are wrapped as ``Number`` so that every
operand of a node is itself a node.
"""

import numbers

import numpy as np


def is_number(value):
    """True for the plain numbers that ``wrap`` turns into ``Number`` nodes."""
    return isinstance(value, (numbers.Number, np.number, np.bool_)) and not isinstance(value, Expression)


def wrap(value):
    """Return ``value`` as an expression node (numbers become ``Number``)."""
    if isinstance(value, Expression):
        return value
    if is_number(value):
        return Number(value)
    raise TypeError("cannot use a value of type {} in an expression".format(type(value).__name__))


def _operand(value):
    # Like wrap, but None tells the operator method to return NotImplemented.
    if isinstance(value, Expression):
        return value
    if is_number(value):
        return Number(value)
    return None


def _minus(node):
    return Mul(Number(-1), node)


class Expression:
    """Base class of every node of a model expression.

    Equality and hashing are by identity: ``==`` never builds a constraint.
    """

    # Keep numpy from broadcasting over our nodes: ``np.float64(2) * x`` must
    # come back to ``__rmul__`` with the scalar.
    __array_ufunc__ = None
    # Subscripting is not iteration; without this, classes that define
    # __getitem__ would be iterable without end.
    __iter__ = None

    def is_operatable(self):
        """Truthy when the expression holds no decision variable, so that its
        value can be computed from the instance data alone."""
        return True

    def __add__(self, other):
        other = _operand(other)
        return NotImplemented if other is None else Add(self, other)

    def __radd__(self, other):
        other = _operand(other)
        return NotImplemented if other is None else Add(other, self)

    def __sub__(self, other):
        other = _operand(other)
        return NotImplemented if other is None else Add(self, _minus(other))

    def __rsub__(self, other):
        other = _operand(other)
        return NotImplemented if other is None else Add(other, _minus(self))

    def __mul__(self, other):
        other = _operand(other)
        return NotImplemented if other is None else Mul(self, other)

    def __rmul__(self, other):
        other = _operand(other)
        return NotImplemented if other is None else Mul(other, self)

    def __truediv__(self, other):
        other = _operand(other)
        return NotImplemented if other is None else Div(self, other)

    def __rtruediv__(self, other):
        other = _operand(other)
        return NotImplemented if other is None else Div(other, self)

    def __pow__(self, other):
        other = _operand(other)
        return NotImplemented if other is None else Power(self, other)

    def __rpow__(self, other):
        other = _operand(other)
        return NotImplemented if other is None else Power(other, self)

    def __neg__(self):
        return _minus(self)

    def __pos__(self):
        return self


class Number(Expression):
    """A numeric literal; ``value`` is kept exactly as given."""

    def __init__(self, value):
        self.value = value

    def __repr__(self):
        return repr(self.value)


class BinaryOperator(Expression):
    """A node with two operands, ``left`` and ``right``."""

    symbol = "?"

    def __init__(self, left, right):
        self.left = wrap(left)
        self.right = wrap(right)

    def is_operatable(self):
        return bool(self.left.is_operatable()) and bool(self.right.is_operatable())

    def __repr__(self):
        return "({!r} {} {!r})".format(self.left, self.symbol, self.right)


class Add(BinaryOperator):
    symbol = "+"


class Mul(BinaryOperator):
    symbol = "*"


class Power(BinaryOperator):
    symbol = "**"


class Div(BinaryOperator):
    symbol = "/"

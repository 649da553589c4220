"""Sums over the values of an element."""

from .expression import Expression, wrap
from .variables.variable import Element


class SumOperator(Expression):
    """The sum of ``operand`` over the values of ``element``.

    ``condition``, when given, is an expression of data only; a term is kept
    for the element values at which it evaluates truthy.
    """

    def __init__(self, element, operand, condition=None):
        if not isinstance(element, Element):
            raise TypeError("a sum runs over an Element")
        self.element = element
        self.operand = wrap(operand)
        self.condition = None if condition is None else wrap(condition)

    def is_operatable(self):
        if self.condition is not None and not self.condition.is_operatable():
            return False
        return bool(self.operand.is_operatable())

    def __repr__(self):
        return "sum({!r}, {!r})".format(self.element, self.operand)


def sum(element, operand, condition=None):
    """Build a sum node.

    ``element`` may be a tuple of elements, giving nested sums with the
    first element outermost; ``condition`` then applies to the innermost sum.
    """
    if isinstance(element, (tuple, list)):
        if not element:
            raise ValueError("a sum needs at least one element")
        *outer, inner = element
        node = SumOperator(inner, operand, condition)
        for el in reversed(outer):
            node = SumOperator(el, node)
        return node
    return SumOperator(element, operand, condition)

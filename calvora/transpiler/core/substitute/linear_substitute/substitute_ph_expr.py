"""Evaluation of expressions that hold no decision variable."""

import operator

from calvora.expression.expression import Add, Div, Mul, Number, Power
from calvora.expression.sum import SumOperator
from calvora.expression.variables.deci_vars import DecisionVariable
from calvora.expression.variables.variable import ArrayShape, Element, Placeholder, Subscripts
from calvora.transpiler.exceptions import SubstituteException


def as_index(value, what="subscript"):
    """``value`` as an int subscript or range end; a float must be integral."""
    if type(value) is int:
        return value
    result = int(value)
    if isinstance(value, float) and result != value:
        raise ValueError("{} {} is not a whole number".format(what, value))
    return result


def element_range(element, data):
    """The values an element runs over, as a range."""
    belong_to = element.belong_to
    if isinstance(belong_to, tuple):
        start, end = belong_to
        start = as_index(substitute_ph_expr(start, data), "range start")
        end = as_index(substitute_ph_expr(end, data), "range end")
        return range(start, end)
    return range(as_index(substitute_ph_expr(belong_to, data), "range end"))


def array_size(value, dimension, label):
    """Size of one dimension of a placeholder value (dense array or ragged list)."""
    shape = getattr(value, "shape", None)
    if shape is not None:
        if dimension >= len(shape):
            raise ValueError("{} has no dimension {}".format(label, dimension))
        return shape[dimension]
    if dimension == 0:
        return len(value)
    raise ValueError(
        "the rows of {} differ in length, so its dimension {} has no single size; "
        "subscript it to measure one row".format(label, dimension)
    )


def _subscripts(node, data):
    return tuple(as_index(substitute_ph_expr(s, data)) for s in node.subscripts)


def substitute_ph_expr(expr, data):
    """The value of an expression of numbers, elements and placeholders."""
    if isinstance(expr, Number):
        return expr.value
    if isinstance(expr, Element):
        try:
            return data.indices[expr.uuid]
        except KeyError:
            raise SubstituteException("element {!r} is used outside of its sum".format(expr.name)) from None
    if isinstance(expr, Placeholder):
        return data.get_value(expr.uuid, ())
    if isinstance(expr, Subscripts):
        if not isinstance(expr.variable, Placeholder):
            raise SubstituteException("{!r} is a decision variable, not data".format(expr))
        return data.get_value(expr.variable.uuid, _subscripts(expr, data))
    if isinstance(expr, ArrayShape):
        array = expr.array
        if isinstance(array, Subscripts):
            value = data.get_value(array.variable.uuid, _subscripts(array, data))
        else:
            value = data.get_value(array.uuid, ())
        return array_size(value, expr.dimension, repr(array))
    if isinstance(expr, Add):
        return substitute_ph_expr(expr.left, data) + substitute_ph_expr(expr.right, data)
    if isinstance(expr, Mul):
        return substitute_ph_expr(expr.left, data) * substitute_ph_expr(expr.right, data)
    if isinstance(expr, Div):
        return substitute_ph_expr(expr.left, data) / substitute_ph_expr(expr.right, data)
    if isinstance(expr, Power):
        return substitute_ph_expr(expr.left, data) ** substitute_ph_expr(expr.right, data)
    if isinstance(expr, SumOperator):
        from . import sum_substitution

        return sum_substitution(0, lambda e, d, _: substitute_ph_expr(e, d), operator.add, expr, data, None)
    if isinstance(expr, DecisionVariable):
        raise SubstituteException("{!r} is a decision variable, not data".format(expr))
    raise SubstituteException("{} is not supported.".format(type(expr)))

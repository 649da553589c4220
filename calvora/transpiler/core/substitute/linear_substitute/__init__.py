"""Linear substitution: expressions to ``LinearSubstitutedExpr``."""

from .substitute import LinearSubstitutedExpr, _linear_substitute_dispatch
from .substitute_ph_expr import element_range, substitute_ph_expr


def linear_substitute(node, data, var_map):
    """The linear form of ``node`` under the instance data ``data``."""
    return _linear_substitute_dispatch(node, data, var_map)


_UNSET = object()


def sum_substitution(result, substitute, add, expression, data, var_map):
    """Substitute a sum term by term.

    For each value of the sum's element, the element's index is set in
    ``data.indices``, the operand is substituted with ``substitute`` and added
    to the running ``result`` with ``add(result, term)``. The index entry is
    restored afterwards, also when a term fails.
    """
    element = expression.element
    values = element_range(element, data)
    indices = data.indices
    previous = indices.get(element.uuid, _UNSET)
    try:
        for value in values:
            indices[element.uuid] = value
            if expression.condition is not None and not substitute_ph_expr(expression.condition, data):
                continue
            result = add(result, substitute(expression.operand, data, var_map))
    finally:
        if previous is _UNSET:
            indices.pop(element.uuid, None)
        else:
            indices[element.uuid] = previous
    return result


try:
    from . import leaf_rules  # registers the leaf handlers
except ImportError:
    from .._rule_modules import raise_if_missing

    raise_if_missing(__name__, ("leaf_rules",))
    raise

__all__ = [
    "LinearSubstitutedExpr",
    "element_range",
    "leaf_rules",
    "linear_substitute",
    "substitute_ph_expr",
    "sum_substitution",
]

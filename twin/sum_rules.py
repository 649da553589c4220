"""Plain-Python twin of the sum rule module.

Loaded as ``calvora.transpiler.core.substitute.higher_subsititute.sum_rules``,
it registers the higher handler for sum nodes: the host's ``sum_substitution``
walks the sum from a fresh zero leaf and adds the terms with ``add_expr``.
"""

# An import that fails for want of the host (none installed, or one
# without a name imported here) says what the rules need of it, once.
try:
    import calvora as cv
    from calvora.transpiler.core import VariableMap, InstanceData
    from calvora.transpiler.core.substitute.linear_substitute import sum_substitution
    from .substitute import (
        HigherSubstitutedExprTree,
        SubsExprNode,
        PolySubstitutedExpr,
        higher_substitute,
        _higher_substitute,
    )
    from .arith_rules import add_expr
except ImportError as _error:
    _needed = "needs the host package calvora with its transpiler core"
    if _needed not in str(_error):
        _error.msg = (
            "{} (the rule module sum_rules {}, calvora.transpiler.core and its substitute modules: "
            "none is installed here, or this calvora lacks what the rules import)".format(_error, _needed)
        )
        _error.args = (_error.msg,)
    raise


@_higher_substitute.register
def _(
    expression: "cv.expression.sum.SumOperator", data: "InstanceData", var_map: "VariableMap"
) -> "HigherSubstitutedExprTree":
    result = SubsExprNode(PolySubstitutedExpr({}, 0.0))
    return sum_substitution(result, higher_substitute, add_expr, expression, data, var_map)

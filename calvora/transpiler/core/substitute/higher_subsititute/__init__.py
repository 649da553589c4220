"""Polynomial substitution: expressions to ``HigherSubstitutedExprTree``."""

from .substitute import (
    HigherSubstitutedExprTree,
    PolySubstitutedExpr,
    SubsExprAdd,
    SubsExprMul,
    SubsExprNode,
    SubsExprPower,
    higher_substitute,
)

try:
    from . import arith_rules, sum_rules  # register the operator and sum handlers
except ImportError:
    from .._rule_modules import raise_if_missing

    raise_if_missing(__name__, ("arith_rules", "sum_rules"))
    raise

__all__ = [
    "HigherSubstitutedExprTree",
    "PolySubstitutedExpr",
    "SubsExprAdd",
    "SubsExprMul",
    "SubsExprNode",
    "SubsExprPower",
    "arith_rules",
    "higher_substitute",
    "sum_rules",
]

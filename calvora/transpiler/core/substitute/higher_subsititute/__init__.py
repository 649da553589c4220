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
from . import arith_rules, sum_rules  # register the operator and sum handlers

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

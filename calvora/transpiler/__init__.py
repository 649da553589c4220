"""Transpiler of calvora models: substitution of expressions with instance data."""

from . import exceptions
from .exceptions import MissingValueError, SubstituteException
from . import core
from .core import InstanceData, VariableMap, normalize
from .core.substitute.higher_subsititute import higher_substitute
from .core.substitute.linear_substitute import linear_substitute, substitute_ph_expr
from calvora.expression.expression import wrap as _wrap


def substitute(expr, data, var_map=None):
    """Substitute ``expr`` with ``data`` into a normalised polynomial.

    Returns (terms, constant, var_map); ``terms`` is as ``normalize`` gives it
    and its keys are indices of ``var_map`` (a new one unless given).
    """
    if var_map is None:
        var_map = VariableMap()
    terms, constant = normalize(higher_substitute(_wrap(expr), data, var_map))
    return terms, constant, var_map


__all__ = [
    "InstanceData",
    "MissingValueError",
    "SubstituteException",
    "VariableMap",
    "core",
    "exceptions",
    "higher_substitute",
    "linear_substitute",
    "normalize",
    "substitute",
    "substitute_ph_expr",
]

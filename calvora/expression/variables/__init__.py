"""Variables and data nodes of the expression model."""

from .variable import ArrayShape, Element, Placeholder, Subscripts
from .deci_vars import Binary, Continuous, DecisionVariable, Integer
from . import variable, deci_vars

__all__ = [
    "ArrayShape",
    "Binary",
    "Continuous",
    "DecisionVariable",
    "Element",
    "Integer",
    "Placeholder",
    "Subscripts",
    "deci_vars",
    "variable",
]

"""calvora: optimisation models written as symbolic expressions."""

from . import expression
from .expression import BinaryOperator, Expression
from .expression.expression import Add, Div, Mul, Number, Power
from .expression.variables import (
    ArrayShape,
    Binary,
    Continuous,
    DecisionVariable,
    Element,
    Integer,
    Placeholder,
    Subscripts,
)
from .expression.sum import SumOperator, sum

# The transpiler's rule modules resolve names through this package while it is
# still being imported, so everything above must be bound first.
from . import transpiler
from .transpiler import InstanceData, SubstituteException, VariableMap, substitute

__all__ = [
    "Add",
    "ArrayShape",
    "Binary",
    "BinaryOperator",
    "Continuous",
    "DecisionVariable",
    "Div",
    "Element",
    "Expression",
    "InstanceData",
    "Integer",
    "Mul",
    "Number",
    "Placeholder",
    "Power",
    "SubstituteException",
    "SumOperator",
    "Subscripts",
    "VariableMap",
    "expression",
    "substitute",
    "sum",
    "transpiler",
]

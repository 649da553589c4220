"""Expression model of calvora: numbers, operators, data nodes, variables, sums."""

from .expression import Add, BinaryOperator, Div, Expression, Mul, Number, Power
from . import expression
from . import variables
from .variables import (
    ArrayShape,
    Binary,
    Continuous,
    DecisionVariable,
    Element,
    Integer,
    Placeholder,
    Subscripts,
)
from . import sum
from .sum import SumOperator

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
    "Integer",
    "Mul",
    "Number",
    "Placeholder",
    "Power",
    "Subscripts",
    "SumOperator",
    "expression",
    "sum",
    "variables",
]

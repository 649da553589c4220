# Type stubs of the compiled module arith_rules: polynomial coefficient
# arithmetic, the combinators of substituted expressions and the handler of
# binary operators.
import typing as typ

from typing_extensions import TypeAlias

import calvora as cv
from calvora.transpiler.core import InstanceData, VariableMap
from calvora.transpiler.core.substitute.linear_substitute import (
    linear_substitute as linear_substitute,
)

from .substitute import HigherSubstitutedExprTree as HigherSubstitutedExprTree
from .substitute import PolySubstitutedExpr as PolySubstitutedExpr
from .substitute import SubsExprAdd as SubsExprAdd
from .substitute import SubsExprMul as SubsExprMul
from .substitute import SubsExprNode as SubsExprNode
from .substitute import SubsExprPower as SubsExprPower
from .substitute import _higher_substitute as _higher_substitute
from .substitute import higher_substitute as higher_substitute

__version__: str
__build__: str

_Coeff: TypeAlias = typ.Dict[typ.Tuple[int, ...], float]

def add_coeff(
    left_coeff: _Coeff, left_constant: float, right_coeff: _Coeff, right_constant: float
) -> tuple[_Coeff, float]: ...
def add_expr(left: HigherSubstitutedExprTree, right: HigherSubstitutedExprTree) -> HigherSubstitutedExprTree: ...
def mul_coeff(
    left_coeff: _Coeff, left_constant: float, right_coeff: _Coeff, right_constant: float
) -> tuple[_Coeff, float]: ...
def mul_expr(left: HigherSubstitutedExprTree, right: HigherSubstitutedExprTree) -> HigherSubstitutedExprTree: ...
def power_expr(operand: HigherSubstitutedExprTree, exponent: int) -> HigherSubstitutedExprTree: ...
def binary_substitute(
    expression: cv.expression.BinaryOperator, data: InstanceData, var_map: VariableMap
) -> HigherSubstitutedExprTree: ...

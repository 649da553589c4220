# Type stubs of the compiled module sum_rules: the handler of sums.
import calvora as cv
from calvora.transpiler.core import InstanceData, VariableMap
from calvora.transpiler.core.substitute.linear_substitute import (
    sum_substitution as sum_substitution,
)

from .arith_rules import add_expr as add_expr
from .substitute import HigherSubstitutedExprTree as HigherSubstitutedExprTree
from .substitute import PolySubstitutedExpr as PolySubstitutedExpr
from .substitute import SubsExprNode as SubsExprNode
from .substitute import _higher_substitute as _higher_substitute
from .substitute import higher_substitute as higher_substitute

__version__: str
__build__: str

def _(
    expression: cv.expression.sum.SumOperator, data: InstanceData, var_map: VariableMap
) -> HigherSubstitutedExprTree: ...

# Type stubs of the compiled module leaf_rules: the linear handlers of the
# leaves of an expression. The handlers are all bound to `_` in turn; the last
# one bound is the decision-variable handler.
import calvora as cv
from calvora.transpiler.core import InstanceData, VariableMap
from calvora.transpiler.exceptions import SubstituteException as SubstituteException

from .substitute import LinearSubstitutedExpr as LinearSubstitutedExpr
from .substitute import _linear_substitute_dispatch as _linear_substitute_dispatch
from .substitute_ph_expr import substitute_ph_expr as substitute_ph_expr

__version__: str
__build__: str

def _get_bound_value(expr: cv.expression.Expression, subscripts: tuple[int, ...], data: InstanceData) -> float: ...
def _(
    expression: cv.expression.variables.DecisionVariable, data: InstanceData, var_map: VariableMap
) -> LinearSubstitutedExpr: ...

"""The compiled module against the plain-Python twin on generated inputs.

Both must give the same value (types, key order, zero signs; NaN equal to
NaN) and leave their inputs in the same state, or raise the same exception
with the same message (tests/differential.py draws the inputs and compares).
tests/reliability/test_fuzz.py runs the same comparisons at length.
"""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import calvora as cv
import differential as dt
from calvora.expression.expression import BinaryOperator
from calvora.transpiler.core import InstanceData, VariableMap
from calvora.transpiler.core.substitute.higher_subsititute.substitute import higher_substitute

# The inputs span what two sets of inputs spanned: more examples than the
# default keep as many of them in each part.
THOROUGH = settings(deadline=None, max_examples=300)


@pytest.mark.parametrize("name", ["add_coeff", "mul_coeff"])
@THOROUGH
@given(recipe=dt.coeff_calls)
def test_coefficient_maps(arith, twin, name, recipe):
    dt.check_coeff_function(name, recipe, arith, twin)


@pytest.mark.parametrize("name", ["add_expr", "mul_expr"])
@THOROUGH
@given(recipe=dt.expr_calls)
def test_combinators(arith, twin, name, recipe):
    dt.check_expr_function(name, recipe, arith, twin)


x = cv.Binary("x", shape=(3,))
p = cv.Placeholder("p")
zero = cv.Placeholder("zero")
DATA = {p: 2.5, zero: 0}

atoms = st.one_of(
    st.sampled_from([x[0], x[1], x[2], p, zero]),
    st.sampled_from([0, 0.0, 1, 2, -1, 3, 0.5, 2.0, -2.0, 2.7, 4, float("nan")]).map(cv.Number),
)


def _node(parts):
    op, left, right = parts
    return {"+": cv.Add, "*": cv.Mul, "/": cv.Div}[op](left, right)


# Exponents are atoms: a tower of powers in a divisor would be evaluated by
# the host's linear substitution with int arithmetic of unbounded size.
expressions = st.recursive(
    atoms,
    lambda inner: st.one_of(
        st.tuples(st.sampled_from(["+", "*", "/"]), inner, inner).map(_node),
        st.tuples(inner, atoms).map(lambda t: cv.Power(t[0], t[1])),
    ),
    max_leaves=8,
)


@pytest.fixture
def twin_walk(twin, monkeypatch):
    """Routes the twin's operand substitutions of binary nodes back to the twin."""

    def substitute(node, data, var_map):
        if isinstance(node, BinaryOperator):
            return twin.binary_substitute(node, data, var_map)
        return higher_substitute(node, data, var_map)

    monkeypatch.setattr(twin, "higher_substitute", substitute)
    return substitute


# twin_walk patches the twin once for all examples of the test
@settings(deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(expression=expressions)
def test_whole_expressions(twin_walk, expression):
    runs = []
    for substitute in (higher_substitute, twin_walk):
        var_map = VariableMap()
        runs.append((dt.outcome(substitute, expression, InstanceData(DATA), var_map), var_map.variables))
    (a, va), (b, vb) = runs
    dt.assert_agree("higher_substitute", a, b)
    assert va == vb

"""Whole expressions through the host's substitution entries."""

import re

import numpy as np
import pytest

import calvora as cv
from calvora.transpiler.core import InstanceData, VariableMap
from calvora.transpiler.core.substitute.linear_substitute import LinearSubstitutedExpr, linear_substitute
from calvora.transpiler.exceptions import MissingValueError, SubstituteException

n = cv.Placeholder("n")
cost = cv.Placeholder("cost", ndim=1)
ub = cv.Placeholder("ub", ndim=1)
grid = cv.Placeholder("grid", ndim=2)
jag = cv.Placeholder("jag", ndim=2)
x = cv.Binary("x", shape=(4, 5))
y = cv.Integer("y", lower=0, upper=ub, shape=(3,))
k = cv.Integer("k", lower=n - 2, upper=2 * n)
b = cv.Binary("b")
z = cv.Continuous("z", 0, 1, shape=(3,))
i = cv.Element("i", n)
j = cv.Element("j", (1, n))
r = cv.Element("r", jag.shape[0])
c = cv.Element("c", jag[r].shape[0])

VALUES = {
    n: 3,
    cost: [1.5, 2.0, 4.0],
    ub: [5, 6, 7],
    grid: np.arange(12).reshape(3, 4),
    jag: [[1], [2, 3], [], [4, 5, 6]],
}


def substitute(expr, fixed=None, var_map=None):
    var_map = VariableMap() if var_map is None else var_map
    result = linear_substitute(expr, InstanceData(VALUES, fixed), var_map)
    assert isinstance(result, LinearSubstitutedExpr)
    return result, var_map


@pytest.mark.parametrize(
    "expr, coeff, constant, variables",
    [
        (cv.sum(i, x[i, i + 1]), {0: 1.0, 1: 1.0, 2: 1.0}, 0.0, [("x", (0, 1)), ("x", (1, 2)), ("x", (2, 3))]),
        (cv.sum(i, cost[i] * x[i, 0]), {0: 1.5, 1: 2.0, 2: 4.0}, 0.0, [("x", (0, 0)), ("x", (1, 0)), ("x", (2, 0))]),
        (
            cv.sum((i, j), x[i, j]) - x[0, 1],
            {0: 0.0, 1: 1.0, 2: 1.0, 3: 1.0, 4: 1.0, 5: 1.0},
            0.0,
            [("x", (0, 1)), ("x", (0, 2)), ("x", (1, 1)), ("x", (1, 2)), ("x", (2, 1)), ("x", (2, 2))],
        ),
        (x[n - 1, n / 3] + b, {0: 1.0, 1: 1.0}, 0.0, [("x", (2, 1)), ("b", ())]),
        (cv.sum(i, grid[i, n] * 1), {}, 3 + 7 + 11, []),
        (cost[2] + n + 2.5, {}, 9.5, []),
        (cv.sum(r, jag[r].shape[0]), {}, 6, []),
        (cv.sum(r, cv.sum(c, jag[r, c])), {}, 21, []),
        (grid.shape[1] * grid[1].shape[0] + jag.shape[0], {}, 20, []),
    ],
    ids=[
        "shifted-subscript",
        "weighted",
        "nested",
        "placeholder-subscripts",
        "placeholder-array",
        "scalars",
        "jagged-row-lengths",
        "jagged-entries",
        "shapes",
    ],
)
def test_linear_forms(expr, coeff, constant, variables):
    result, var_map = substitute(expr)
    assert result.coeff == coeff and result.constant == constant
    assert var_map.variables == variables


def test_integer_variables_register_their_bounds():
    result, var_map = substitute(cv.sum(i, y[i]) + k)
    assert result.coeff == {0: 1.0, 1: 1.0, 2: 1.0, 3: 1.0}
    assert var_map.variables == [("y", (0,)), ("y", (1,)), ("y", (2,)), ("k", ())]
    # per-instance upper bounds from the array, scalar-expression bounds for k
    assert var_map.bounds == {0: (0, 5), 1: (0, 6), 2: (0, 7), 3: (1, 6)}


def test_fixed_variables_become_constants():
    fixed = {x: {(1, 2): 5, (2, 3): 0}, b: 1, z: {1: 0.25}}
    expr = cv.sum(i, x[i, i + 1]) + 2 * b + z[1]
    result, var_map = substitute(expr, fixed)
    assert result.coeff == {0: 1.0}
    assert result.constant == 5 + 0 + 2 + 0.25
    assert var_map.variables == [("x", (0, 1))]


def test_the_same_instance_twice_gets_one_index():
    result, var_map = substitute(x[1, 2] + x[n - 2, 2.0] + x[True, 2])
    assert result.coeff == {0: 3.0}
    assert var_map.variables == [("x", (1, 2))]


def test_the_full_entry_reaches_the_leaves():
    terms, constant, var_map = cv.substitute(cv.sum(i, cost[i] * x[i, 0]) + k + n, InstanceData(VALUES))
    assert terms == {(0,): 1.5, (1,): 2.0, (2,): 4.0, (3,): 1.0}
    assert constant == 3.0
    assert var_map.bounds == {3: (1, 6)}


@pytest.mark.parametrize(
    "expr, error, text",
    [
        (x[n / 2, 0], ValueError, "1.5"),
        (cost[n / 2], ValueError, "1.5"),
        (grid[0.5].shape[0], ValueError, "0.5"),
        (jag.shape[1], ValueError, "differ in length"),
        (z[0], SubstituteException, "Continuous'> is not supported."),
        (cv.Continuous("w", 0, 1), SubstituteException, "Continuous'> is not supported."),
        (cost[5], MissingValueError, "cost"),
        (cv.Placeholder("absent"), MissingValueError, "absent"),
        (cv.Placeholder("rows", ndim=2).shape[0], KeyError, "rows"),
        (grid[0].shape[1], IndexError, "index out of range"),
        (jag[1].shape[1], AttributeError, "shape"),
        (i, KeyError, "i#"),
    ],
    ids=[
        "non-integral-variable-subscript",
        "non-integral-placeholder-subscript",
        "non-integral-shape-subscript",
        "jagged-columns",
        "continuous",
        "scalar-continuous",
        "missing-entry",
        "missing-placeholder",
        "array-without-data",
        "no-such-dimension",
        "list-row-shape",
        "element-outside-its-sum",
    ],
)
def test_errors(expr, error, text):
    var_map = VariableMap()
    with pytest.raises(error, match=re.escape(text)):
        linear_substitute(expr, InstanceData(VALUES), var_map)
    assert len(var_map) == 0


def test_a_bound_that_is_no_expression():
    w = cv.Integer("w", 0, 4)
    w.upper = 4
    var_map = VariableMap()
    with pytest.raises(AttributeError, match="is_operatable"):
        linear_substitute(w, InstanceData(VALUES), var_map)
    assert len(var_map) == 0


def test_a_missing_bound_value_registers_nothing():
    limit = cv.Placeholder("limit", ndim=1)
    v = cv.Integer("v", lower=0, upper=limit, shape=(2,))
    var_map = VariableMap()
    with pytest.raises(MissingValueError, match="limit"):
        linear_substitute(v[0], InstanceData(VALUES), var_map)
    assert len(var_map) == 0

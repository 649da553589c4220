"""Evaluation of data expressions, sum iteration and the host's substitution entries."""

import operator

import pytest

import calvora as cv
from calvora.transpiler.core import InstanceData, VariableMap
from calvora.transpiler.core.substitute.higher_subsititute import (
    PolySubstitutedExpr,
    SubsExprNode,
    higher_substitute,
)
from calvora.transpiler.core.substitute.linear_substitute import (
    LinearSubstitutedExpr,
    linear_substitute,
    substitute_ph_expr,
    sum_substitution,
)
from calvora.transpiler.exceptions import MissingValueError, SubstituteException

n = cv.Placeholder("n")
v = cv.Placeholder("v", ndim=1)
m = cv.Placeholder("m", ndim=2)
jag = cv.Placeholder("jag", ndim=2)
i = cv.Element("i", n)
DATA = {n: 3, v: [1.5, 2.0, 4.0], m: [[1, 2, 3], [4, 5, 6]], jag: [[1], [2, 3], []]}


def _data(**indices):
    data = InstanceData(DATA)
    for element, value in indices.items():
        data.indices[{"i": i}[element].uuid] = value
    return data


@pytest.mark.parametrize(
    "expr, expected",
    [
        (cv.expression.expression.Number(7), 7),
        (n, 3),
        (n * 2 - 1, 5),
        (n / 2, 1.5),
        (n**2, 9),
        (v[1], 2.0),
        (v[n - 2], 2.0),
        (m[1, 2], 6),
        (m[1.0, 0], 4),
        (jag[1][1], 3),
        (v.shape[0], 3),
        (m.shape[1], 3),
        (m[0].shape[0], 3),
        (jag.shape[0], 3),
        (jag[1].shape[0], 2),
        (jag[2].shape[0], 0),
        (i, 2),
        (v[i], 4.0),
    ],
)
def test_substitute_ph_expr(expr, expected):
    value = substitute_ph_expr(expr, _data(i=2))
    assert value == expected
    assert type(value) is type(expected)


def test_substitute_ph_expr_sums_over_the_element():
    k = cv.Element("k", (1, n))
    data = _data()
    assert substitute_ph_expr(cv.sum(k, v[k]), data) == 6.0
    assert substitute_ph_expr(cv.sum(k, 1), data) == 2
    assert k.uuid not in data.indices


@pytest.mark.parametrize(
    "expr, error",
    [
        (cv.Binary("b"), SubstituteException),
        (cv.Binary("x", shape=(2,))[0] + 1, SubstituteException),
        (cv.Element("free", 2), SubstituteException),
        (v[3], MissingValueError),
        (cv.Placeholder("nodata"), MissingValueError),
        (v[0.5], ValueError),
        (jag.shape[1], ValueError),
        (v.shape[1], ValueError),
    ],
)
def test_substitute_ph_expr_errors(expr, error):
    with pytest.raises(error):
        substitute_ph_expr(expr, _data())


def test_jagged_shape_error_names_the_array():
    with pytest.raises(ValueError, match="jag"):
        substitute_ph_expr(jag.shape[1], _data())


class _Recorder:
    def __init__(self, element, data, fail_at=None):
        self.element, self.data, self.fail_at, self.seen = element, data, fail_at, []

    def substitute(self, operand, data, var_map):
        value = data.indices[self.element.uuid]
        if value == self.fail_at:
            raise RuntimeError("term failed")
        self.seen.append(value)
        return value * 10


def test_sum_substitution_walks_the_range_and_accumulates_on_the_left():
    k = cv.Element("k", (1, n))
    data = _data()
    rec = _Recorder(k, data)
    calls = []

    def add(left, right):
        calls.append((left, right))
        return left + right

    result = sum_substitution(5, rec.substitute, add, cv.sum(k, k), data, "vm")
    assert rec.seen == [1, 2]
    assert calls == [(5, 10), (15, 20)]
    assert result == 35
    assert k.uuid not in data.indices


def test_sum_substitution_skips_where_the_condition_is_falsy():
    k = cv.Element("k", n)
    data = _data()
    rec = _Recorder(k, data)
    node = cv.expression.sum.SumOperator(k, k, condition=k - 1)
    assert sum_substitution(0, rec.substitute, operator.add, node, data, None) == 20
    assert rec.seen == [0, 2]


@pytest.mark.parametrize("previous", [None, 7])
def test_sum_substitution_restores_the_index_on_error(previous):
    k = cv.Element("k", n)
    data = _data()
    if previous is not None:
        data.indices[k.uuid] = previous
    rec = _Recorder(k, data, fail_at=1)
    with pytest.raises(RuntimeError):
        sum_substitution(0, rec.substitute, operator.add, cv.sum(k, k), data, None)
    assert rec.seen == [0]
    if previous is None:
        assert k.uuid not in data.indices
    else:
        assert data.indices[k.uuid] == previous


def test_sum_substitution_of_an_empty_range_returns_the_start():
    k = cv.Element("k", (2, 2))
    start = object()
    assert sum_substitution(start, None, None, cv.sum(k, k), _data(), None) is start


x = cv.Binary("x", shape=(3,))


@pytest.mark.parametrize(
    "expr, coeff, constant",
    [
        (x[0] + x[1] + 2, {0: 1.0, 1: 1.0}, 2.0),
        (2 * x[0] - x[0], {0: 1.0}, 0.0),
        (x[1] * n + 1, {0: 3.0}, 1.0),
        ((x[0] + 3) / 2, {0: 0.5}, 1.5),
        (n**2 + x[0] * 0.25, {0: 0.25}, 9.0),
        (cv.sum(i, v[i] * x[i]), {0: 1.5, 1: 2.0, 2: 4.0}, 0.0),
    ],
)
def test_linear_substitute(expr, coeff, constant):
    vm = VariableMap()
    result = linear_substitute(expr, _data(), vm)
    assert isinstance(result, LinearSubstitutedExpr)
    assert result.coeff == coeff and result.constant == constant


@pytest.mark.parametrize(
    "expr",
    [x[0] * x[1], n / x[0], x[0] ** 2, 2 ** x[0]],
)
def test_linear_substitute_refuses_non_linear_terms(expr):
    with pytest.raises(SubstituteException):
        linear_substitute(expr, _data(), VariableMap())


def test_linear_substitute_refuses_unknown_nodes():
    class Odd(cv.expression.BinaryOperator):
        pass

    with pytest.raises(SubstituteException, match="Odd"):
        linear_substitute(Odd(1, 2), _data(), VariableMap())


def test_higher_substitute_of_a_leaf_goes_through_the_linear_form():
    vm = VariableMap()
    vm.add_variable("other", ())
    result = higher_substitute(x[2], _data(), vm)
    assert result == SubsExprNode(PolySubstitutedExpr({(1,): 1.0}, 0.0))
    result = higher_substitute(v[1], _data(), vm)
    assert result == SubsExprNode(PolySubstitutedExpr({}, 2.0))


def test_linear_results_store_their_arguments():
    coeff = {3: 1}
    lin = LinearSubstitutedExpr(coeff, 5)
    assert lin.coeff is coeff and lin.constant == 5 and type(lin.constant) is int
    assert LinearSubstitutedExpr({}, constant=5) == LinearSubstitutedExpr({}, 5)
    assert LinearSubstitutedExpr() == LinearSubstitutedExpr({}, 0.0)
    assert LinearSubstitutedExpr({1: 1.0}) != LinearSubstitutedExpr({}, 0.0)


# Whole models, through every rule module.
y = cv.Integer("y", 0, v, shape=(3,))
z = cv.Binary("z")
j = cv.Element("j", jag[i].shape[0])


@pytest.mark.parametrize(
    "expr, fixed, terms, constant, variables",
    [
        (
            (cv.sum(i, x[i]) - 1) ** 2,
            None,
            {
                (0,): -2.0,
                (1,): -2.0,
                (2,): -2.0,
                (0, 0): 1.0,
                (1, 1): 1.0,
                (2, 2): 1.0,
                (0, 1): 2.0,
                (0, 2): 2.0,
                (1, 2): 2.0,
            },
            1.0,
            [("x", (0,)), ("x", (1,)), ("x", (2,))],
        ),
        (
            cv.sum((i, j), jag[i][j] * x[i]) / 2 + z * x[0],
            None,
            {(0,): 0.5, (1,): 2.5, (0, 2): 1.0},
            0.0,
            [("x", (0,)), ("x", (1,)), ("z", ())],
        ),
        (
            cv.sum(i, v[i] * x[i]) + z,
            {x: {(1,): 1}, z: 0},
            {(0,): 1.5, (1,): 4.0},
            2.0,
            [("x", (0,)), ("x", (2,))],
        ),
        (
            cv.sum(i, y[i] * m[0, i]),
            None,
            {(0,): 1.0, (1,): 2.0, (2,): 3.0},
            0.0,
            [("y", (0,)), ("y", (1,)), ("y", (2,))],
        ),
    ],
)
def test_substitute_whole_models(expr, fixed, terms, constant, variables):
    data = InstanceData(DATA, fixed)
    result_terms, result_constant, vm = cv.substitute(expr, data)
    assert result_terms == terms
    assert result_constant == pytest.approx(constant)
    assert vm.variables == variables
    assert data.indices == {}


def test_integer_bounds_are_read_per_instance():
    data = InstanceData(DATA)
    _, _, vm = cv.substitute(cv.sum(i, y[i]), data)
    assert vm.bounds == {0: (0, 1.5), 1: (0, 2.0), 2: (0, 4.0)}

"""Building model expressions."""

import importlib

import numpy as np
import pytest

import calvora as cv
import support
from calvora.expression.expression import Add, Div, Mul, Number, Power

x = cv.Binary("x", shape=(3,))
p = cv.Placeholder("p")


def _is_minus(node, operand):
    return isinstance(node, Mul) and isinstance(node.left, Number) and node.left.value == -1 and node.right is operand


@pytest.mark.parametrize(
    "build, cls, left_is_p",
    [
        (lambda: p + 2, Add, True),
        (lambda: 2 + p, Add, False),
        (lambda: p * 2, Mul, True),
        (lambda: 2 * p, Mul, False),
        (lambda: p / 2, Div, True),
        (lambda: 2 / p, Div, False),
        (lambda: p**2, Power, True),
        (lambda: 2**p, Power, False),
    ],
)
def test_operators_build_nodes_and_wrap_numbers(build, cls, left_is_p):
    node = build()
    assert type(node) is cls
    mine, other = (node.left, node.right) if left_is_p else (node.right, node.left)
    assert mine is p
    assert type(other) is Number and other.value == 2 and type(other.value) is int


@pytest.mark.parametrize("number", [0.25, np.float64(0.25), np.int64(3), 7])
def test_node_times_number_keeps_node_on_the_left(number):
    node = x[0] * number
    assert type(node) is Mul
    assert node.left.variable is x
    assert type(node.right) is Number and node.right.value is number


def test_numpy_scalar_on_the_left_builds_a_node():
    node = np.float64(2.0) * p
    assert type(node) is Mul and node.left.value == 2.0 and node.right is p


def test_subtraction_and_negation_are_adds_and_products():
    q = cv.Placeholder("q")
    diff = p - q
    assert type(diff) is Add and diff.left is p and _is_minus(diff.right, q)
    rdiff = 1 - p
    assert type(rdiff) is Add and rdiff.left.value == 1 and _is_minus(rdiff.right, p)
    assert _is_minus(-p, p)


def test_expressions_compare_by_identity():
    a, b = p + 1, p + 1
    assert a == a and a != b
    assert len({a, b}) == 2
    assert bool(Number(0))  # no truth value of its own


@pytest.mark.parametrize("other", ["text", [1, 2], None])
def test_non_numbers_are_refused(other):
    with pytest.raises(TypeError):
        p + other
    with pytest.raises(TypeError):
        other * p


def test_expressions_are_not_iterable():
    a = cv.Placeholder("a", ndim=1)
    with pytest.raises(TypeError):
        list(a)


def test_subscripts_wrap_index_values():
    i = cv.Element("i", 3)
    node = x[i + 1]
    assert isinstance(node, cv.Subscripts) and node.variable is x
    assert len(node.subscripts) == 1 and type(node.subscripts[0]) is Add
    y = cv.Integer("y", 0, 5, shape=(2, 2))
    node = y[0, i]
    assert [type(s) for s in node.subscripts] == [Number, cv.Element]


def test_subscripting_a_subscripted_placeholder_extends_it():
    a = cv.Placeholder("a", ndim=2)
    node = a[1][2]
    assert node.variable is a and [s.value for s in node.subscripts] == [1, 2]


@pytest.mark.parametrize(
    "build",
    [
        lambda: cv.Placeholder("s")[0],
        lambda: cv.Placeholder("v", ndim=1)[0, 1],
        lambda: cv.Binary("b", shape=(2, 2))[0],
        lambda: cv.Binary("b")[0],
    ],
)
def test_wrong_number_of_subscripts_is_refused(build):
    with pytest.raises(IndexError):
        build()


def test_array_shapes():
    a = cv.Placeholder("a", ndim=2)
    whole = a.shape[1]
    assert isinstance(whole, cv.expression.variables.ArrayShape)
    assert whole.array is a and whole.dimension == 1
    row = a[0].shape[0]
    assert isinstance(row.array, cv.Subscripts) and row.array.variable is a
    assert row.dimension == 0
    assert a.len_at(0).dimension == 0


def test_integer_bounds_are_nodes():
    n = cv.Placeholder("n")
    y = cv.Integer("y", 0, n - 1)
    assert type(y.lower) is Number and y.lower.value == 0
    assert type(y.upper) is Add
    assert y.label == "y"


@pytest.mark.parametrize(
    "expr, expected",
    [
        (Number(1), True),
        (cv.Placeholder("s"), True),
        (cv.Placeholder("v", ndim=1), False),
        (cv.Placeholder("v", ndim=1)[0], True),
        (cv.Placeholder("s") * 2 - 1, True),
        (cv.Element("i", 3), True),
        (cv.Placeholder("v", ndim=1).shape[0], True),
        (cv.Binary("b"), False),
        (x[0], False),
        (x[0] + 1, False),
        (1 + cv.Integer("k", 0, 1), False),
    ],
)
def test_is_operatable(expr, expected):
    assert bool(expr.is_operatable()) is expected


def test_sum_builder_nests_tuple_elements_outermost_first():
    i, j = cv.Element("i", 2), cv.Element("j", (1, 3))
    node = cv.sum((i, j), x[j])
    assert isinstance(node, cv.expression.sum.SumOperator)
    assert node.element is i and node.operand.element is j
    assert node.operand.operand.variable is x
    assert node.condition is None
    assert isinstance(j.belong_to, tuple) and [b.value for b in j.belong_to] == [1, 3]


@pytest.mark.parametrize(
    "path",
    [
        "expression.variables.deci_vars.DecisionVariable",
        "expression.variables.DecisionVariable",
        "expression.variables.variable.Subscripts",
        "expression.variables.variable.Element",
        "expression.variables.variable.Placeholder",
        "expression.variables.ArrayShape",
        "expression.variables.Placeholder",
        "expression.Expression",
        "expression.BinaryOperator",
        "expression.expression.Number",
        "expression.expression.Add",
        "expression.expression.Mul",
        "expression.expression.Power",
        "expression.expression.Div",
        "expression.sum.SumOperator",
        "Subscripts",
        "Binary",
        "Integer",
        "Continuous",
        "Placeholder",
        "Element",
        "transpiler.exceptions.SubstituteException",
        "transpiler.core.InstanceData",
        "transpiler.core.VariableMap",
    ],
)
def test_attribute_paths(path):
    obj = cv
    for name in path.split("."):
        obj = getattr(obj, name)
    assert isinstance(obj, type)


def test_class_hierarchy():
    e = cv.expression
    for cls in (e.expression.Add, e.expression.Mul, e.expression.Power, e.expression.Div):
        assert issubclass(cls, e.BinaryOperator)
    for cls in (cv.Binary, cv.Integer, cv.Continuous):
        assert issubclass(cls, e.variables.deci_vars.DecisionVariable)
    assert cv.Subscripts is e.variables.variable.Subscripts
    assert e.variables.DecisionVariable is e.variables.deci_vars.DecisionVariable


def test_host_modules_import():
    for name in (
        support.LINEAR + ".substitute",
        support.LINEAR + ".substitute_ph_expr",
        support.HIGHER + ".substitute",
    ):
        importlib.import_module(name)

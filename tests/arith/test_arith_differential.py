"""The compiled module against the plain-Python twin on generated inputs.

Both must give the same value (types, key order, zero signs; NaN equal to
NaN) and leave their inputs in the same state, or raise the same exception
with the same message. Types made in C (collections', numpy's) are among the
wrong arguments: the interpreter names them with their module.
"""

import collections
import copy

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import calvora as cv
from calvora.expression.expression import BinaryOperator
from calvora.transpiler.core import InstanceData, VariableMap
from calvora.transpiler.core.substitute.higher_subsititute.substitute import (
    PolySubstitutedExpr,
    SubsExprAdd,
    SubsExprMul,
    SubsExprNode,
    higher_substitute,
)

keys = st.lists(st.integers(0, 3), max_size=3).map(tuple)
# now and then a key that is no tuple: a product key is then made with tuple()
odd_keys = st.one_of(keys, st.integers(0, 3), st.just("ab"))
numbers = st.one_of(
    st.floats(),
    st.just(-0.0),
    st.integers(-(2**70), 2**70),
    st.integers(-3, 3),
)
values = st.one_of(numbers, st.just(10**400))
maps = st.dictionaries(keys, values, max_size=6)
constants = st.one_of(st.floats(), st.integers(), st.booleans())
odd_values = st.one_of(values, st.none())  # a non-number now and then
# arguments of the wrong type, among them types made in C
not_dicts = st.sampled_from(
    [collections.OrderedDict, lambda: collections.defaultdict(float), collections.deque, list, lambda: None]
).map(lambda make: make())
odd_constants = st.one_of(
    constants,
    st.sampled_from([None, "1.5", collections.deque(), np.int64(3), np.float32(0.5), np.str_("x")]),
)


def odd_maps(max_size):
    return st.one_of(st.dictionaries(odd_keys, odd_values, max_size=max_size), not_dicts)


def outcome(function, *args):
    try:
        return "value", function(*args)
    except Exception as error:  # the type and the message are compared
        return "error", (type(error), str(error))


def check_inputs(a, b, assert_same):
    # a map that was no dict is a copy on each side, left as it was
    if type(a) is dict:
        assert_same(a, b)
    else:
        assert type(a) is type(b) and a == b, (a, b)


def check_same(a, b, assert_same):
    assert a[0] == b[0], (a, b)
    if a[0] == "error":
        assert a[1] == b[1], (a, b)
    else:
        assert_same(a[1], b[1])


@settings(deadline=None)
@given(
    left=odd_maps(6),
    right=odd_maps(6),
    left_constant=odd_constants,
    right_constant=odd_constants,
    alias=st.booleans(),
)
def test_add_coeff(arith, twin, assert_same, left, right, left_constant, right_constant, alias):
    runs = []
    for impl in (arith, twin):
        l = copy.deepcopy(left)
        r = l if alias else copy.deepcopy(right)
        result = outcome(impl.add_coeff, l, left_constant, r, right_constant)
        if result[0] == "value":
            assert result[1][0] is l
        runs.append((result, l, r))
    (a, la, ra), (b, lb, rb) = runs
    check_same(a, b, assert_same)
    check_inputs(la, lb, assert_same)
    check_inputs(ra, rb, assert_same)


@settings(deadline=None)
@given(
    left=odd_maps(5),
    right=odd_maps(5),
    left_constant=odd_constants,
    right_constant=odd_constants,
    alias=st.booleans(),
)
def test_mul_coeff(arith, twin, assert_same, left, right, left_constant, right_constant, alias):
    if alias:
        right = left
    before = copy.deepcopy((left, right))
    a = outcome(arith.mul_coeff, left, left_constant, right, right_constant)
    b = outcome(twin.mul_coeff, left, left_constant, right, right_constant)
    check_same(a, b, assert_same)
    check_inputs(left, before[0], assert_same)
    check_inputs(right, before[1], assert_same)


OPAQUE = [object(), object(), object()]

operands = st.one_of(
    st.tuples(st.just("leaf"), maps, constants),
    st.tuples(st.just("leaf"), st.just({}), st.sampled_from([0, 0.0, -0.0, False, float("nan")])),
    st.tuples(st.just("sum"), st.lists(st.integers(0, 2), max_size=3)),
    st.tuples(st.just("mul"), st.integers(0, 2)),
    st.tuples(st.just("opaque"), st.integers(0, 2)),
)


def build(recipe):
    kind = recipe[0]
    if kind == "leaf":
        return SubsExprNode(PolySubstitutedExpr(copy.deepcopy(recipe[1]), recipe[2]))
    if kind == "sum":
        return SubsExprAdd([OPAQUE[i] for i in recipe[1]])
    if kind == "mul":
        return SubsExprMul([OPAQUE[recipe[1]], OPAQUE[0]])
    return OPAQUE[recipe[1]]


@pytest.mark.parametrize("name", ["add_expr", "mul_expr"])
@settings(deadline=None)
@given(left=operands, right=operands, alias=st.booleans())
def test_combinators(arith, twin, assert_same, name, left, right, alias):
    runs = []
    for impl in (arith, twin):
        l = build(left)
        r = l if alias else build(right)
        runs.append((outcome(getattr(impl, name), l, r), l, r))
    (a, la, ra), (b, lb, rb) = runs
    check_same(a, b, assert_same)
    assert_same(la, lb)
    assert_same(ra, rb)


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
def test_whole_expressions(twin_walk, assert_same, expression):
    runs = []
    for substitute in (higher_substitute, twin_walk):
        var_map = VariableMap()
        runs.append((outcome(substitute, expression, InstanceData(DATA), var_map), var_map.variables))
    (a, va), (b, vb) = runs
    check_same(a, b, assert_same)
    assert va == vb

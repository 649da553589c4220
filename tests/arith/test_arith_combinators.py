"""Combinators of substituted expressions: add_expr, mul_expr and power_expr."""

import collections

import numpy as np
import pytest

from calvora.transpiler.core.substitute.higher_subsititute.substitute import (
    PolySubstitutedExpr,
    SubsExprAdd,
    SubsExprMul,
    SubsExprNode,
    SubsExprPower,
)


def leaf(coeff=None, constant=0.0):
    return SubsExprNode(PolySubstitutedExpr({} if coeff is None else coeff, constant))


A, B, C = object(), object(), object()  # opaque summands


# ---------------------------------------------------------------------------
# add_expr


def test_add_expr_of_two_leaves_folds_into_the_left_map(impl, assert_same):
    left_map = {(0,): 1.0}
    left, right = leaf(left_map, 2.0), leaf({(0,): 0.5, (1,): 3.0}, 4.0)
    result = impl.add_expr(left, right)
    assert type(result) is SubsExprNode and result is not left and result is not right
    assert type(result.expr) is PolySubstitutedExpr and result.expr is not left.expr
    assert result.expr.coeff is left_map and left.expr.coeff is left_map
    assert_same(list(left_map.items()), [((0,), 1.5), ((1,), 3.0)])
    assert_same(result.expr.constant, 6.0)
    # the left constant and the whole right leaf stay as they were
    assert_same(left.expr.constant, 2.0)
    assert list(right.expr.coeff.items()) == [((0,), 0.5), ((1,), 3.0)] and right.expr.constant == 4.0


def test_add_expr_of_a_leaf_with_itself_doubles_it_in_place(impl, assert_same):
    p = leaf({(0,): 1.0, (2,): -3.0}, 1.5)
    result = impl.add_expr(p, p)
    assert result is not p and result.expr.coeff is p.expr.coeff
    assert_same(list(p.expr.coeff.items()), [((0,), 2.0), ((2,), -6.0)])
    assert_same(result.expr.constant, 3.0)
    assert_same(p.expr.constant, 1.5)


def test_add_expr_leaf_constants_become_floats(impl, assert_same):
    result = impl.add_expr(leaf({}, 1), leaf({}, 2))
    assert_same(result.expr.constant, 3.0)


P = leaf({(0,): 1.0}, 1.0)
Q = leaf({(1,): 1.0}, 2.0)
M = SubsExprMul([P, Q])
W = SubsExprPower(P, 2)


@pytest.mark.parametrize(
    "left, right, expected",
    [
        (SubsExprAdd([A, B]), SubsExprAdd([C]), [A, B, C]),
        (SubsExprAdd([A, B]), P, [A, B, P]),
        # a sum on the right: the left operand goes last
        (P, SubsExprAdd([A, B]), [A, B, P]),
        (M, P, [M, P]),
        (P, M, [P, M]),
        (M, W, [M, W]),
        (A, B, [A, B]),
        (SubsExprAdd([]), SubsExprAdd([]), []),
        (SubsExprAdd([A]), M, [A, M]),
        (W, SubsExprAdd([P, Q]), [P, Q, W]),
        # a leaf and a tree node are never folded
        (P, SubsExprAdd([Q]), [Q, P]),
    ],
)
def test_add_expr_builds_flat_sum_nodes(impl, left, right, expected):
    left_ops = list(left.operands) if isinstance(left, SubsExprAdd) else None
    right_ops = list(right.operands) if isinstance(right, SubsExprAdd) else None
    result = impl.add_expr(left, right)
    assert type(result) is SubsExprAdd
    assert type(result.operands) is list
    assert len(result.operands) == len(expected)
    assert all(got is want for got, want in zip(result.operands, expected))
    for node, before in ((left, left_ops), (right, right_ops)):
        if before is not None:
            assert result.operands is not node.operands
            assert node.operands == before


def test_add_expr_operands_need_list_addition(impl):
    with pytest.raises(TypeError):
        impl.add_expr(SubsExprAdd((A,)), B)


def test_add_expr_missing_attributes(impl):
    class Bare(SubsExprNode):
        __slots__ = ()

    with pytest.raises(AttributeError):
        impl.add_expr(Bare.__new__(Bare), leaf())
    with pytest.raises(AttributeError):
        impl.add_expr(SubsExprAdd.__new__(SubsExprAdd), A)


# ---------------------------------------------------------------------------
# mul_expr


def test_mul_expr_of_two_leaves_multiplies_out(impl, assert_same):
    left, right = leaf({(0,): 2.0}, 1.0), leaf({(1,): 3.0}, 4.0)
    result = impl.mul_expr(left, right)
    assert type(result) is SubsExprNode
    assert result.expr.coeff is not left.expr.coeff and result.expr.coeff is not right.expr.coeff
    assert_same(list(result.expr.coeff.items()), [((0,), 8.0), ((0, 1), 6.0), ((1,), 3.0)])
    assert_same(result.expr.constant, 4.0)
    assert left.expr.coeff == {(0,): 2.0} and right.expr.coeff == {(1,): 3.0}


@pytest.mark.parametrize(
    "left, right",
    [
        (leaf({}, 0.0), leaf({(0,): 1.0}, 5.0)),
        (leaf({(0,): 1.0}, 5.0), leaf({}, 0.0)),
        (leaf({}, 0), leaf({(0,): 1.0}, 5.0)),  # an int zero counts
        (leaf({}, -0.0), leaf({}, 3.0)),
        (leaf({(0,): 1.0}, 5.0), leaf({}, False)),
        (leaf({}, 0.0), leaf({}, float("nan"))),
    ],
)
def test_mul_expr_zero_factor_gives_a_new_zero_leaf(impl, assert_same, monkeypatch, left, right):
    def no_mul_coeff(*args):
        raise AssertionError("mul_coeff called")

    monkeypatch.setattr(impl, "mul_coeff", no_mul_coeff)
    first = impl.mul_expr(left, right)
    second = impl.mul_expr(left, right)
    for result in (first, second):
        assert type(result) is SubsExprNode
        assert_same(result.expr.coeff, {})
        assert_same(result.expr.constant, 0.0)
        assert result is not left and result is not right
    assert first is not second and first.expr.coeff is not second.expr.coeff


@pytest.mark.parametrize(
    "left, right",
    [
        # entries with zero coefficients are not the zero polynomial
        (leaf({(0,): 0.0}, 0.0), leaf({(1,): 1.0}, 1.0)),
        (leaf({(1,): 1.0}, 1.0), leaf({(0,): 0.0}, 0.0)),
        # NaN is not zero
        (leaf({}, float("nan")), leaf({}, 2.0)),
        (leaf({}, 1e-300), leaf({}, 1e-300)),
    ],
)
def test_mul_expr_no_zero_shortcut(impl, assert_same, left, right):
    expected = impl.mul_coeff(left.expr.coeff, left.expr.constant, right.expr.coeff, right.expr.constant)
    result = impl.mul_expr(left, right)
    assert_same((result.expr.coeff, result.expr.constant), expected)


class Traced:
    """A polynomial whose attribute reads are logged."""

    def __init__(self, log, name, coeff, constant):
        self._log, self._name = log, name
        self._coeff, self._constant = coeff, constant

    @property
    def coeff(self):
        self._log.append(self._name + ".coeff")
        return self._coeff

    @property
    def constant(self):
        self._log.append(self._name + ".constant")
        return self._constant


class TracedLeaf(SubsExprNode):
    __slots__ = ("_log", "_name", "_poly")

    def __init__(self, log, name, coeff, constant):
        self._log, self._name = log, name
        self._poly = Traced(log, name, coeff, constant)

    @property
    def expr(self):
        self._log.append(self._name + ".expr")
        return self._poly


@pytest.mark.parametrize(
    "left, right, reads",
    [
        # a zero left factor: nothing of the right one is read
        (({}, 0.0), ({(0,): 1.0}, 1.0), ["L.expr", "L.coeff", "L.expr", "L.constant"]),
        # the left constant is read only when the left map is empty
        (
            ({(0,): 1.0}, 0.0),
            ({}, 0.0),
            ["L.expr", "L.coeff", "R.expr", "R.coeff", "R.expr", "R.constant"],
        ),
        (
            ({}, 1.0),
            ({(1,): 1.0}, 0.0),
            ["L.expr", "L.coeff", "L.expr", "L.constant", "R.expr", "R.coeff"]
            # then mul_coeff's arguments, expr read afresh for each
            + ["L.expr", "L.coeff", "L.expr", "L.constant", "R.expr", "R.coeff", "R.expr", "R.constant"],
        ),
    ],
)
def test_mul_expr_reads(impl, left, right, reads):
    log = []
    impl.mul_expr(TracedLeaf(log, "L", *left), TracedLeaf(log, "R", *right))
    assert log == reads


def test_add_expr_reads_the_four_arguments_in_order(impl):
    log = []
    impl.add_expr(TracedLeaf(log, "L", {(0,): 1.0}, 1.0), TracedLeaf(log, "R", {}, 2.0))
    assert log == ["L.expr", "L.coeff", "L.expr", "L.constant", "R.expr", "R.coeff", "R.expr", "R.constant"]


@pytest.mark.parametrize(
    "left, right",
    [
        (P, SubsExprAdd([A])),
        (M, P),
        (P, W),
        (A, P),
        # the zero test applies only between two leaves
        (leaf({}, 0.0), SubsExprAdd([A])),
        (SubsExprMul([P]), leaf({}, 0.0)),
    ],
)
def test_mul_expr_builds_product_nodes(impl, left, right):
    result = impl.mul_expr(left, right)
    assert type(result) is SubsExprMul
    assert type(result.operands) is list and len(result.operands) == 2
    assert result.operands[0] is left and result.operands[1] is right


# ---------------------------------------------------------------------------
# power_expr


@pytest.mark.parametrize("exponent", [0, 1, -3, 2, 10**30])
@pytest.mark.parametrize("operand", [P, M, A])
def test_power_expr_always_builds_a_node(impl, operand, exponent):
    result = impl.power_expr(operand, exponent)
    assert type(result) is SubsExprPower
    assert result.operand is operand and result.exponent is exponent


class OwnInt(int):
    pass


@pytest.mark.parametrize(
    "exponent, name",
    [
        (True, "bool"),
        (2.0, "float"),
        (None, "NoneType"),
        ("2", "str"),
        (OwnInt(2), "OwnInt"),
        # types made in C carry their module
        (np.int64(3), "numpy.int64"),
        (collections.deque(), "collections.deque"),
        (collections.OrderedDict(), "collections.OrderedDict"),
    ],
)
def test_power_expr_exponent_must_be_an_exact_int(impl, exponent, name):
    with pytest.raises(TypeError) as info:
        impl.power_expr(P, exponent)
    assert str(info.value) == "Argument 'exponent' has incorrect type (expected int, got {})".format(name)


# ---------------------------------------------------------------------------
# rebinding of module globals


@pytest.mark.parametrize(
    "name, combine",
    [("add_coeff", "add_expr"), ("mul_coeff", "mul_expr")],
)
@pytest.mark.parametrize(
    "returned, error, message",
    [
        (lambda: (1,), ValueError, "need more than 1 value to unpack"),
        (lambda: (1, 2, 3), ValueError, "too many values to unpack (expected 2)"),
        (lambda: (), ValueError, "need more than 0 values to unpack"),
        (lambda: [1], ValueError, "need more than 1 value to unpack"),
        (lambda: [1, 2, 3, 4], ValueError, "too many values to unpack (expected 2)"),
        (lambda: iter([]), ValueError, "need more than 0 values to unpack"),
        (lambda: (v for v in [1]), ValueError, "need more than 1 value to unpack"),
        (lambda: (v for v in [1, 2, 3]), ValueError, "too many values to unpack (expected 2)"),
        (lambda: iter(int, 1), ValueError, "too many values to unpack (expected 2)"),  # endless
        (lambda: 7, TypeError, None),
        (lambda: None, TypeError, None),
    ],
)
def test_result_of_the_coefficient_function_is_unpacked_into_two(
    arith, monkeypatch, name, combine, returned, error, message
):
    monkeypatch.setattr(arith, name, lambda *args: returned())
    with pytest.raises(error) as info:
        getattr(arith, combine)(leaf({(0,): 1.0}, 1.0), leaf({(1,): 1.0}, 1.0))
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("name, combine", [("add_coeff", "add_expr"), ("mul_coeff", "mul_expr")])
@pytest.mark.parametrize("make", [lambda m, c: [m, c], lambda m, c: iter((m, c)), lambda m, c: {m: 0, c: 0}])
def test_any_iterable_of_two_is_accepted(impl, monkeypatch, name, combine, make):
    seen = []
    m, c = "map", "constant"

    def stand_in(*args):
        seen.append(args)
        return make(m, c)

    monkeypatch.setattr(impl, name, stand_in)
    left, right = leaf({(0,): 1.0}, 1.0), leaf({(1,): 2.0}, 3)
    result = getattr(impl, combine)(left, right)
    assert seen == [(left.expr.coeff, 1.0, right.expr.coeff, 3)]
    assert type(result) is SubsExprNode
    assert result.expr.coeff == m and result.expr.constant == c


def test_errors_while_unpacking_propagate(impl, monkeypatch):
    def broken():
        yield {}
        raise KeyError("from the iterator")

    monkeypatch.setattr(impl, "add_coeff", lambda *args: broken())
    with pytest.raises(KeyError, match="from the iterator"):
        impl.add_expr(leaf(), leaf())


def test_combinators_read_the_host_classes_at_each_call(impl, monkeypatch):
    class Node:
        def __init__(self, expr):
            self.expr = expr

    class Sum:
        def __init__(self, operands):
            self.operands = operands

    class Poly:
        def __init__(self, coeff, constant):
            self.coeff, self.constant = coeff, constant

    class Product(Sum):
        pass

    class Power:
        def __init__(self, operand, exponent):
            self.operand, self.exponent = operand, exponent

    monkeypatch.setattr(impl, "SubsExprNode", Node)
    monkeypatch.setattr(impl, "SubsExprAdd", Sum)
    monkeypatch.setattr(impl, "SubsExprMul", Product)
    monkeypatch.setattr(impl, "SubsExprPower", Power)
    monkeypatch.setattr(impl, "PolySubstitutedExpr", Poly)

    # the host's own leaves are now opaque
    assert type(impl.add_expr(P, Q)) is Sum
    folded = impl.add_expr(Node(Poly({(0,): 1.0}, 1.0)), Node(Poly({(0,): 1.0}, 1.0)))
    assert type(folded) is Node and type(folded.expr) is Poly and folded.expr.coeff == {(0,): 2.0}
    zero = impl.mul_expr(Node(Poly({}, 0.0)), Node(Poly({(0,): 1.0}, 1.0)))
    assert type(zero) is Node and type(zero.expr) is Poly and zero.expr.coeff == {}
    assert type(impl.mul_expr(P, Q)) is Product
    assert type(impl.power_expr(P, 2)) is Power

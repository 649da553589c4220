"""Normalisation of substituted trees."""

import copy

import pytest

from calvora.transpiler.core import normalize
from calvora.transpiler.core.substitute.higher_subsititute import (
    PolySubstitutedExpr,
    SubsExprAdd,
    SubsExprMul,
    SubsExprNode,
    SubsExprPower,
)
from calvora.transpiler.exceptions import SubstituteException


def leaf(coeff, constant=0.0):
    return SubsExprNode(PolySubstitutedExpr(coeff, constant))


X0 = {(0,): 1.0}
X1 = {(1,): 1.0}


@pytest.mark.parametrize(
    "tree, terms, constant",
    [
        (leaf({(1, 0): 2.0, (0, 1): 3.0}, 1), {(0, 1): 5.0}, 1.0),
        (leaf({(2, 0, 2): 1.0}), {(0, 2, 2): 1.0}, 0.0),
        (leaf({(0,): 0.0, (1,): 2.0}), {(1,): 2.0}, 0.0),
        (leaf({(): 4.0, (0,): 1.0}, 1.0), {(0,): 1.0}, 5.0),
        (SubsExprAdd([leaf(X0, 1.0), leaf({(0,): -1.0, (1,): 2.0}, 2.0)]), {(1,): 2.0}, 3.0),
        (SubsExprMul([leaf(X0, 1.0), leaf(X1, -1.0)]), {(0,): -1.0, (1,): 1.0, (0, 1): 1.0}, -1.0),
        (SubsExprMul([leaf(X1), leaf(X0)]), {(0, 1): 1.0}, 0.0),
        (SubsExprMul([leaf({}, 0.0), leaf(X0, 3.0)]), {}, 0.0),
        (SubsExprPower(leaf(X0, 1.0), 2), {(0,): 2.0, (0, 0): 1.0}, 1.0),
        (SubsExprPower(leaf(X0, 0.0), 3), {(0, 0, 0): 1.0}, 0.0),
        (SubsExprPower(leaf(X0, 2.0), 0), {}, 1.0),
        (SubsExprPower(leaf(X0, 2.0), 1), {(0,): 1.0}, 2.0),
        (SubsExprPower(leaf({}, 2.0), -2), {}, 0.25),
        (SubsExprPower(leaf({(0,): 0.0}, 2.0), -1), {}, 0.5),
        (
            SubsExprAdd([SubsExprPower(SubsExprAdd([leaf(X0), leaf({(1,): -1.0})]), 2), leaf({(0, 1): 2.0})]),
            {(0, 0): 1.0, (1, 1): 1.0},
            0.0,
        ),
        (SubsExprMul([SubsExprMul([leaf(X0), leaf(X1)]), leaf({(0,): 2.0})]), {(0, 0, 1): 2.0}, 0.0),
    ],
)
def test_normalize(tree, terms, constant):
    before = copy.deepcopy(tree)
    result_terms, result_constant = normalize(tree)
    assert result_terms == terms
    assert list(result_terms) == list(terms) or set(result_terms) == set(terms)
    assert all(key == tuple(sorted(key)) for key in result_terms)
    assert all(type(value) is float for value in result_terms.values())
    assert result_constant == pytest.approx(constant) and type(result_constant) is float
    assert tree == before


def test_normalize_never_shares_the_maps_of_the_tree():
    coeff = {(0,): 1.0}
    node = leaf(coeff)
    terms, _ = normalize(node)
    terms[(5,)] = 1.0
    assert coeff == {(0,): 1.0}
    tree = SubsExprAdd([node, node])
    assert normalize(tree) == ({(0,): 2.0}, 0.0)
    assert coeff == {(0,): 1.0}


def test_negative_power_of_a_variable_is_refused():
    with pytest.raises(SubstituteException):
        normalize(SubsExprPower(leaf(X0, 1.0), -1))


def test_normalize_refuses_other_objects():
    with pytest.raises(TypeError):
        normalize(SubsExprAdd([leaf(X0), "junk"]))

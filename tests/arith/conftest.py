"""Shared pieces of the arith_rules tests.

``impl`` is the module under test, on each side in turn (tests/conftest.py).
``arith`` is the compiled module and ``twin`` the plain-Python twin, loaded
by support.load_twin, for the tests that compare the two side by side. ``same`` compares results exactly: types, key order, the sign of zeros,
NaN equal to NaN.
"""

import math
import numbers

import pytest

import support
from calvora.transpiler.core.substitute.higher_subsititute.substitute import (
    PolySubstitutedExpr,
    SubsExprAdd,
    SubsExprMul,
    SubsExprNode,
    SubsExprPower,
)


@pytest.fixture(scope="session")
def arith():
    return support.compiled("arith_rules")


@pytest.fixture(scope="session")
def twin_loaded():
    """The twin and the handlers it registered, in order."""
    twin = support.implementation("twin")
    return twin.arith, list(twin.registries["arith_rules"].values())


@pytest.fixture(scope="session")
def twin(twin_loaded):
    return twin_loaded[0]


@pytest.fixture
def impl(installed_rules):
    """The module under test, compiled or twin (tests/conftest.py), with its
    handler in the host's dispatcher."""
    return installed_rules.arith


def leaf(coeff=None, constant=0.0):
    return SubsExprNode(PolySubstitutedExpr({} if coeff is None else coeff, constant))


def _same(a, b, path):
    assert type(a) is type(b), "{}: {!r} vs {!r}".format(path, a, b)
    if isinstance(a, float):
        if math.isnan(a):
            assert math.isnan(b), "{}: {!r} vs {!r}".format(path, a, b)
        else:
            assert a == b and math.copysign(1.0, a) == math.copysign(1.0, b), "{}: {!r} vs {!r}".format(path, a, b)
    elif isinstance(a, dict):
        assert len(a) == len(b), "{}: {!r} vs {!r}".format(path, a, b)
        for n, ((ka, va), (kb, vb)) in enumerate(zip(a.items(), b.items())):
            _same(ka, kb, "{}.key[{}]".format(path, n))
            _same(va, vb, "{}[{!r}]".format(path, ka))
    elif isinstance(a, (tuple, list)):
        assert len(a) == len(b), "{}: {!r} vs {!r}".format(path, a, b)
        for n, (x, y) in enumerate(zip(a, b)):
            _same(x, y, "{}[{}]".format(path, n))
    elif isinstance(a, SubsExprNode):
        _same(a.expr.coeff, b.expr.coeff, path + ".coeff")
        _same(a.expr.constant, b.expr.constant, path + ".constant")
    elif isinstance(a, (SubsExprAdd, SubsExprMul)):
        _same(a.operands, b.operands, path + ".operands")
    elif isinstance(a, SubsExprPower):
        _same(a.operand, b.operand, path + ".operand")
        _same(a.exponent, b.exponent, path + ".exponent")
    elif isinstance(a, (numbers.Number, str, bytes)) or a is None:
        assert a == b, "{}: {!r} vs {!r}".format(path, a, b)
    else:
        assert a is b, "{}: {!r} vs {!r}".format(path, a, b)


def same(a, b):
    """Assert that a and b are the same value, down to types, order and zero signs."""
    _same(a, b, "value")


@pytest.fixture(scope="session")
def make_leaf():
    return leaf


@pytest.fixture(scope="session")
def assert_same():
    return same

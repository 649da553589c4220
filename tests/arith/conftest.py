"""Shared pieces of the arith_rules tests.

``arith`` is the compiled module. ``twin`` is the plain-Python twin executed
from twin/arith_rules.py under a name of its own in the same package, so that
its relative imports resolve against the host; while it runs, the host's
higher dispatcher is replaced by a collector whose ``register`` hands back
the function unchanged, so loading the twin leaves the real dispatcher as it
was. ``same`` compares results exactly: types, key order, the sign of zeros,
NaN equal to NaN.
"""

import importlib
import importlib.util
import math
import numbers
import pathlib

import pytest

from calvora.transpiler.core.substitute.higher_subsititute import arith_rules as _arith_rules
from calvora.transpiler.core.substitute.higher_subsititute.substitute import (
    PolySubstitutedExpr,
    SubsExprAdd,
    SubsExprMul,
    SubsExprNode,
    SubsExprPower,
)

PACKAGE = "calvora.transpiler.core.substitute.higher_subsititute"
MODULE = PACKAGE + ".arith_rules"
TWIN_DIR = pathlib.Path(__file__).resolve().parents[2] / "twin"


class Collector:
    """Stands in for a dispatcher while a twin module body runs."""

    def __init__(self):
        self.registered = []

    def register(self, function):
        self.registered.append(function)
        return function


def load_twin(filename, name):
    """Run twin/<filename> as the module ``<package>.<name>``; returns (module, collector).

    The module is not put in ``sys.modules``; the host's ``_higher_substitute``
    is restored whatever happens.
    """
    host = importlib.import_module(PACKAGE + ".substitute")
    collector = Collector()
    spec = importlib.util.spec_from_file_location(PACKAGE + "." + name, TWIN_DIR / filename)
    module = importlib.util.module_from_spec(spec)
    assert module.__package__ == PACKAGE
    saved = host._higher_substitute
    host._higher_substitute = collector
    try:
        spec.loader.exec_module(module)
    finally:
        host._higher_substitute = saved
    return module, collector


@pytest.fixture(scope="session")
def arith():
    return _arith_rules


@pytest.fixture(scope="session")
def twin_loaded():
    return load_twin("arith_rules.py", "_twin_arith_rules")


@pytest.fixture(scope="session")
def twin(twin_loaded):
    return twin_loaded[0]


@pytest.fixture(params=["compiled", "twin"])
def impl(request, arith, twin):
    """Both implementations, for behaviour they must share."""
    return arith if request.param == "compiled" else twin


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

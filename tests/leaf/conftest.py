"""Fixtures for driving the leaf handlers one call at a time, with the spies
of support.py.

The handlers read their module globals at call time, so a test swaps
``LinearSubstitutedExpr`` or ``substitute_ph_expr`` of the module under test
(``leaf_rules``: the compiled module or its twin, see tests/conftest.py) for a
spy with ``monkeypatch`` and hands the handler spy data and variable-map objects.
Everything a spy sees goes into one shared ``trace`` list: attribute reads
as strings ("data.get_value"), calls as tuples ("get_value", uuid, subscripts).
"""

import types

import pytest

import calvora as cv
import support

HANDLER_CLASSES = {
    "subscripts": cv.Subscripts,
    "element": cv.Element,
    "number": cv.Number,
    "array_shape": cv.ArrayShape,
    "placeholder": cv.Placeholder,
    "decision_variable": cv.DecisionVariable,
}


@pytest.fixture(autouse=True)
def leaf_rules(installed_rules):
    """The module under test; its handlers are the dispatcher's for the test."""
    return installed_rules.leaf


@pytest.fixture
def handlers(installed_rules):
    """The six registered handlers by kind, and ``_get_bound_value``."""
    registry = installed_rules.registries["leaf_rules"]
    found = {kind: registry[cls] for kind, cls in HANDLER_CLASSES.items()}
    found["get_bound_value"] = installed_rules.leaf._get_bound_value
    return types.SimpleNamespace(**found)


@pytest.fixture
def trace():
    return []


@pytest.fixture
def spy_result(monkeypatch, leaf_rules):
    monkeypatch.setattr(leaf_rules, "LinearSubstitutedExpr", support.SpyResult)
    return support.SpyResult


@pytest.fixture
def val():
    return support.Val


@pytest.fixture
def evaluator(monkeypatch, trace, leaf_rules):
    """Installs a ``substitute_ph_expr`` that logs its calls and returns ``expr.value``."""

    def substitute_ph_expr(expr, data):
        trace.append(("substitute_ph_expr", expr, data))
        return expr.value

    monkeypatch.setattr(leaf_rules, "substitute_ph_expr", substitute_ph_expr)
    return substitute_ph_expr


@pytest.fixture
def make_traced(trace):
    return lambda name, base=object, **attrs: support.traced(trace, name, base, **attrs)


@pytest.fixture
def make_data(trace):
    return lambda **kwargs: support.SpyData(trace, **kwargs)


@pytest.fixture
def make_var_map(trace):
    return lambda index=7: support.SpyVarMap(trace, index)


@pytest.fixture
def untouchable():
    return support.Untouchable()


@pytest.fixture
def only_calls():
    return support.calls

"""Spies for driving the leaf handlers one call at a time.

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


class SpyResult:
    """Stands in for ``LinearSubstitutedExpr``: keeps how it was called."""

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs

    @property
    def form(self):
        # (positional args, keyword items in order), for exact comparisons
        return self.args, list(self.kwargs.items())


@pytest.fixture
def spy_result(monkeypatch, leaf_rules):
    monkeypatch.setattr(leaf_rules, "LinearSubstitutedExpr", SpyResult)
    return SpyResult


class Val:
    """A subscript or bound expression: the spy evaluator returns ``value``.

    ``operatable`` is what ``is_operatable()`` answers; a bound that is not
    operatable is read from the data under ``uuid``.
    """

    def __init__(self, value=None, operatable=True, uuid=None):
        self.value = value
        self.operatable = operatable
        self.uuid = uuid

    def is_operatable(self):
        return self.operatable

    def __repr__(self):
        return "Val({!r})".format(self.value if self.uuid is None else self.uuid)


@pytest.fixture
def val():
    return Val


@pytest.fixture
def evaluator(monkeypatch, trace, leaf_rules):
    """Installs a ``substitute_ph_expr`` that logs its calls and returns ``expr.value``."""

    def substitute_ph_expr(expr, data):
        trace.append(("substitute_ph_expr", expr, data))
        return expr.value

    monkeypatch.setattr(leaf_rules, "substitute_ph_expr", substitute_ph_expr)
    return substitute_ph_expr


class Traced:
    """Mixin: logs every read of a public attribute as "<name>.<attr>"."""

    def __getattribute__(self, attr):
        if not attr.startswith("_"):
            log = object.__getattribute__(self, "_trace")
            log.append("{}.{}".format(object.__getattribute__(self, "_name"), attr))
        return object.__getattribute__(self, attr)


def traced(trace, name, base=object, **attrs):
    """An instance of a subclass of ``base`` whose attribute reads are traced.

    The attributes are set without running ``base.__init__``.
    """
    cls = type("Traced" + base.__name__, (Traced, base), {})
    obj = object.__new__(cls)
    object.__setattr__(obj, "_trace", trace)
    object.__setattr__(obj, "_name", name)
    for key, value in attrs.items():
        object.__setattr__(obj, key, value)
    return obj


@pytest.fixture
def make_traced(trace):
    return lambda name, base=object, **attrs: traced(trace, name, base, **attrs)


class SpyData(Traced):
    """Instance data whose mappings are plain dicts and whose reads are traced.

    ``values`` maps (uuid, subscripts) to what ``get_value`` returns.
    """

    def __init__(self, trace, fixed_variables=None, indices=None, values=None, tensor_data=None, jagged_data=None):
        object.__setattr__(self, "_trace", trace)
        object.__setattr__(self, "_name", "data")
        self.fixed_variables = {} if fixed_variables is None else fixed_variables
        self.indices = {} if indices is None else indices
        self.values = {} if values is None else values
        self.tensor_data = {} if tensor_data is None else tensor_data
        self.jagged_data = {} if jagged_data is None else jagged_data

    def get_value(self, uuid, subscripts):
        object.__getattribute__(self, "_trace").append(("get_value", uuid, subscripts))
        return object.__getattribute__(self, "values")[uuid, subscripts]


@pytest.fixture
def make_data(trace):
    return lambda **kwargs: SpyData(trace, **kwargs)


class SpyVarMap:
    """Variable map that logs registrations and returns ``index`` for each."""

    def __init__(self, trace, index=7):
        self.trace = trace
        self.index = index

    def add_variable(self, label, subscripts):
        self.trace.append(("add_variable", label, subscripts))
        return self.index

    def add_int_variable(self, label, subscripts, lower, upper):
        self.trace.append(("add_int_variable", label, subscripts, lower, upper))
        return self.index


@pytest.fixture
def make_var_map(trace):
    return lambda index=7: SpyVarMap(trace, index)


class Untouchable:
    """A variable map for handlers that must not use it: any attribute read fails."""

    def __getattribute__(self, attr):
        raise AssertionError("the variable map was read: {}".format(attr))


@pytest.fixture
def untouchable():
    return Untouchable()


def calls(trace):
    """The calls in a trace, without the attribute reads."""
    return [entry for entry in trace if isinstance(entry, tuple)]


@pytest.fixture
def only_calls():
    return calls

"""Handlers hold no references after they return, on success and on failure.

Each case calls a handler many times and compares the reference counts of
the objects it touched before and after. Watched values are fresh objects
(never small ints or interned strings, whose counts others share or which
may be immortal).
"""

import sys
import types

import numpy as np
import pytest

import calvora as cv
from calvora.transpiler.exceptions import SubstituteException

pytestmark = pytest.mark.compiled_only


class Box:
    """An expression for the evaluator below: its value is ``value``."""

    def __init__(self, value):
        self.value = value
        self.uuid = object()

    def is_operatable(self):
        return self.value is not None


class Data:
    def __init__(self, fixed=None, values=None, tensors=None, jagged=None, indices=None):
        self.fixed_variables = fixed or {}
        self.values = values or {}
        self.tensor_data = tensors or {}
        self.jagged_data = jagged or {}
        self.indices = indices or {}

    def get_value(self, uuid, subscripts):
        return self.values[uuid]


class VarMap:
    def __init__(self, index):
        self.index = index

    def add_variable(self, label, subscripts):
        return self.index

    def add_int_variable(self, label, subscripts, lower, upper):
        return self.index


def big():
    return int("1" * 40)  # a fresh int object


def node(variable, *values):
    return types.SimpleNamespace(variable=variable, subscripts=[Box(v) for v in values])


def with_label(kind, *args):
    variable = kind("x", *args)
    variable.label = object()
    return variable


def scenarios():
    """name -> (handler kind, build) where build() gives (args, expected error, watched)."""

    def binary():
        s, index, variable = big(), big(), with_label(cv.Binary)
        expression = node(variable, s, s)
        data, var_map = Data(fixed={variable.label: {}}), VarMap(index)
        return (expression, data, var_map), None, [s, index, variable.label, variable, data, var_map, expression]

    def many_subscripts():
        s, index = big(), big()
        expression = node(cv.Binary("x"), *([s] * 20))
        return (expression, Data(), VarMap(index)), None, [s, index, expression]

    def fixed():
        s, value, variable = big(), object(), with_label(cv.Binary)
        data = Data(fixed={variable.label: {(s,): value}})
        return (node(variable, s), data, VarMap(0)), None, [s, value, variable.label]

    def integer():
        s, lower, upper, index = big(), big(), big(), big()
        variable = with_label(cv.Integer, 0, 1)
        variable.lower, variable.upper = Box(lower), Box(None)
        data = Data(values={variable.upper.uuid: upper})
        return (node(variable, s), data, VarMap(index)), None, [s, lower, upper, index, variable.upper.uuid]

    def placeholder_row():
        s, value = big(), object()
        variable = types.SimpleNamespace(uuid=object())
        data = Data(values={variable.uuid: value})
        return (node(variable, s), data, None), None, [s, value, variable.uuid]

    def refused():
        s, variable = big(), with_label(cv.Continuous, 0, 1)
        return (node(variable, s), Data(), VarMap(0)), SubstituteException, [s, variable, variable.label]

    def bad_subscript():
        s, bad = big(), float("2.5")
        expression = node(cv.Binary("x"), s, bad)
        return (expression, Data(), VarMap(0)), ValueError, [s, expression.subscripts[1].value]

    def scalar_bad_index():
        index, variable = float("1.5"), with_label(cv.Binary)
        return (variable, Data(), VarMap(index)), TypeError, [index, variable.label]

    def scalar_fixed():
        value, variable = object(), with_label(cv.Binary)
        return (variable, Data(fixed={variable.label: {(): value}}), None), None, [value, variable.label]

    def number():
        value = big()
        return (cv.Number(value), None, None), None, [value]

    def element():
        uuid, value = object(), big()
        element = types.SimpleNamespace(uuid=uuid)
        return (element, Data(indices={uuid: value}), None), None, [uuid, value]

    def placeholder():
        uuid, value = object(), object()
        return (types.SimpleNamespace(uuid=uuid), Data(values={uuid: value}), None), None, [uuid, value]

    def shape(array, data, dimension, error=None, extra=()):
        expression = types.SimpleNamespace(array=array, dimension=dimension)
        return (expression, data, None), error, [array, data, dimension, *extra]

    def dense():
        uuid, entry = object(), big()
        value = types.SimpleNamespace(shape=(1, entry))
        return shape(types.SimpleNamespace(uuid=uuid), Data(tensors={uuid: value}), 1, extra=[uuid, entry])

    def jagged():
        uuid, rows = object(), [[1], [2]]
        return shape(types.SimpleNamespace(uuid=uuid), Data(jagged={uuid: rows}), 0, extra=[uuid, rows])

    def jagged_columns():
        uuid, rows = object(), [[1], [2]]
        return shape(types.SimpleNamespace(uuid=uuid), Data(jagged={uuid: rows}), big(), ValueError, extra=[uuid, rows])

    def missing():
        return shape(types.SimpleNamespace(uuid=object()), Data(), 0, KeyError)

    def row(dimension, value):
        s = big()
        array = cv.Subscripts.__new__(cv.Subscripts)
        array.variable = types.SimpleNamespace(uuid=object())
        array.subscripts = [Box(s)]
        return shape(array, Data(values={array.variable.uuid: value}), dimension, extra=[s, value])

    return {
        "binary": ("subscripts", binary),
        "many-subscripts": ("subscripts", many_subscripts),
        "fixed": ("subscripts", fixed),
        "integer": ("subscripts", integer),
        "placeholder-row": ("subscripts", placeholder_row),
        "refused-kind": ("subscripts", refused),
        "refused-subscript": ("subscripts", bad_subscript),
        "scalar-bad-index": ("decision_variable", scalar_bad_index),
        "scalar-fixed": ("decision_variable", scalar_fixed),
        "number": ("number", number),
        "element": ("element", element),
        "placeholder": ("placeholder", placeholder),
        "dense-shape": ("array_shape", dense),
        "jagged-rows": ("array_shape", jagged),
        "jagged-columns": ("array_shape", jagged_columns),
        "missing-array": ("array_shape", missing),
        "row-len": ("array_shape", lambda: row(0, [1, 2, 3])),
        "row-shape": ("array_shape", lambda: row(1, np.zeros((2, 3)))),
    }


SCENARIOS = scenarios()


def settle(function, args, error, kwargs=None):
    try:
        function(*args, **(kwargs or {}))
    except BaseException as raised:
        if error is None or not isinstance(raised, error):
            raise
    else:
        assert error is None


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_no_reference_is_kept(handlers, monkeypatch, leaf_rules, name):
    monkeypatch.setattr(leaf_rules, "substitute_ph_expr", lambda expr, data: expr.value)
    kind, build = SCENARIOS[name]
    function = getattr(handlers, kind)
    args, error, watched = build()
    settle(function, args, error)
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(300):
        settle(function, args, error)
    assert [sys.getrefcount(o) for o in watched] == before


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1,), {}),
        ((1, 2, 3, 4), {}),
        ((1,), {"data": 2}),
        ((1, 2, 3), {"x": 4}),
        ((1, 2), {"expression": 3}),
        ((), {"expression": 1, "data": 2, "var_map": 3}),
    ],
)
def test_binding_keeps_no_reference(handlers, args, kwargs):
    # The last case binds and runs; `Number` needs only `.value` of its node.
    watched = [object() for _ in range(4)]
    ok = "var_map" in kwargs
    values = [types.SimpleNamespace(value=watched[0]) if ok else watched[0]] + watched[1:]
    call_args = values[: len(args)]
    call_kwargs = {k: values[len(args) + n] for n, k in enumerate(kwargs)}
    settle(handlers.number, call_args, None if ok else TypeError, call_kwargs)
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(300):
        settle(handlers.number, call_args, None if ok else TypeError, call_kwargs)
    assert [sys.getrefcount(o) for o in watched] == before

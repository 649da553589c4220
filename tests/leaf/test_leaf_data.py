"""Numbers, elements and placeholders become constants."""

import numpy as np
import pytest

import calvora as cv

SENTINEL = object()


@pytest.mark.parametrize("value", [3, 2.5, -0.0, True, 10**30, np.float64(1.5), np.int32(2), SENTINEL])
def test_a_number_is_its_value_unconverted(handlers, spy_result, untouchable, make_data, value):
    result = handlers.number(cv.Number(value), make_data(), untouchable)
    args, kwargs = result.form
    assert args == ({},) and type(args[0]) is dict
    assert kwargs == [("constant", value)]
    assert kwargs[0][1] is value


@pytest.mark.parametrize("value", [4, 0.5, SENTINEL, None])
def test_an_element_is_its_current_index(handlers, spy_result, untouchable, make_data, make_traced, trace, value):
    element = make_traced("i", uuid="i#0")
    data = make_data(indices={"i#0": value, "j#1": "other"})
    result = handlers.element(element, data, untouchable)
    args, kwargs = result.form
    assert args == ({},) and kwargs == [("constant", value)]
    assert kwargs[0][1] is value
    assert trace == ["data.indices", "i.uuid"]


def _with_uuid(uuid):
    element = cv.Element.__new__(cv.Element)
    element.uuid = uuid
    return element


def test_an_element_outside_its_sum(handlers, spy_result, untouchable, make_data):
    with pytest.raises(KeyError, match="i#0"):
        handlers.element(_with_uuid("i#0"), make_data(indices={"j#1": 0}), untouchable)


def test_element_indices_may_be_any_mapping(handlers, spy_result, untouchable, make_data):
    class Indices:
        def __getitem__(self, key):
            return ("looked up", key)

    data = make_data(indices=Indices())
    assert handlers.element(_with_uuid("k"), data, untouchable).kwargs == {"constant": ("looked up", "k")}


@pytest.mark.parametrize("value", [7, 2.5, SENTINEL, np.arange(3)])
def test_a_placeholder_is_its_whole_value(handlers, spy_result, untouchable, make_data, make_traced, trace, value):
    p = make_traced("p", uuid="p#0")
    data = make_data(values={("p#0", ()): value})
    result = handlers.placeholder(p, data, untouchable)
    args, kwargs = result.form
    assert args == ({},) and kwargs[0][0] == "constant" and len(kwargs) == 1
    assert kwargs[0][1] is value
    assert trace == ["data.get_value", "p.uuid", ("get_value", "p#0", ())]
    assert type(trace[-1][2]) is tuple


def test_a_missing_placeholder_value_passes_through(handlers, spy_result, untouchable, make_data):
    class Missing(Exception):
        pass

    class Data:
        def get_value(self, uuid, subscripts):
            raise Missing(uuid)

    p = cv.Placeholder("p")
    with pytest.raises(Missing):
        handlers.placeholder(p, Data(), untouchable)


@pytest.mark.parametrize(
    "kind, expression, data",
    [
        ("number", lambda: cv.Number(1), {}),
        ("element", lambda: _with_uuid("e"), {"indices": {"e": 1}}),
        ("placeholder", lambda: _with_uuid("p"), {"values": {("p", ()): 1}}),
    ],
)
def test_each_constant_gets_a_new_dict(handlers, spy_result, untouchable, make_data, kind, expression, data):
    handler = getattr(handlers, kind)
    first = handler(expression(), make_data(**data), untouchable)
    second = handler(expression(), make_data(**data), untouchable)
    assert first.args[0] is not second.args[0]
    assert first.args[0] == {} == second.args[0]


@pytest.mark.parametrize(
    "kind, expression, attribute",
    [
        ("number", object(), "value"),
        ("element", object(), "uuid"),
        ("placeholder", object(), "uuid"),
    ],
)
def test_a_node_without_the_attribute(handlers, spy_result, untouchable, make_data, kind, expression, attribute):
    with pytest.raises(AttributeError, match=attribute):
        getattr(handlers, kind)(expression, make_data(), untouchable)

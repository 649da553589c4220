"""Sizes of placeholder arrays and sub-arrays: p.shape[d], jag[i].shape[0]."""

import types

import numpy as np
import pytest

import calvora as cv

SENTINEL = object()
JAGGED = [[1], [2, 3], []]


def shape_of(array, dimension):
    # The handler reads only these two attributes of the node.
    return types.SimpleNamespace(array=array, dimension=dimension)


def whole(uuid):
    return types.SimpleNamespace(uuid=uuid)


def row(uuid, *subscripts):
    """A subscripted array; plain subscripts are wrapped for the spy evaluator."""
    array = cv.Subscripts.__new__(cv.Subscripts)
    array.variable = types.SimpleNamespace(uuid=uuid)
    array.subscripts = [s if hasattr(s, "value") else types.SimpleNamespace(value=s) for s in subscripts]
    return array


class Sized:
    """A dense value whose len disagrees with its shape."""

    def __init__(self, shape, length):
        self.shape = shape
        self.length = length

    def __len__(self):
        return self.length


@pytest.mark.parametrize(
    "dimension, tensors, jagged, expected",
    [
        (0, {"a": np.zeros((4, 6))}, {}, 4),
        (1, {"a": np.zeros((4, 6))}, {}, 6),
        (-1, {"a": np.zeros((4, 6))}, {}, 6),
        (0, {"a": Sized((9,), 2)}, {}, 9),
        (1, {"a": Sized(("rows", SENTINEL), 2)}, {}, SENTINEL),
        (0, {}, {"a": JAGGED}, 3),
        (0.0, {}, {"a": JAGGED}, 3),
        (False, {}, {"a": JAGGED}, 3),
        (0, {}, {"a": Sized((5,), 2)}, 2),
        (0, {"a": np.zeros((2, 5))}, {"a": JAGGED}, 2),
        (1, {"a": np.zeros((2, 5))}, {"a": JAGGED}, 5),
    ],
    ids=[
        "dense-0",
        "dense-1",
        "dense-last",
        "dense-uses-shape-not-len",
        "dense-entry-unconverted",
        "jagged-rows",
        "jagged-0.0",
        "jagged-False",
        "jagged-uses-len",
        "both-0",
        "both-1",
    ],
)
def test_unsubscripted_arrays(handlers, spy_result, untouchable, make_data, dimension, tensors, jagged, expected):
    data = make_data(tensor_data=tensors, jagged_data=jagged)
    result = handlers.array_shape(shape_of(whole("a"), dimension), data, untouchable)
    args, kwargs = result.form
    assert args == ({},) and type(args[0]) is dict
    assert kwargs == [("constant", expected)]
    assert kwargs[0][1] is expected or type(expected) is int
    assert type(kwargs[0][1]) is type(expected)


@pytest.mark.parametrize(
    "subscript, dimension, value, expected",
    [
        (1, 0, [2, 3], 2),
        (2, 0, [], 0),
        (0, 0.0, [7, 8, 9], 3),
        (0, False, (7, 8), 2),
        (1, 1, np.zeros((3, 4)), 4),
        (1, 0, np.zeros((3, 4)), 3),
        (1, 1, Sized(("r", SENTINEL), 0), SENTINEL),
        (1, 0, Sized((5, 5), 2), 2),
    ],
    ids=[
        "row-1",
        "empty-row",
        "dim-0.0",
        "dim-False",
        "dense-row-shape",
        "dense-row-len",
        "shape-entry-unconverted",
        "dim-0-uses-len",
    ],
)
def test_subscripted_arrays(
    handlers, spy_result, evaluator, val, untouchable, make_data, trace, subscript, dimension, value, expected
):
    data = make_data(values={("j", (subscript,)): value})
    result = handlers.array_shape(shape_of(row("j", val(subscript)), dimension), data, untouchable)
    assert result.form == (({},), [("constant", expected)])
    assert result.kwargs["constant"] is expected or type(expected) is int
    assert [e for e in trace if isinstance(e, tuple) and e[0] == "get_value"] == [("get_value", "j", (subscript,))]


def test_rows_of_a_jagged_array_differ(handlers, spy_result, evaluator, val, untouchable, make_data):
    data = make_data(values={("j", (i,)): r for i, r in enumerate(JAGGED)})
    sizes = [
        handlers.array_shape(shape_of(row("j", val(i)), 0), data, untouchable).kwargs["constant"] for i in range(3)
    ]
    assert sizes == [1, 2, 0]


@pytest.mark.parametrize(
    "values, expected",
    [([], ()), ([2.0, True, 3], (2, 1, 3)), ([np.int64(1), 4], (1, 4))],
)
def test_subscripts_of_a_sub_array(
    handlers, spy_result, evaluator, val, untouchable, make_data, trace, values, expected
):
    data = make_data(values={("m", expected): [0]})
    handlers.array_shape(shape_of(row("m", *[val(v) for v in values]), 0), data, untouchable)
    (call,) = [e for e in trace if isinstance(e, tuple) and e[0] == "get_value"]
    assert call == ("get_value", "m", expected)
    assert all(type(s) is int for s in call[2])


@pytest.mark.parametrize("value, text", [(2.7, "2.7"), (-0.5, "-0.5"), (np.float64(1.25), "1.25")])
def test_a_non_integral_subscript_is_refused(
    handlers, spy_result, evaluator, val, untouchable, make_data, trace, value, text
):
    data = make_data()
    first, bad, last = val(0), val(value), val(1)
    with pytest.raises(ValueError, match=text):
        handlers.array_shape(shape_of(row("m", first, bad, last), 0), data, untouchable)
    assert trace == [("substitute_ph_expr", first, data), ("substitute_ph_expr", bad, data)]


@pytest.mark.parametrize(
    "value, error", [(float("nan"), ValueError), (float("inf"), OverflowError), (None, TypeError), ("x", ValueError)]
)
def test_subscripts_int_rejects(handlers, spy_result, evaluator, val, untouchable, make_data, trace, value, error):
    with pytest.raises(error):
        handlers.array_shape(shape_of(row("m", val(value)), 0), make_data(), untouchable)
    assert "data.get_value" not in trace


@pytest.mark.parametrize("dimension", [1, 2, -1, 0.5, True])
def test_an_unsubscripted_jagged_array_has_only_a_row_count(handlers, spy_result, untouchable, make_data, dimension):
    data = make_data(jagged_data={"jag#4": JAGGED})
    with pytest.raises(ValueError) as info:
        handlers.array_shape(shape_of(whole("jag#4"), dimension), data, untouchable)
    message = str(info.value)
    assert "jag#4" in message and repr(dimension) in message
    assert "differ in length" in message and "subscript" in message


@pytest.mark.parametrize("dimension", [0, 1])
def test_an_array_without_data(handlers, spy_result, untouchable, make_data, dimension):
    data = make_data(tensor_data={"b": np.zeros(2)}, jagged_data={"c": [[1]]})
    with pytest.raises(KeyError, match="a#0"):
        handlers.array_shape(shape_of(whole("a#0"), dimension), data, untouchable)


@pytest.mark.parametrize(
    "array, data, error",
    [
        (whole("a"), {"tensor_data": {"a": np.zeros((2, 2))}}, IndexError),
        (row("j", 0), {"values": {("j", (0,)): [1, 2]}}, AttributeError),
        (row("j", 0), {"values": {("j", (0,)): 5}}, AttributeError),
    ],
    ids=["dense-no-such-dimension", "list-row-has-no-shape", "scalar-has-no-shape"],
)
def test_measuring_past_the_data(handlers, spy_result, evaluator, untouchable, make_data, array, data, error):
    dimension = 2 if error is IndexError else 1
    with pytest.raises(error):
        handlers.array_shape(shape_of(array, dimension), make_data(**data), untouchable)


def test_len_of_a_scalar_row(handlers, spy_result, evaluator, val, untouchable, make_data):
    data = make_data(values={("j", (0,)): 5})
    with pytest.raises(TypeError, match="len"):
        handlers.array_shape(shape_of(row("j", val(0)), 0), data, untouchable)


# What is read, in order. The node's `array` is read afresh at each use.
SUBSCRIPTED_READS = [
    "shape.array",
    "shape.array",
    "arr.subscripts",
    "substitute_ph_expr",
    "data.get_value",
    "shape.array",
    "arr.variable",
    "var.uuid",
    "get_value",
    "shape.dimension",
]


@pytest.mark.parametrize(
    "subscripted, dimension, data, reads",
    [
        (True, 0, {"values": {("j", (1,)): [1, 2]}}, SUBSCRIPTED_READS),
        (True, 1, {"values": {("j", (1,)): np.zeros((1, 3))}}, SUBSCRIPTED_READS + ["shape.dimension"]),
        (
            False,
            1,
            {"tensor_data": {"a": np.zeros((1, 3))}, "jagged_data": {"a": JAGGED}},
            [
                "shape.array",
                "shape.array",
                "arr.uuid",
                "data.tensor_data",
                "data.tensor_data",
                "shape.array",
                "arr.uuid",
                "shape.dimension",
            ],
        ),
        (
            False,
            0,
            {"jagged_data": {"a": JAGGED}},
            [
                "shape.array",
                "shape.array",
                "arr.uuid",
                "data.tensor_data",
                "data.jagged_data",
                "shape.array",
                "arr.uuid",
                "shape.dimension",
            ],
        ),
    ],
    ids=["row-len", "row-shape", "dense", "jagged"],
)
def test_reads_in_order(
    handlers,
    spy_result,
    evaluator,
    val,
    untouchable,
    make_data,
    make_traced,
    trace,
    subscripted,
    dimension,
    data,
    reads,
):
    if subscripted:
        array = make_traced("arr", cv.Subscripts, variable=make_traced("var", uuid="j"), subscripts=[val(1)])
    else:
        array = make_traced("arr", uuid="a")
    expression = make_traced("shape", array=array, dimension=dimension)
    handlers.array_shape(expression, make_data(**data), untouchable)
    assert [e if isinstance(e, str) else e[0] for e in trace] == reads


def test_only_the_rows_are_read_when_the_array_is_missing(
    handlers, spy_result, untouchable, make_data, make_traced, trace
):
    expression = make_traced("shape", array=make_traced("arr", uuid="a"), dimension=1)
    with pytest.raises(KeyError):
        handlers.array_shape(expression, make_data(), untouchable)
    assert "shape.dimension" not in trace

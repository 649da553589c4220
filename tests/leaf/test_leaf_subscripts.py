"""The handler of subscripted nodes (x[i, j + 1], p[i]) and integer-variable bounds."""

import fractions
import gc
import math
import types

import numpy as np
import pytest

import calvora as cv
from calvora.transpiler.exceptions import SubstituteException


def node(variable, subscripts):
    # The handler reads only these two attributes of the node.
    return types.SimpleNamespace(variable=variable, subscripts=subscripts)


class MyInt(int):
    pass


class MyFloat(float):
    pass


class HasInt:
    def __int__(self):
        return 6


BIG = 10**30


@pytest.mark.parametrize(
    "values, expected",
    [
        ([], ()),
        ([3], (3,)),
        ([2.0, 3], (2, 3)),
        ([True, False], (1, 0)),
        ([-0.0, -3.0], (0, -3)),
        ([1e20], (10**20,)),
        ([np.int64(4), np.float64(5.0), np.bool_(True)], (4, 5, 1)),
        ([MyInt(5), MyFloat(8.0), HasInt()], (5, 8, 6)),
        # only floats are refused when not integral; other numbers truncate as int() does
        ([fractions.Fraction(5, 2), np.float32(2.5), "7"], (2, 2, 7)),
        (list(range(9)), tuple(range(9))),
        (list(range(-10, 10)), tuple(range(-10, 10))),
    ],
)
def test_subscripts_become_ints(handlers, spy_result, evaluator, val, make_data, make_var_map, trace, values, expected):
    x = cv.Binary("x")
    handlers.subscripts(node(x, [val(v) for v in values]), make_data(), make_var_map())
    (registration,) = [e for e in trace if e[0] == "add_variable"]
    assert registration == ("add_variable", "x", expected)
    assert type(registration[2]) is tuple
    assert all(type(s) is int for s in registration[2])


def test_an_exact_int_subscript_is_used_as_is(handlers, spy_result, evaluator, val, make_data, make_var_map, trace):
    big = BIG + 1  # not a cached small int
    handlers.subscripts(node(cv.Binary("x"), [val(big)]), make_data(), make_var_map())
    assert trace[-1][2][0] is big


@pytest.mark.parametrize(
    "make_subscripts",
    [list, tuple, iter, lambda items: (s for s in items), type("Exprs", (list,), {})],
    ids=["list", "tuple", "iterator", "generator", "list-subclass"],
)
def test_any_iterable_of_subscripts(
    handlers, spy_result, evaluator, val, make_data, make_var_map, trace, make_subscripts
):
    exprs = [val(1), val(2), val(3)]
    handlers.subscripts(node(cv.Binary("x"), make_subscripts(exprs)), make_data(), make_var_map())
    assert [e[1] for e in trace if e[0] == "substitute_ph_expr"] == exprs
    assert trace[-1] == ("add_variable", "x", (1, 2, 3))


class Mark:
    def __init__(self, value):
        self.value = value


@pytest.mark.parametrize(
    "mutate, expected",
    [
        (lambda exprs: exprs.pop(), (1, 2)),  # drop one ahead
        (lambda exprs: exprs.pop(0), (1, 3)),  # drop the one being evaluated
        (lambda exprs: exprs.clear(), (1,)),
        (lambda exprs: exprs.append(Mark(4)), (1, 2, 3, 4)),
    ],
    ids=["pop-last", "pop-current", "clear", "append"],
)
def test_a_list_changed_while_it_is_walked(
    handlers, spy_result, make_data, make_var_map, monkeypatch, leaf_rules, trace, mutate, expected
):
    # The subscripts list is walked like a Python for loop walks a list.
    exprs = [Mark(1), Mark(2), Mark(3)]
    done = []

    def substitute_ph_expr(expr, data):
        if not done:
            done.append(True)
            mutate(exprs)
        return expr.value

    monkeypatch.setattr(leaf_rules, "substitute_ph_expr", substitute_ph_expr)
    handlers.subscripts(node(cv.Binary("x"), exprs), make_data(), make_var_map())
    assert trace[-1] == ("add_variable", "x", expected)


@pytest.mark.parametrize(
    "value, error, text",
    [
        (2.7, ValueError, "2.7"),
        (-0.5, ValueError, "-0.5"),
        (1e-9, ValueError, "1e-09"),
        (np.float64(2.5), ValueError, "2.5"),
        (MyFloat(3.25), ValueError, "3.25"),
        (math.nan, ValueError, "NaN"),
        (math.inf, OverflowError, "infinity"),
        (-math.inf, OverflowError, "infinity"),
        ("2.5", ValueError, "2.5"),
        (None, TypeError, "NoneType"),
        (object(), TypeError, "object"),
    ],
)
@pytest.mark.parametrize("variable", [cv.Binary("x"), cv.Placeholder("p", ndim=3)], ids=["binary", "placeholder"])
def test_a_refused_subscript_stops_the_call(
    handlers, spy_result, evaluator, val, make_data, make_var_map, trace, value, error, text, variable
):
    first, bad, last = val(1), val(value), val(2)
    data = make_data(fixed_variables={"x": {(1, 2, 2): 5}})
    with pytest.raises(error) as info:
        handlers.subscripts(node(variable, [first, bad, last]), data, make_var_map())
    assert type(info.value) is error
    assert text in str(info.value)
    # nothing evaluated, read or registered after the refused subscript
    assert trace == [("substitute_ph_expr", first, data), ("substitute_ph_expr", bad, data)]


def test_a_non_integral_float_is_named_in_the_error(handlers, spy_result, evaluator, val, make_data, make_var_map):
    with pytest.raises(ValueError, match=r"2\.7.*integer"):
        handlers.subscripts(node(cv.Binary("x"), [val(2.7)]), make_data(), make_var_map())


class SaysEqual(float):
    """A float whose own comparisons call every int equal to it."""

    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    __hash__ = float.__hash__


@pytest.mark.parametrize(
    "value, message",
    [
        (2.5, "subscript 2.5 is not an integer: it would be truncated to 2 and name another element"),
        (-0.5, "subscript -0.5 is not an integer: it would be truncated to 0 and name another element"),
        # the value counts, not what the subclass says of it
        (SaysEqual(2.5), "subscript 2.5 is not an integer: it would be truncated to 2 and name another element"),
    ],
    ids=["half", "negative", "subclass-says-equal"],
)
def test_the_message_of_a_non_integral_float(
    handlers, spy_result, evaluator, val, make_data, make_var_map, value, message
):
    with pytest.raises(ValueError) as info:
        handlers.subscripts(node(cv.Binary("x"), [val(value)]), make_data(), make_var_map())
    assert str(info.value) == message


def test_binary_registration(handlers, spy_result, evaluator, val, make_data, make_var_map, trace):
    data = make_data()
    result = handlers.subscripts(node(cv.Binary("x"), [val(1), val(2.0)]), data, make_var_map(index=7))
    assert [e for e in trace if isinstance(e, tuple)][-1] == ("add_variable", "x", (1, 2))
    args, kwargs = result.form
    assert args == () and kwargs == [("coeff", {7: 1.0}), ("constant", 0.0)]
    (coefficient,) = result.kwargs["coeff"].values()
    assert repr(coefficient) == "1.0" and repr(result.kwargs["constant"]) == "0.0"


@pytest.mark.parametrize("index", [3, None, 1.5, True, "k", (0, 1)])
def test_the_index_is_used_unchecked_as_the_key(handlers, spy_result, evaluator, val, make_data, make_var_map, index):
    result = handlers.subscripts(node(cv.Binary("x"), [val(0)]), make_data(), make_var_map(index=index))
    (key,) = result.kwargs["coeff"]
    assert key is index


def test_each_call_gives_a_new_coefficient_dict(handlers, spy_result, evaluator, val, make_data, make_var_map, trace):
    x = cv.Binary("x")
    first = handlers.subscripts(node(x, [val(0)]), make_data(), make_var_map())
    second = handlers.subscripts(node(x, [val(0)]), make_data(), make_var_map())
    assert first.kwargs["coeff"] is not second.kwargs["coeff"]
    assert [e for e in trace if e[0] == "add_variable"] == [("add_variable", "x", (0,))] * 2


class Integral(cv.Binary):
    pass


@pytest.mark.parametrize(
    "variable",
    [cv.Binary("x"), Integral("x")],
    ids=["binary", "binary-subclass"],
)
def test_binary_kinds_register_with_add_variable(
    handlers, spy_result, evaluator, val, make_data, make_var_map, trace, variable
):
    handlers.subscripts(node(variable, [val(4)]), make_data(), make_var_map())
    assert trace[-1] == ("add_variable", "x", (4,))


def test_integer_bounds_lower_first_then_upper_then_registration(
    handlers, spy_result, evaluator, val, make_data, make_var_map, only_calls, trace
):
    lower = val(-3)
    upper = val(uuid="ub", operatable=False)
    y = cv.Integer("y", 0, 1)
    y.lower, y.upper = lower, upper
    bound = object()
    data = make_data(values={("ub", (2,)): bound})
    subscript = val(2)
    handlers.subscripts(node(y, [subscript]), data, make_var_map(index=4))
    assert only_calls(trace) == [
        ("substitute_ph_expr", subscript, data),
        ("substitute_ph_expr", lower, data),
        ("get_value", "ub", (2,)),
        ("add_int_variable", "y", (2,), -3, bound),
    ]
    assert only_calls(trace)[-1][4] is bound


def test_one_subscripts_tuple_reaches_every_outside_call(
    handlers, spy_result, evaluator, val, make_data, make_var_map, trace
):
    seen = []

    class Inner(dict):
        def __contains__(self, key):
            seen.append(key)
            return dict.__contains__(self, key)

    y = cv.Integer("y", 0, 1)
    y.lower, y.upper = val(uuid="lb", operatable=False), val(uuid="ub", operatable=False)
    data = make_data(fixed_variables={"y": Inner({(9,): 0})}, values={("lb", (1, 2)): 0, ("ub", (1, 2)): 5})
    handlers.subscripts(node(y, [val(1), val(2)]), data, make_var_map())
    seen += [e[2] for e in trace if e[0] in ("get_value", "add_int_variable")]
    assert len(seen) == 4 and seen[0] == (1, 2)
    assert all(s is seen[0] for s in seen)


@pytest.mark.parametrize("value", [5, 0, 0.0, None, "fixed"])
@pytest.mark.parametrize(
    "variable",
    [cv.Binary("x"), cv.Integer("x", 0, 3), cv.Continuous("x", 0, 3)],
    ids=["binary", "integer", "continuous"],
)
def test_a_fixed_instance_is_its_constant(
    handlers, spy_result, evaluator, val, make_data, make_var_map, only_calls, trace, value, variable
):
    data = make_data(fixed_variables={"x": {(0,): 9, (1,): value}})
    result = handlers.subscripts(node(variable, [val(1)]), data, make_var_map())
    args, kwargs = result.form
    assert args == ({},) and type(args[0]) is dict
    assert kwargs == [("constant", value)]
    assert kwargs[0][1] is value
    assert only_calls(trace) == [("substitute_ph_expr", trace[0][1], data)]  # nothing registered


def test_the_fixed_value_is_looked_up_by_the_subscripts_tuple(
    handlers, spy_result, evaluator, val, make_data, make_var_map
):
    keys = []

    class Inner(dict):
        def __getitem__(self, key):
            keys.append(key)
            return dict.__getitem__(self, key)

    data = make_data(fixed_variables={"x": Inner({(1, 2): "v"})})
    result = handlers.subscripts(node(cv.Binary("x"), [val(1.0), val(2)]), data, make_var_map())
    assert result.kwargs == {"constant": "v"}
    assert keys == [(1, 2)] and type(keys[0]) is tuple


@pytest.mark.parametrize(
    "fixed",
    [{}, {"x": {}}, {"x": {(0,): 1, (1, 1): 2}}, {"other": {(1,): 3}}],
    ids=["no-labels", "empty-entry", "other-subscripts", "other-label"],
)
def test_not_fixed_at_these_subscripts_registers(
    handlers, spy_result, evaluator, val, make_data, make_var_map, trace, fixed
):
    handlers.subscripts(node(cv.Binary("x"), [val(1)]), make_data(fixed_variables=fixed), make_var_map())
    assert trace[-1] == ("add_variable", "x", (1,))


def test_an_unsupported_kind_is_refused(
    handlers, spy_result, evaluator, val, make_data, make_var_map, only_calls, trace
):
    z = cv.Continuous("z", 0, 1)
    data = make_data(fixed_variables={"z": {(0,): 1.0}})
    with pytest.raises(SubstituteException) as info:
        handlers.subscripts(node(z, [val(1)]), data, make_var_map())
    assert type(info.value) is SubstituteException
    assert str(info.value) == f"{type(z)} is not supported."
    assert str(info.value) == "<class 'calvora.expression.variables.deci_vars.Continuous'> is not supported."
    assert only_calls(trace) == [("substitute_ph_expr", trace[0][1], data)]


def test_refusal_names_a_subclass(handlers, spy_result, evaluator, val, make_data, make_var_map):
    class Semi(cv.DecisionVariable):
        pass

    with pytest.raises(SubstituteException) as info:
        handlers.subscripts(node(Semi("s"), []), make_data(), make_var_map())
    assert str(info.value) == f"{Semi} is not supported."


@pytest.mark.parametrize(
    "variable",
    [cv.Placeholder("p", ndim=2), types.SimpleNamespace(uuid="p#0")],
    ids=["placeholder", "any-other-object"],
)
def test_a_placeholder_is_its_value(
    handlers, spy_result, evaluator, val, make_data, untouchable, only_calls, trace, variable
):
    stored = object()
    data = make_data(values={(variable.uuid, (3, 0)): stored}, fixed_variables={variable.uuid: {(3, 0): "not used"}})
    result = handlers.subscripts(node(variable, [val(3), val(0.0)]), data, untouchable)
    args, kwargs = result.form
    assert args == ({},) and kwargs == [("constant", stored)]
    assert kwargs[0][1] is stored
    assert only_calls(trace)[-1] == ("get_value", variable.uuid, (3, 0))
    assert "data.fixed_variables" not in trace


def test_placeholder_reads_in_order(handlers, spy_result, evaluator, val, make_data, make_traced, untouchable, trace):
    p = make_traced("p", uuid="p#1")
    expression = make_traced("node", variable=p, subscripts=[val(2)])
    data = make_data(values={("p#1", (2,)): 1.5})
    handlers.subscripts(expression, data, untouchable)
    assert [e if isinstance(e, str) else e[0] for e in trace] == [
        "node.subscripts",
        "substitute_ph_expr",
        "node.variable",
        "data.get_value",
        "node.variable",
        "p.uuid",
        "get_value",
    ]


# The reads of the fixed test, of both variable handlers. The subscripted one
# reads the label once (its twin holds it in a local); the scalar one reads
# `expression.label` at every use, before the map in the first test and after
# it in the second and in the lookup.
SUBSCRIPTED_FIXED_TEST = ["node.subscripts", "substitute_ph_expr", "node.variable", "node.variable", "x.label"]
SUBSCRIPTED_REGISTERS = ["node.variable", "node.variable", "x.label", "add_variable"]


@pytest.mark.parametrize(
    "scalar, fixed, reads",
    [
        (False, {"x": {(1,): 5}}, SUBSCRIPTED_FIXED_TEST + ["data.fixed_variables"] * 3),
        (False, {"x": {(0,): 5}}, SUBSCRIPTED_FIXED_TEST + ["data.fixed_variables"] * 2 + SUBSCRIPTED_REGISTERS),
        (False, {}, SUBSCRIPTED_FIXED_TEST + ["data.fixed_variables"] + SUBSCRIPTED_REGISTERS),
        (
            True,
            {"x": {(): 5}},
            ["x.label", "data.fixed_variables", "data.fixed_variables", "x.label", "data.fixed_variables", "x.label"],
        ),
        (
            True,
            {"x": {(0,): 5}},
            ["x.label", "data.fixed_variables", "data.fixed_variables", "x.label", "x.label", "add_variable"],
        ),
        (True, {}, ["x.label", "data.fixed_variables", "x.label", "add_variable"]),
    ],
    ids=[
        "subscripted-fixed",
        "subscripted-not-at-these",
        "subscripted-no-label",
        "scalar-fixed",
        "scalar-not-at-empty-tuple",
        "scalar-no-label",
    ],
)
def test_fixed_test_reads_in_order(
    handlers, spy_result, evaluator, val, make_data, make_var_map, make_traced, trace, scalar, fixed, reads
):
    x = make_traced("x", cv.Binary, label="x")
    data = make_data(fixed_variables=fixed)
    if scalar:
        result = handlers.decision_variable(x, data, make_var_map())
    else:
        result = handlers.subscripts(make_traced("node", variable=x, subscripts=[val(1)]), data, make_var_map())
    assert [e if isinstance(e, str) else e[0] for e in trace] == reads
    if "add_variable" not in reads:  # the constant: by position from the scalar handler
        assert result.form == ((({}, 5), []) if scalar else (({},), [("constant", 5)]))


# ---------------------------------------------------------------------------
# _get_bound_value


def test_an_operatable_bound_is_evaluated_without_the_subscripts(handlers, evaluator, val, make_data, trace):
    bound = val(12.5)
    data = make_data()
    assert handlers.get_bound_value(bound, (1, 2), data) == 12.5
    assert trace == [("substitute_ph_expr", bound, data)]


@pytest.mark.parametrize("answer", [False, 0, None, "", []])
def test_a_bound_that_is_not_operatable_is_read_at_the_subscripts(
    handlers, evaluator, make_data, only_calls, trace, answer
):
    class Bound:
        uuid = "ub#0"

        def is_operatable(self):
            return answer

    stored = object()
    subscripts = (4, 1)
    data = make_data(values={("ub#0", subscripts): stored})
    assert handlers.get_bound_value(Bound(), subscripts, data) is stored
    assert only_calls(trace) == [("get_value", "ub#0", subscripts)]
    assert only_calls(trace)[0][2] is subscripts


@pytest.mark.parametrize("answer", [True, 1, "yes", [0]])
def test_truthy_is_operatable_answers_evaluate(handlers, evaluator, val, make_data, answer):
    bound = val(3)
    bound.operatable = answer
    assert handlers.get_bound_value(bound, (), make_data()) == 3


def test_the_bound_value_is_not_converted(handlers, evaluator, val, make_data):
    value = object()
    assert handlers.get_bound_value(val(value), (), make_data()) is value


def test_a_bound_without_is_operatable(handlers, make_data):
    with pytest.raises(AttributeError, match="is_operatable"):
        handlers.get_bound_value(3, (), make_data())


def test_a_failing_bound_registers_nothing(handlers, spy_result, evaluator, val, make_data, make_var_map, trace):
    y = cv.Integer("y", 0, 1)
    y.upper = val(uuid="missing", operatable=False)
    y.lower = val(0)
    with pytest.raises(KeyError):
        handlers.subscripts(node(y, [val(1)]), make_data(), make_var_map())
    assert not [e for e in trace if e[0] == "add_int_variable"]


@pytest.mark.compiled_only
def test_many_subscripts_are_out_of_reach_of_the_evaluator(
    handlers, spy_result, make_data, make_var_map, monkeypatch, leaf_rules, trace
):
    # Whatever holds the subscripts evaluated so far, the evaluator of the
    # next one cannot find it among the objects the collector knows and empty
    # it.
    values = [BIG + 100 + i for i in range(12)]
    ours = {id(v) for v in values}

    def substitute_ph_expr(expr, data):
        for obj in gc.get_objects():
            if type(obj) is list and obj is not values and any(id(item) in ours for item in obj):
                obj.clear()
        return expr.value

    monkeypatch.setattr(leaf_rules, "substitute_ph_expr", substitute_ph_expr)
    handlers.subscripts(node(cv.Binary("x"), [Mark(v) for v in values]), make_data(), make_var_map())
    assert trace[-1] == ("add_variable", "x", tuple(values))

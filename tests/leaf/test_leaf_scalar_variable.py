"""The handler of decision variables used without subscripts (b, n)."""

import numpy as np
import pytest

import calvora as cv
from calvora.transpiler.exceptions import SubstituteException

KINDS = {
    "binary": lambda: cv.Binary("b"),
    "integer": lambda: cv.Integer("b", 0, 1),
}


@pytest.mark.parametrize("value", [1, 0, 0.0, 2.5, None, "on"])
@pytest.mark.parametrize(
    "variable",
    [cv.Binary("b"), cv.Integer("b", 0, 4), cv.Continuous("b", 0, 1)],
    ids=["binary", "integer", "continuous"],
)
def test_a_fixed_variable_is_its_constant_passed_by_position(
    handlers, spy_result, make_data, make_var_map, trace, value, variable
):
    data = make_data(fixed_variables={"b": {(): value, (0,): "other"}})
    result = handlers.decision_variable(variable, data, make_var_map())
    args, kwargs = result.form
    assert args == ({}, value) and kwargs == []
    assert type(args[0]) is dict and args[1] is value
    assert not [e for e in trace if isinstance(e, tuple)]  # nothing registered


def test_fixed_results_get_their_own_dicts(handlers, spy_result, make_data, make_var_map):
    data = make_data(fixed_variables={"b": {(): 1}})
    first = handlers.decision_variable(cv.Binary("b"), data, make_var_map())
    second = handlers.decision_variable(cv.Binary("b"), data, make_var_map())
    assert first.args[0] is not second.args[0]


@pytest.mark.parametrize(
    "fixed",
    [{}, {"b": {}}, {"b": {(0,): 1}}, {"c": {(): 1}}],
    ids=["no-labels", "empty-entry", "subscripted-entry", "other-label"],
)
def test_not_fixed_binary_registers_at_the_empty_tuple(handlers, spy_result, make_data, make_var_map, trace, fixed):
    result = handlers.decision_variable(cv.Binary("b"), make_data(fixed_variables=fixed), make_var_map(index=3))
    assert trace == ["data.fixed_variables"] * (1 + ("b" in fixed)) + [("add_variable", "b", ())]
    args, kwargs = result.form
    assert args == () and kwargs == [("coeff", {3: 1.0}), ("constant", 0.0)]
    (coefficient,) = result.kwargs["coeff"].values()
    assert repr(coefficient) == "1.0" and repr(result.kwargs["constant"]) == "0.0"


def test_integer_bounds_lower_first_then_upper_then_registration(
    handlers, spy_result, evaluator, val, make_data, make_var_map, only_calls, trace
):
    lower = val(2)
    upper = val(uuid="U", operatable=False)
    n = cv.Integer("n", 0, 1)
    n.lower, n.upper = lower, upper
    upper_value = object()
    data = make_data(values={("U", ()): upper_value})
    result = handlers.decision_variable(n, data, make_var_map(index=0))
    assert only_calls(trace) == [
        ("substitute_ph_expr", lower, data),
        ("get_value", "U", ()),
        ("add_int_variable", "n", (), 2, upper_value),
    ]
    assert only_calls(trace)[-1][4] is upper_value
    assert result.kwargs == {"coeff": {0: 1.0}, "constant": 0.0}


def test_bounds_go_through_the_module_global(
    handlers, spy_result, monkeypatch, leaf_rules, make_data, make_var_map, trace
):
    seen = []

    def get_bound(expr, subscripts, data):
        seen.append((expr, subscripts, data))
        return len(seen) * 10

    n = cv.Integer("n", 1, 5)
    data = make_data()
    monkeypatch.setattr(leaf_rules, "_get_bound_value", get_bound)
    handlers.decision_variable(n, data, make_var_map())
    assert seen == [(n.lower, (), data), (n.upper, (), data)]
    assert trace[-1] == ("add_int_variable", "n", (), 10, 20)


class Long(int):
    pass


Long.__name__ = "L" * 300


@pytest.mark.parametrize(
    "index, message",
    [
        (True, "Expected int, got bool"),
        (1.0, "Expected int, got float"),
        (np.int64(1), "Expected int, got numpy.int64"),
        ("1", "Expected int, got str"),
        (Long(1), "Expected int, got " + "L" * 200),
    ],
)
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_the_index_must_be_an_exact_int(
    handlers, spy_result, evaluator, make_data, make_var_map, trace, index, message, kind
):
    with pytest.raises(TypeError) as info:
        handlers.decision_variable(KINDS[kind](), make_data(), make_var_map(index=index))
    assert str(info.value) == message
    assert trace[-1][0] in ("add_variable", "add_int_variable")  # registered all the same


@pytest.mark.parametrize("index", [None, 0, 10**40])
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_an_int_or_none_index_is_the_key(handlers, spy_result, evaluator, make_data, make_var_map, index, kind):
    result = handlers.decision_variable(KINDS[kind](), make_data(), make_var_map(index=index))
    assert list(result.kwargs["coeff"]) == [index]
    assert next(iter(result.kwargs["coeff"])) is index


class Flag(cv.Binary):
    pass


class Count(cv.Integer):
    pass


@pytest.mark.parametrize(
    "variable, registration",
    [(Flag("f"), "add_variable"), (Count("f", 0, 2), "add_int_variable")],
)
def test_subclasses_of_the_kinds_count(
    handlers, spy_result, evaluator, make_data, make_var_map, trace, variable, registration
):
    handlers.decision_variable(variable, make_data(), make_var_map())
    assert trace[-1][:3] == (registration, "f", ())


@pytest.mark.parametrize(
    "variable",
    [cv.Continuous("z", 0, 1), cv.DecisionVariable("z")],
    ids=["continuous", "plain-decision-variable"],
)
def test_other_kinds_are_refused(handlers, spy_result, make_data, make_var_map, trace, variable):
    data = make_data(fixed_variables={"z": {(1,): 0.5}})
    with pytest.raises(SubstituteException) as info:
        handlers.decision_variable(variable, data, make_var_map())
    assert type(info.value) is SubstituteException
    assert str(info.value) == f"{type(variable)} is not supported."
    assert not [e for e in trace if isinstance(e, tuple)]


def test_fixed_scalar_lookups_use_the_empty_tuple(handlers, spy_result, make_data, make_var_map):
    keys = []

    class Inner(dict):
        def __contains__(self, key):
            keys.append(("in", key))
            return dict.__contains__(self, key)

        def __getitem__(self, key):
            keys.append(("get", key))
            return dict.__getitem__(self, key)

    data = make_data(fixed_variables={"b": Inner({(): 1})})
    handlers.decision_variable(cv.Binary("b"), data, make_var_map())
    assert keys == [("in", ()), ("get", ())]

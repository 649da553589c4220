"""The module's function objects: attributes, argument binding, globals read at call time."""

import builtins
import inspect
import pydoc
import sys
import types

import pytest

import calvora as cv
import support
from calvora.transpiler.exceptions import SubstituteException

MODULE = support.LEAF
HANDLER_TAIL = [("data", "InstanceData"), ("var_map", "VariableMap")]
ANNOTATIONS = {
    "subscripts": [("expression", "cv.expression.variables.variable.Subscripts")] + HANDLER_TAIL,
    "element": [("expression", "cv.expression.variables.variable.Element")] + HANDLER_TAIL,
    "number": [("expression", "cv.expression.expression.Number")] + HANDLER_TAIL,
    "array_shape": [("expression", "cv.expression.variables.ArrayShape")] + HANDLER_TAIL,
    "placeholder": [("expression", "cv.expression.variables.Placeholder")] + HANDLER_TAIL,
    "decision_variable": [("expression", "cv.expression.variables.DecisionVariable")] + HANDLER_TAIL,
    "get_bound_value": [
        ("expr", "cv.expression.Expression"),
        ("subscripts", "tuple[int, ...]"),
        ("data", "InstanceData"),
        ("return", "float"),
    ],
}
KINDS = sorted(ANNOTATIONS)


@pytest.mark.compiled_only
@pytest.mark.parametrize("kind", KINDS)
def test_function_attributes(handlers, leaf_rules, kind):
    function = getattr(handlers, kind)
    name = "_get_bound_value" if kind == "get_bound_value" else "_"
    assert function.__name__ == name and function.__qualname__ == name
    assert function.__module__ == MODULE
    assert list(function.__annotations__.items()) == ANNOTATIONS[kind]
    assert type(function.__annotations__) is dict
    assert function.__globals__ is vars(leaf_rules)


@pytest.mark.parametrize("kind", KINDS)
def test_signature(handlers, kind):
    signature = inspect.signature(getattr(handlers, kind))
    expected = [item for item in ANNOTATIONS[kind] if item[0] != "return"]
    assert [(p.name, p.annotation) for p in signature.parameters.values()] == expected
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())
    assert all(p.default is inspect.Parameter.empty for p in signature.parameters.values())
    returns = dict(ANNOTATIONS[kind]).get("return", inspect.Signature.empty)
    assert signature.return_annotation == returns


@pytest.mark.compiled_only
def test_signature_holds_the_annotations_it_reads(handlers, monkeypatch):
    # Building the parameters runs Python code, which may rebind the
    # function's annotations and so free the dict being read.
    function = handlers.get_bound_value
    original = function.__annotations__
    seen = []

    class Parameter(inspect.Parameter):
        def __init__(self, name, kind, *, annotation):
            function.__annotations__ = {"return": "changed"}
            seen.append(annotation)
            super().__init__(name, kind, annotation=annotation)

    # from 3.14 on, setting __annotations__ drops __annotate__, which a
    # dispatcher's register() looks for: both are put back
    annotate = getattr(function, "__annotate__", None)
    function.__annotations__ = dict(original)  # held by the function alone
    monkeypatch.setattr(inspect, "Parameter", Parameter)
    try:
        signature = inspect.signature(function)
    finally:
        function.__annotations__ = original
        if annotate is not None:
            function.__annotate__ = annotate
            assert function.__annotations__ == original
    assert seen == ["cv.expression.Expression", "tuple[int, ...]", "InstanceData"]
    assert signature.return_annotation == "float"


@pytest.mark.compiled_only
@pytest.mark.parametrize(
    "kind, header",
    [
        ("number", "_(expression: 'cv.expression.expression.Number', data: 'InstanceData', var_map: 'VariableMap')"),
        (
            "get_bound_value",
            "_get_bound_value(expr: 'cv.expression.Expression', "
            "subscripts: 'tuple[int, ...]', data: 'InstanceData') -> 'float'",
        ),
    ],
)
def test_help_renders(handlers, kind, header):
    text = pydoc.render_doc(getattr(handlers, kind), renderer=pydoc.plaintext)
    if sys.version_info >= (3, 14):
        # help() shows string annotations unquoted there, a plain function's too
        header = header.replace("'", "")
    # newer interpreters spread a long signature over several lines
    assert "".join(header.split()) in "".join(text.split())
    assert MODULE in text


# ---------------------------------------------------------------------------
# Argument binding. Every function takes exactly three positional-or-keyword
# parameters; a call that binds them otherwise fails before the body runs.

E, D, V = "expression", "data", "var_map"


def count(name, given):
    return "{}() takes exactly 3 positional arguments ({} given)".format(name, given)


BINDING_ERRORS = [
    ((), {}, count, 0),
    ((1,), {}, count, 1),
    ((1, 2), {}, count, 2),
    ((1, 2, 3, 4), {}, count, 4),
    ((1, 2, 3, 4, 5), {}, count, 5),
    ((1, 2, 3, 4), {"x": 1}, count, 4),  # too many positionals come first
    ((1,), {"@1": 2}, count, 2),  # the third is missing: two bound before it
    ((1,), {"@2": 2}, count, 1),  # the second is missing: one bound before it
    ((), {"@1": 1, "@2": 2}, count, 0),
    ((1, 2), {"x": 3}, count, 2),  # missing reported before a stray keyword
    ((), {"@0": 1, "@2": 3}, count, 1),
    ((1, 2, 3), {"x": 4}, "unexpected", "x"),
    ((), {"@0": 1, "@1": 2, "@2": 3, "extra": 4}, "unexpected", "extra"),
    ((1, 2, 3), {"@0": 4}, "multiple", "@0"),
    ((1, 2), {"@2": 3, "@1": 4}, "multiple", "@1"),
    ((1,), {"@1": 2, "@2": 3, "@0": 4}, "multiple", "@0"),
]


def message(name, params, form, detail):
    if form is count:
        return count(name, detail)
    if detail.startswith("@"):
        detail = params[int(detail[1:])]
    if form == "unexpected":
        return "{}() got an unexpected keyword argument '{}'".format(name, detail)
    return "{}() got multiple values for keyword argument '{}'".format(name, detail)


def resolve(params, kwargs):
    return {params[int(k[1:])] if k.startswith("@") else k: v for k, v in kwargs.items()}


@pytest.mark.compiled_only
@pytest.mark.parametrize("args, kwargs, form, detail", BINDING_ERRORS)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.usefixtures("namespaces_kept")  # it deletes a module global
def test_binding_errors(handlers, monkeypatch, leaf_rules, kind, args, kwargs, form, detail):
    function = getattr(handlers, kind)
    params = list(inspect.signature(function).parameters)
    # the body must not run: make any global it could read fail loudly
    for name in ("cv", "LinearSubstitutedExpr", "substitute_ph_expr", "SubstituteException", "_get_bound_value"):
        monkeypatch.delattr(leaf_rules, name)
    with pytest.raises(TypeError) as info:
        function(*args, **resolve(params, kwargs))
    assert str(info.value) == message(function.__name__, params, form, detail)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {E: 0, D: 1, V: 2}),
        ((), {V: 2, D: 1, E: 0}),
        ((0,), {V: 2, D: 1}),
        ((0, 1), {V: 2}),
    ],
)
def test_keywords_bind_like_positions(
    handlers, spy_result, evaluator, val, make_data, make_var_map, trace, args, kwargs
):
    x = cv.Binary("x")
    subscripted = types.SimpleNamespace(variable=x, subscripts=[val(1)])
    values = [subscripted, make_data(), make_var_map(index=2)]
    by_name = dict(zip((E, D, V), values))
    call_args = [values[a] for a in args]
    call_kwargs = {k: by_name[k] for k in kwargs}
    result = handlers.subscripts(*call_args, **call_kwargs)
    assert result.form == ((), [("coeff", {2: 1.0}), ("constant", 0.0)])
    assert trace[-1] == ("add_variable", "x", (1,))
    assert trace[0][2] is values[1]  # `data` reached the evaluator


def test_bound_value_by_keyword(handlers, evaluator, val, make_data):
    data = make_data(values={("u", (1,)): 8})
    bound = val(uuid="u", operatable=False)
    assert handlers.get_bound_value(data=data, subscripts=(1,), expr=bound) == 8
    assert handlers.get_bound_value(bound, data=data, subscripts=(1,)) == 8


def test_keywords_must_be_strings(handlers):
    with pytest.raises(TypeError, match="keywords must be strings"):
        handlers.number(1, 2, 3, **{1: 2})


# ---------------------------------------------------------------------------
# Module globals are read at each call.


def test_rebinding_the_result_class_takes_effect_on_the_next_call(
    handlers, monkeypatch, leaf_rules, make_data, untouchable
):
    first = handlers.number(cv.Number(2), make_data(), untouchable)
    assert type(first) is leaf_rules.LinearSubstitutedExpr

    class Other:
        def __init__(self, *args, **kwargs):
            self.kwargs = kwargs

    monkeypatch.setattr(leaf_rules, "LinearSubstitutedExpr", Other)
    second = handlers.number(cv.Number(2), make_data(), untouchable)
    assert type(second) is Other and second.kwargs == {"constant": 2}
    monkeypatch.undo()
    assert type(handlers.number(cv.Number(2), make_data(), untouchable)) is type(first)


def test_rebinding_the_evaluator(handlers, spy_result, monkeypatch, leaf_rules, make_data, make_var_map, trace):
    subscripted = types.SimpleNamespace(variable=cv.Binary("x"), subscripts=["s"])
    monkeypatch.setattr(leaf_rules, "substitute_ph_expr", lambda expr, data: 1)
    handlers.subscripts(subscripted, make_data(), make_var_map())
    monkeypatch.setattr(leaf_rules, "substitute_ph_expr", lambda expr, data: 5)
    handlers.subscripts(subscripted, make_data(), make_var_map())
    assert [e[2] for e in trace if isinstance(e, tuple)] == [(1,), (5,)]


def test_rebinding_the_bound_evaluator(
    handlers, spy_result, evaluator, val, monkeypatch, leaf_rules, make_data, make_var_map, trace
):
    y = cv.Integer("y", 0, 9)
    subscripted = types.SimpleNamespace(variable=y, subscripts=[val(3)])
    data = make_data()
    monkeypatch.setattr(leaf_rules, "_get_bound_value", lambda expr, subscripts, data: (expr, subscripts))
    handlers.subscripts(subscripted, data, make_var_map())
    lower, upper = trace[-1][3:]
    assert lower == (y.lower, (3,)) and upper == (y.upper, (3,))
    assert lower[1] is trace[-1][2]


def test_rebinding_the_exception_class(handlers, spy_result, monkeypatch, leaf_rules, make_data, make_var_map):
    class Refused(Exception):
        pass

    z = cv.Continuous("z", 0, 1)
    with pytest.raises(SubstituteException):
        handlers.decision_variable(z, make_data(), make_var_map())
    monkeypatch.setattr(leaf_rules, "SubstituteException", Refused)
    with pytest.raises(Refused, match="Continuous'> is not supported"):
        handlers.decision_variable(z, make_data(), make_var_map())


def test_a_non_exception_class_cannot_be_raised(handlers, spy_result, monkeypatch, leaf_rules, make_data, make_var_map):
    monkeypatch.setattr(leaf_rules, "SubstituteException", str)
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        handlers.decision_variable(cv.Continuous("z", 0, 1), make_data(), make_var_map())


def test_rebinding_cv_changes_the_kind_tests(
    handlers, spy_result, evaluator, val, monkeypatch, leaf_rules, make_data, make_var_map, trace
):
    fake_cv = types.SimpleNamespace(
        expression=cv.expression, Binary=cv.Continuous, Integer=cv.Integer, Subscripts=cv.Subscripts
    )
    monkeypatch.setattr(leaf_rules, "cv", fake_cv)
    handlers.decision_variable(cv.Continuous("z", 0, 1), make_data(), make_var_map())
    assert trace[-1] == ("add_variable", "z", ())
    with pytest.raises(SubstituteException, match="Binary"):
        handlers.subscripts(types.SimpleNamespace(variable=cv.Binary("b"), subscripts=[]), make_data(), make_var_map())


@pytest.mark.usefixtures("namespaces_kept")  # it deletes a module global
def test_a_missing_global_falls_back_to_the_builtins(handlers, monkeypatch, leaf_rules, make_data, untouchable):
    monkeypatch.delattr(leaf_rules, "LinearSubstitutedExpr")
    with pytest.raises(NameError, match="name 'LinearSubstitutedExpr' is not defined"):
        handlers.number(cv.Number(1), make_data(), untouchable)
    monkeypatch.setattr(
        builtins, "LinearSubstitutedExpr", lambda coeff, constant: ("built-in", constant), raising=False
    )
    assert handlers.number(cv.Number(1), make_data(), untouchable) == ("built-in", 1)

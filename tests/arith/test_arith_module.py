"""The module as loaded: namespace, registration, function objects, argument binding.

Importing again and a refused registration, alike for the three modules, are
in tests/test_loading.py.
"""

import inspect
import typing

import pytest

import calvora as cv
import support
from calvora.transpiler.core import InstanceData, VariableMap
from calvora.transpiler.core.substitute.higher_subsititute import substitute as host
from calvora.transpiler.core.substitute.linear_substitute import linear_substitute

MODULE = support.ARITH
TWIN = support.implementation("twin").arith


def public_names(module):
    return [name for name in vars(module) if not name.startswith("__")]


# What the module binds, in its order, and its functions with their
# annotations, as the twin states them; the tests below hold the compiled
# module to them. Of the twin's private names only the host's dispatcher
# counts: the others are helpers of its own.
DISPATCHER = support.DISPATCHERS["arith_rules"][2]
NAMESPACE = [name for name in public_names(TWIN) if not name.startswith("_") or name == DISPATCHER]
FUNCTIONS = {
    name: list(getattr(TWIN, name).__annotations__.items())
    for name in NAMESPACE
    if getattr(getattr(TWIN, name), "__module__", None) == TWIN.__name__
}


@pytest.mark.compiled_only
def test_namespace_in_binding_order(arith):
    assert public_names(arith) == NAMESPACE


def test_the_twin_states_the_functions():
    # what the derived tables must hold for the tests below to mean anything
    assert list(FUNCTIONS) == ["add_coeff", "add_expr", "mul_coeff", "mul_expr", "power_expr", "binary_substitute"]
    assert NAMESPACE[:2] == ["typ", "cv"] and NAMESPACE[-len(FUNCTIONS) :] == list(FUNCTIONS)


@pytest.mark.compiled_only
def test_namespace_values(arith):
    g = vars(arith)
    assert g["typ"] is typing
    assert g["cv"] is cv
    assert g["VariableMap"] is VariableMap and g["InstanceData"] is InstanceData
    assert g["linear_substitute"] is linear_substitute
    for name in NAMESPACE[5:13]:
        assert g[name] is getattr(host, name), name


@pytest.mark.compiled_only
def test_binary_substitute_is_registered_for_binary_operators(arith):
    registry = host._higher_substitute.registry
    assert registry[cv.expression.BinaryOperator] is arith.binary_substitute
    assert host._higher_substitute.dispatch(cv.expression.expression.Div) is arith.binary_substitute


def test_twin_registers_its_handler_with_the_collector(twin_loaded):
    twin, registered = twin_loaded
    assert registered == [twin.binary_substitute]
    assert host._higher_substitute.registry[cv.expression.BinaryOperator] is not twin.binary_substitute


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_function_attributes(impl, name):
    function = getattr(impl, name)
    assert function.__name__ == name
    assert function.__qualname__ == name
    assert function.__module__ == impl.__name__
    assert list(function.__annotations__.items()) == FUNCTIONS[name]
    assert function.__globals__ is vars(impl)


@pytest.mark.compiled_only
def test_compiled_functions_belong_to_the_module(arith):
    for name in FUNCTIONS:
        assert getattr(arith, name).__module__ == MODULE


@pytest.mark.compiled_only
@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_signature(arith, name):
    signature = inspect.signature(getattr(arith, name))
    expected = FUNCTIONS[name]
    params = [(p, a) for p, a in expected if p != "return"]
    assert [(p.name, p.annotation) for p in signature.parameters.values()] == params
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())
    assert all(p.default is inspect.Parameter.empty for p in signature.parameters.values())
    returns = dict(expected).get("return", inspect.Signature.empty)
    assert signature.return_annotation == returns


@pytest.mark.compiled_only
def test_annotation_strings_resolve_in_the_module_namespace(arith):
    # what a dispatcher does with them
    hints = typing.get_type_hints(arith.binary_substitute)
    assert hints["expression"] is cv.expression.BinaryOperator
    assert hints["data"] is InstanceData and hints["var_map"] is VariableMap
    assert typing.get_type_hints(arith.power_expr)["exponent"] is int


@pytest.mark.parametrize(
    "name, args, kwargs, message",
    [
        ("mul_coeff", ({}, 1.0, {}), {}, "mul_coeff() takes exactly 4 positional arguments (3 given)"),
        ("add_coeff", ({}, 1.0, {}, 1.0, 5), {}, "add_coeff() takes exactly 4 positional arguments (5 given)"),
        ("add_expr", (), {}, "add_expr() takes exactly 2 positional arguments (0 given)"),
        ("power_expr", (1, 2, 3), {}, "power_expr() takes exactly 2 positional arguments (3 given)"),
        (
            "binary_substitute",
            (1,),
            {},
            "binary_substitute() takes exactly 3 positional arguments (1 given)",
        ),
        # a missing parameter is told before a stray keyword, counting what was bound before it
        ("add_expr", (1,), {"bogus": 2}, "add_expr() takes exactly 2 positional arguments (1 given)"),
        ("power_expr", (), {"exponent": 2}, "power_expr() takes exactly 2 positional arguments (0 given)"),
        (
            "mul_coeff",
            ({},),
            {"left_constant": 1.0, "right_constant": 1.0},
            "mul_coeff() takes exactly 4 positional arguments (2 given)",
        ),
        ("mul_expr", (1, 2), {"bogus": 3}, "mul_expr() got an unexpected keyword argument 'bogus'"),
        ("add_expr", (1, 2), {"left": 3}, "add_expr() got multiple values for keyword argument 'left'"),
        (
            "power_expr",
            (1,),
            {"exponent": 2, "operand": 3},
            "power_expr() got multiple values for keyword argument 'operand'",
        ),
        (
            "add_coeff",
            ({}, 1.0, {}, 2.0, 0),
            {"left_coeff": {}},
            "add_coeff() takes exactly 4 positional arguments (5 given)",
        ),
    ],
)
@pytest.mark.compiled_only
def test_argument_binding_errors(arith, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(arith, name)(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.compiled_only
def test_keywords_bind_by_name(arith):
    left = {(0,): 1.0}
    coeff, constant = arith.add_coeff(right_constant=4, right_coeff={(0,): 2.0}, left_constant=1, left_coeff=left)
    assert coeff is left and left == {(0,): 3.0} and constant == 5.0
    node = arith.power_expr("base", exponent=3)
    assert node.operand == "base" and node.exponent == 3


@pytest.mark.compiled_only
def test_binding_errors_run_no_body(arith, monkeypatch):
    monkeypatch.setattr(arith, "higher_substitute", lambda *args: pytest.fail("body ran"))
    with pytest.raises(TypeError):
        arith.binary_substitute(cv.expression.expression.Add(1, 2), None)
    with pytest.raises(TypeError):
        arith.binary_substitute(cv.expression.expression.Add(1, 2), None, var_map=None, data=None)


@pytest.mark.compiled_only
@pytest.mark.usefixtures("namespaces_kept")  # it deletes a module global
def test_globals_are_read_at_each_call(arith, monkeypatch):
    calls = []
    monkeypatch.setattr(arith, "power_expr", lambda operand, exponent: calls.append(exponent) or "power")
    monkeypatch.setattr(arith, "higher_substitute", lambda node, data, var_map: "base")
    assert arith.binary_substitute(cv.expression.expression.Power(1, 3), InstanceData(), VariableMap()) == "power"
    assert calls == [3]
    monkeypatch.delattr(arith, "power_expr")
    with pytest.raises(NameError, match="power_expr"):
        arith.binary_substitute(cv.expression.expression.Power(1, 3), InstanceData(), VariableMap())


@pytest.mark.compiled_only
@pytest.mark.usefixtures("namespaces_kept")  # it deletes a module global
def test_missing_global_falls_back_to_the_builtins(arith, monkeypatch):
    import builtins

    monkeypatch.delattr(arith, "SubsExprPower")
    monkeypatch.setattr(
        builtins, "SubsExprPower", lambda operand, exponent: ("builtin", operand, exponent), raising=False
    )
    assert arith.power_expr("x", 2) == ("builtin", "x", 2)

"""The sum handler of the higher dispatcher, observed through spies on its module globals."""

import sys

import pytest

import calvora as cv
import support
from calvora.transpiler.core import InstanceData, VariableMap, normalize
from calvora.transpiler.core.substitute.higher_subsititute import arith_rules, sum_rules
from calvora.transpiler.core.substitute.higher_subsititute import substitute as host
from calvora.transpiler.core.substitute.linear_substitute import sum_substitution
from calvora.transpiler.exceptions import MissingValueError

handler = sum_rules._


@pytest.fixture(autouse=True)
def module_under_test(installed_rules, monkeypatch):
    """Points ``sum_rules``, ``arith_rules`` and ``handler`` of this file at the
    side under test (tests/conftest.py) for the test."""
    this = sys.modules[__name__]
    monkeypatch.setattr(this, "sum_rules", installed_rules.sum)
    monkeypatch.setattr(this, "arith_rules", installed_rules.arith)
    monkeypatch.setattr(this, "handler", installed_rules.sum._)
    return installed_rules


class Spy:
    """A callable that records its calls in ``calls`` and its name in ``log``.

    It raises ``error`` when one is set, else returns what ``wraps`` returns
    or, without ``wraps``, its own sentinel ``result``.
    """

    def __init__(self, log, name, wraps=None):
        self.log = log
        self.name = name
        self.calls = []
        self.result = object()
        self.error = None
        self.wraps = wraps

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self.log.append(self.name)
        if self.error is not None:
            raise self.error
        if self.wraps is not None:
            return self.wraps(*args, **kwargs)
        return self.result


@pytest.fixture
def log():
    return []


@pytest.fixture
def walk(monkeypatch, log):
    """``sum_substitution`` replaced by a spy that returns a sentinel."""
    spy = Spy(log, "sum_substitution")
    monkeypatch.setattr(sum_rules, "sum_substitution", spy)
    return spy


@pytest.fixture
def constructors(monkeypatch, log):
    """Both accumulator classes replaced by spies that build the real objects."""
    poly = Spy(log, "PolySubstitutedExpr", wraps=host.PolySubstitutedExpr)
    node = Spy(log, "SubsExprNode", wraps=host.SubsExprNode)
    monkeypatch.setattr(sum_rules, "PolySubstitutedExpr", poly)
    monkeypatch.setattr(sum_rules, "SubsExprNode", node)
    return poly, node


def _args():
    # The handler reads nothing of its arguments, so any objects do.
    return object(), object(), object()


# --- the accumulator ---------------------------------------------------------


def test_accumulator_is_a_fresh_zero_leaf(walk):
    handler(*_args())
    ((args, kwargs),) = walk.calls
    acc = args[0]
    assert type(acc) is host.SubsExprNode
    assert type(acc.expr) is host.PolySubstitutedExpr
    assert type(acc.expr.coeff) is dict and acc.expr.coeff == {}
    assert type(acc.expr.constant) is float and acc.expr.constant == 0.0
    assert kwargs == {}


def test_accumulator_constructors_are_called_positionally_in_order(walk, constructors, log):
    poly, node = constructors
    handler(*_args())
    assert log == ["PolySubstitutedExpr", "SubsExprNode", "sum_substitution"]
    ((poly_args, poly_kwargs),) = poly.calls
    assert poly_kwargs == {} and len(poly_args) == 2
    assert type(poly_args[0]) is dict and poly_args[0] == {}
    assert type(poly_args[1]) is float and poly_args[1] == 0.0
    ((node_args, node_kwargs),) = node.calls
    assert node_kwargs == {} and len(node_args) == 1
    assert type(node_args[0]) is host.PolySubstitutedExpr
    assert node_args[0].coeff is poly_args[0]
    # what SubsExprNode returns is what the walk starts from
    assert walk.calls[0][0][0].expr is node_args[0]


def test_accumulator_is_what_the_node_class_returns(monkeypatch, walk):
    token = object()
    monkeypatch.setattr(sum_rules, "SubsExprNode", lambda expr: token)
    monkeypatch.setattr(sum_rules, "PolySubstitutedExpr", lambda coeff, constant: None)
    handler(*_args())
    assert walk.calls[0][0][0] is token


def test_each_call_gets_its_own_accumulator(walk):
    handler(*_args())
    first = walk.calls[0][0][0]
    first.expr.coeff[(0,)] = 5.0  # as a walk that adds into its start would
    first.expr.constant = 1.0
    handler(*_args())
    second = walk.calls[1][0][0]
    assert second is not first
    assert second.expr is not first.expr
    assert second.expr.coeff is not first.expr.coeff
    assert second.expr.coeff == {} and second.expr.constant == 0.0


# --- what the walk receives and what comes back -----------------------------


def test_walk_receives_the_module_functions_and_the_very_arguments(walk):
    expression, data, var_map = _args()
    handler(expression, data, var_map)
    ((args, kwargs),) = walk.calls
    assert len(args) == 6 and kwargs == {}
    assert args[1] is sum_rules.higher_substitute is host.higher_substitute
    assert args[2] is sum_rules.add_expr is arith_rules.add_expr
    assert args[3] is expression and args[4] is data and args[5] is var_map


@pytest.mark.parametrize(
    "call",
    [
        lambda e, d, v: handler(e, d, v),
        lambda e, d, v: handler(e, d, var_map=v),
        lambda e, d, v: handler(e, data=d, var_map=v),
        lambda e, d, v: handler(expression=e, data=d, var_map=v),
        lambda e, d, v: handler(var_map=v, expression=e, data=d),
    ],
    ids=["positional", "var_map-keyword", "data-keyword", "all-keywords", "keywords-reordered"],
)
def test_keyword_calls_make_the_same_walk_call(walk, call):
    expression, data, var_map = _args()
    assert call(expression, data, var_map) is walk.result
    ((args, kwargs),) = walk.calls
    assert kwargs == {}
    assert args[1:3] == (host.higher_substitute, arith_rules.add_expr)
    assert all(got is want for got, want in zip(args[3:], (expression, data, var_map)))


@pytest.mark.parametrize("result", [None, 0, [], "anything"], ids=repr)
def test_the_walk_result_is_returned_unchanged(monkeypatch, result):
    monkeypatch.setattr(sum_rules, "sum_substitution", lambda *args: result)
    assert handler(*_args()) is result


def test_the_dispatcher_reaches_the_handler_for_sum_nodes(walk):
    i = cv.Element("i", 3)
    node = cv.sum(i, i)
    data, var_map = InstanceData(), VariableMap()
    assert host.higher_substitute(node, data, var_map) is walk.result
    args = walk.calls[0][0]
    assert args[3] is node and args[4] is data and args[5] is var_map


def test_the_handler_calls_neither_function_it_hands_over(monkeypatch, walk):
    # Objects that are not callable: calling one would raise.
    substitute, add = object(), object()
    monkeypatch.setattr(sum_rules, "higher_substitute", substitute)
    monkeypatch.setattr(sum_rules, "add_expr", add)
    handler(*_args())
    args = walk.calls[0][0]
    assert args[1] is substitute and args[2] is add


# --- globals are read at every call -----------------------------------------


@pytest.mark.parametrize("name, position", [("higher_substitute", 1), ("add_expr", 2)])
def test_rebinding_a_passed_function_takes_effect_on_the_next_call(monkeypatch, walk, name, position):
    handler(*_args())
    token = object()
    monkeypatch.setattr(sum_rules, name, token)
    handler(*_args())
    assert walk.calls[0][0][position] is not token
    assert walk.calls[1][0][position] is token


def test_rebinding_the_walk_takes_effect_on_the_next_call(monkeypatch, walk):
    handler(*_args())
    other = Spy([], "other")
    monkeypatch.setattr(sum_rules, "sum_substitution", other)
    assert handler(*_args()) is other.result
    assert len(walk.calls) == 1 and len(other.calls) == 1


@pytest.mark.parametrize(
    "name", ["SubsExprNode", "PolySubstitutedExpr", "sum_substitution", "higher_substitute", "add_expr"]
)
@pytest.mark.usefixtures("namespaces_kept")  # it deletes a module global
def test_a_missing_global_raises_name_error(monkeypatch, walk, name):
    monkeypatch.delattr(sum_rules, name)
    with pytest.raises(NameError, match="name '{}' is not defined".format(name)):
        handler(*_args())
    assert walk.calls == []


@pytest.mark.usefixtures("namespaces_kept")  # it deletes a module global
def test_a_global_missing_from_the_module_is_taken_from_builtins(monkeypatch, walk):
    import builtins

    token = object()
    monkeypatch.delattr(sum_rules, "add_expr")
    monkeypatch.setattr(builtins, "add_expr", token, raising=False)
    handler(*_args())
    assert walk.calls[0][0][2] is token


# --- failures ---------------------------------------------------------------


class Boom(Exception):
    pass


@pytest.mark.parametrize(
    "failing, expected_log",
    [
        ("PolySubstitutedExpr", ["PolySubstitutedExpr"]),
        ("SubsExprNode", ["PolySubstitutedExpr", "SubsExprNode"]),
        ("sum_substitution", ["PolySubstitutedExpr", "SubsExprNode", "sum_substitution"]),
    ],
)
def test_errors_pass_through_unchanged(log, walk, constructors, failing, expected_log):
    error = Boom("from " + failing)
    spy = {"PolySubstitutedExpr": constructors[0], "SubsExprNode": constructors[1], "sum_substitution": walk}[failing]
    spy.error = error
    with pytest.raises(Boom) as info:
        handler(*_args())
    assert info.value is error
    assert log == expected_log


@pytest.mark.parametrize(
    "error",
    [KeyboardInterrupt(), StopIteration(), SystemExit(3)],
    ids=lambda e: type(e).__name__,
)
def test_base_exceptions_from_the_walk_are_not_caught(monkeypatch, error):
    def walk(*args):
        raise error

    monkeypatch.setattr(sum_rules, "sum_substitution", walk)
    with pytest.raises(type(error)) as info:
        handler(*_args())
    assert info.value is error


def test_an_error_of_a_term_reaches_the_caller_of_the_dispatcher():
    n = cv.Placeholder("n")
    c = cv.Placeholder("c", ndim=1)
    x = cv.Binary("x", shape=(n,))
    i = cv.Element("i", n)
    data = InstanceData({n: 3, c: [1.0, 2.0]})  # c has no value at 2
    var_map = VariableMap()
    with pytest.raises(MissingValueError, match=r"\(2,\)"):
        host.higher_substitute(cv.sum(i, c[i] * x[i]), data, var_map)
    assert data.indices == {}


# --- argument checking ------------------------------------------------------


@pytest.mark.compiled_only
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "_() takes exactly 3 positional arguments (0 given)"),
        ((1, 2), {}, "_() takes exactly 3 positional arguments (2 given)"),
        ((1, 2, 3, 4), {}, "_() takes exactly 3 positional arguments (4 given)"),
        ((1, 2, 3), {"extra": 4}, "_() got an unexpected keyword argument 'extra'"),
        ((1, 2, 3), {"data": 2}, "_() got multiple values for keyword argument 'data'"),
        ((1,), {"expression": 2, "data": 3, "var_map": 4}, "_() got multiple values for keyword argument 'expression'"),
    ],
)
def test_bad_arguments_raise_type_error_before_any_work(walk, constructors, log, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        handler(*args, **kwargs)
    assert str(info.value) == message
    assert log == []


@pytest.mark.compiled_only
@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1,), {"data": 2}),
        ((), {"data": 2, "var_map": 3}),
        ((1,), {"var_map": 3}),
        ((1, 2), {"expr": 3}),  # a parameter missing and a keyword unknown
    ],
)
def test_a_missing_argument_raises_type_error_before_any_work(walk, constructors, log, args, kwargs):
    pattern = r"^_\(\) (takes exactly 3 positional arguments \(\d given\)|got an unexpected keyword argument 'expr')$"
    with pytest.raises(TypeError, match=pattern):
        handler(*args, **kwargs)
    assert log == []


# --- the function object ----------------------------------------------------


@pytest.mark.compiled_only
def test_function_attributes():
    assert handler.__name__ == "_"
    assert handler.__qualname__ == "_"
    assert handler.__module__ == support.SUM
    assert handler.__globals__ is vars(sum_rules)
    assert list(handler.__annotations__.items()) == [
        ("expression", "cv.expression.sum.SumOperator"),
        ("data", "InstanceData"),
        ("var_map", "VariableMap"),
        ("return", "HigherSubstitutedExprTree"),
    ]


def test_annotations_resolve_in_the_module_namespace():
    namespace = handler.__globals__
    resolved = {key: eval(text, namespace) for key, text in handler.__annotations__.items()}
    assert resolved["expression"] is cv.expression.sum.SumOperator
    assert resolved["data"] is InstanceData
    assert resolved["var_map"] is VariableMap
    assert resolved["return"] is host.HigherSubstitutedExprTree


# --- end to end with the real walk ------------------------------------------


def test_real_sums_start_from_independent_accumulators():
    n = cv.Placeholder("n")
    x = cv.Binary("x", shape=(n,))
    i = cv.Element("i", n)
    expr = cv.sum(i, 2 * x[i])
    var_map = VariableMap()
    first = host.higher_substitute(expr, InstanceData({n: 2}), var_map)
    second = host.higher_substitute(expr, InstanceData({n: 3}), var_map)
    assert first.expr.coeff is not second.expr.coeff
    assert first.expr.coeff == {(0,): 2.0, (1,): 2.0}
    assert second.expr.coeff == {(0,): 2.0, (1,): 2.0, (2,): 2.0}
    assert type(first.expr.constant) is float and first.expr.constant == 0.0


def test_an_empty_sum_is_the_zero_leaf():
    i = cv.Element("i", 0)
    x = cv.Binary("x", shape=(1,))
    result = host.higher_substitute(cv.sum(i, x[i]), InstanceData(), VariableMap())
    assert type(result) is host.SubsExprNode
    assert result.expr.coeff == {} and type(result.expr.constant) is float and result.expr.constant == 0.0


def test_the_real_walk_gets_the_handlers_arguments(monkeypatch):
    seen = []

    def recording(*args):
        seen.append(args)
        return sum_substitution(*args)

    monkeypatch.setattr(sum_rules, "sum_substitution", recording)
    n = cv.Placeholder("n")
    x = cv.Binary("x", shape=(n,))
    i = cv.Element("i", n)
    j = cv.Element("j", n)
    node = cv.sum((i, j), x[i] * x[j])
    data, var_map = InstanceData({n: 2}), VariableMap()
    result = host.higher_substitute(node, data, var_map)
    # the outer sum and one inner sum per value of i
    assert len(seen) == 3
    assert seen[0][3] is node and seen[1][3] is node.operand and seen[2][3] is node.operand
    assert all(args[4] is data and args[5] is var_map for args in seen)
    assert normalize(result) == ({(0, 0): 1.0, (0, 1): 2.0, (1, 1): 1.0}, 0.0)

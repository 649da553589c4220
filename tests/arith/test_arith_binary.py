"""The binary-operator handler: branches, calls into the host, whole expressions."""

import math
import types

import pytest

import calvora as cv
from calvora.expression.expression import Add, BinaryOperator, Div, Mul, Number, Power
from calvora.transpiler.core import InstanceData, VariableMap
from calvora.transpiler.core.substitute.higher_subsititute.substitute import (
    PolySubstitutedExpr,
    SubsExprAdd,
    SubsExprMul,
    SubsExprNode,
    SubsExprPower,
    higher_substitute,
)
from calvora.transpiler.core.substitute.linear_substitute.substitute import LinearSubstitutedExpr

nan = float("nan")
inf = float("inf")


def leaf(coeff=None, constant=0.0):
    return SubsExprNode(PolySubstitutedExpr({} if coeff is None else coeff, constant))


class Node(cv.Expression):
    """An operand node that the spies recognise by name."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


L, R = Node("L"), Node("R")
DATA, VAR_MAP = object(), object()


class Host:
    """Spies for the module globals that the handler calls; all calls go to ``calls``."""

    def __init__(self, module, monkeypatch):
        self.module = module
        self.calls = []
        self.higher = {}  # node -> substituted value
        self.linear = {}  # node -> linear form
        for name in ("higher_substitute", "linear_substitute", "add_expr", "mul_expr", "power_expr"):
            monkeypatch.setattr(module, name, self._spy(name))

    def _spy(self, name):
        def spy(*args, **kwargs):
            assert not kwargs, "{} called with keywords".format(name)
            self.calls.append((name,) + args)
            if name == "higher_substitute":
                return self.higher[args[0]]
            if name == "linear_substitute":
                return self.linear[args[0]]
            return (name,) + args

        return spy

    def names(self):
        return [call[0] for call in self.calls]


@pytest.fixture
def host(impl, monkeypatch):
    return Host(impl, monkeypatch)


@pytest.fixture
def handler(impl):
    return impl.binary_substitute


# ---------------------------------------------------------------------------
# branches, with spies


@pytest.mark.parametrize(
    "node, combinator, left_value, right_value",
    [
        (Add, "add_expr", leaf({(0,): 1.0}), leaf({(1,): 1.0})),
        # a right factor that is zero does not skip the left one
        (Mul, "mul_expr", leaf({(0,): 1.0}, 0.0), leaf({}, 0.0)),
    ],
)
def test_both_operands_are_substituted_left_then_right(host, handler, node, combinator, left_value, right_value):
    host.higher.update({L: left_value, R: right_value})
    result = handler(node(L, R), DATA, VAR_MAP)
    assert host.calls == [
        ("higher_substitute", L, DATA, VAR_MAP),
        ("higher_substitute", R, DATA, VAR_MAP),
        (combinator, left_value, right_value),
    ]
    assert result == (combinator, left_value, right_value)


@pytest.mark.parametrize("constant", [0.0, -0.0, 0, False])
def test_zero_left_factor_skips_the_right_one(host, handler, assert_same, constant):
    host.higher[L] = leaf({}, constant)
    first = handler(Mul(L, R), DATA, VAR_MAP)
    second = handler(Mul(L, R), DATA, VAR_MAP)
    assert host.names() == ["higher_substitute", "higher_substitute"]
    assert all(call[1] is L for call in host.calls)
    for result in (first, second):
        assert type(result) is SubsExprNode and result is not host.higher[L]
        assert type(result.expr) is PolySubstitutedExpr
        assert_same(result.expr.coeff, {})
        assert_same(result.expr.constant, 0.0)
    assert first is not second and first.expr.coeff is not second.expr.coeff


@pytest.mark.parametrize(
    "left_value",
    [
        leaf({(0,): 0.0}, 0.0),  # an entry, even with a zero coefficient
        leaf({}, nan),
        leaf({}, 1e-300),
        SubsExprAdd([]),  # not a leaf, whatever it stands for
        SubsExprMul([leaf({}, 0.0), leaf({}, 0.0)]),
        SubsExprPower(leaf({}, 0.0), 1),
        0.0,
    ],
)
def test_no_zero_shortcut(host, handler, left_value):
    rv = leaf({(1,): 1.0})
    host.higher.update({L: left_value, R: rv})
    result = handler(Mul(L, R), DATA, VAR_MAP)
    assert host.names() == ["higher_substitute", "higher_substitute", "mul_expr"]
    assert result == ("mul_expr", left_value, rv)


def test_zero_leaf_is_built_with_a_keyword_constant(impl, host, handler, monkeypatch):
    built = []

    def poly(*args, **kwargs):
        built.append((args, kwargs))
        return PolySubstitutedExpr(*args, **kwargs)

    monkeypatch.setattr(impl, "PolySubstitutedExpr", poly)
    host.higher[L] = leaf({}, 0.0)
    handler(Mul(L, R), DATA, VAR_MAP)
    assert built == [(({},), {"constant": 0.0})]
    assert type(built[0][1]["constant"]) is float


@pytest.mark.parametrize(
    "constant, exponent",
    [
        (2, 2),
        (2.0, 2),
        (-2.0, -2),
        (0.0, 0),
        (-0.0, 0),
        (1e20, 10**20),
        (True, 1),
    ],
)
def test_power_uses_the_constant_of_the_exponent(host, handler, constant, exponent):
    base = leaf({(0,): 1.0})
    host.higher[L] = base
    host.linear[R] = LinearSubstitutedExpr({}, constant)
    result = handler(Power(L, R), DATA, VAR_MAP)
    assert host.calls == [
        ("higher_substitute", L, DATA, VAR_MAP),
        ("linear_substitute", R, DATA, VAR_MAP),
        ("power_expr", base, exponent),
    ]
    assert type(host.calls[-1][2]) is int
    assert result == ("power_expr", base, exponent)


def test_exact_int_exponent_is_passed_unchanged(host, handler):
    big = 10**40 + 7
    host.higher[L] = leaf()
    host.linear[R] = LinearSubstitutedExpr({}, big)
    handler(Power(L, R), DATA, VAR_MAP)
    assert host.calls[-1][2] is big


class Real(float):
    """A float subclass whose comparisons would hide a fraction."""

    def __ne__(self, other):
        return False

    def __eq__(self, other):
        return True

    __hash__ = float.__hash__


class WholeInt:
    """Not a float: int() is the whole conversion."""

    def __int__(self):
        return 3

    def __index__(self):
        return 3


@pytest.mark.parametrize(
    "constant, error, message",
    [
        (2.7, ValueError, "exponent 2.7 is not an integer: it would be truncated to 2"),
        (-2.7, ValueError, "exponent -2.7 is not an integer: it would be truncated to -2"),
        (0.5, ValueError, "exponent 0.5 is not an integer: it would be truncated to 0"),
        (Real(2.5), ValueError, None),
        (nan, ValueError, "cannot convert float NaN to integer"),
        (inf, OverflowError, "cannot convert float infinity to integer"),
        (-inf, OverflowError, "cannot convert float infinity to integer"),
        (complex(3, 0), TypeError, None),
        ("2.5", ValueError, None),
        ("2", None, None),  # int("2") is 2
        (WholeInt(), None, None),
    ],
)
def test_exponent_conversion(host, handler, constant, error, message):
    host.higher[L] = leaf()
    host.linear[R] = LinearSubstitutedExpr({}, constant)
    if error is None:
        handler(Power(L, R), DATA, VAR_MAP)
        assert host.calls[-1][0] == "power_expr" and host.calls[-1][2] in (2, 3)
        return
    with pytest.raises(error) as info:
        handler(Power(L, R), DATA, VAR_MAP)
    if message is not None:
        assert str(info.value) == message
    # the base was substituted, nothing was raised to a power
    assert host.names() == ["higher_substitute", "linear_substitute"]


def test_division_is_a_product_by_the_reciprocal(impl, host, handler, monkeypatch):
    host.linear[R] = LinearSubstitutedExpr({}, 4)
    again = []
    monkeypatch.setattr(impl, "binary_substitute", lambda *args: again.append(args) or "product")
    assert handler(Div(L, R), DATA, VAR_MAP) == "product"
    # the dividend is not substituted here
    assert host.calls == [("linear_substitute", R, DATA, VAR_MAP)]
    [(node, data, var_map)] = again
    assert type(node) is Mul and node.left is L
    assert type(node.right) is Number and node.right.value == 0.25 and type(node.right.value) is float
    assert data is DATA and var_map is VAR_MAP


@pytest.mark.parametrize("divisor, reciprocal", [(3, 1 / 3), (3.0, 1 / 3), (-8, -0.125), (True, 1.0)])
def test_reciprocal_is_true_division_of_one(impl, host, handler, monkeypatch, divisor, reciprocal):
    host.linear[R] = LinearSubstitutedExpr({}, divisor)
    again = []
    monkeypatch.setattr(impl, "binary_substitute", lambda *args: again.append(args[0]))
    handler(Div(L, R), DATA, VAR_MAP)
    value = again[0].right.value
    assert value == reciprocal and type(value) is float


@pytest.mark.parametrize("divisor", [0, 0.0, -0.0, False])
def test_division_by_zero(host, handler, divisor):
    host.linear[R] = LinearSubstitutedExpr({}, divisor)
    with pytest.raises(ZeroDivisionError):
        handler(Div(L, R), DATA, VAR_MAP)
    assert host.names() == ["linear_substitute"]


@pytest.mark.parametrize("kind", [Power, Div])
@pytest.mark.parametrize(
    "coeff",
    [{3: 1.0}, {3: 0.0, 4: -2}, {3: nan}, {3: True}],
)
def test_variable_terms_in_exponent_or_divisor_are_refused(impl, host, handler, monkeypatch, kind, coeff):
    host.higher[L] = leaf()
    host.linear[R] = LinearSubstitutedExpr(coeff, 2.0)
    monkeypatch.setattr(impl, "binary_substitute", lambda *args: pytest.fail("divided"))
    what = "an exponent" if kind is Power else "a divisor"
    with pytest.raises(ValueError, match="^{} must be a constant".format(what)) as info:
        handler(kind(L, R), DATA, VAR_MAP)
    assert repr(coeff) in str(info.value)
    assert host.names()[-1] == "linear_substitute"


@pytest.mark.parametrize("kind", [Power, Div])
@pytest.mark.parametrize("coeff", [{}, {3: 0.0}, {3: 0, 5: -0.0, 6: False}])
def test_zero_coefficients_in_exponent_or_divisor_pass(impl, host, handler, monkeypatch, kind, coeff):
    host.higher[L] = leaf()
    host.linear[R] = LinearSubstitutedExpr(coeff, 2.0)
    again = []
    monkeypatch.setattr(impl, "binary_substitute", lambda *args: again.append(args) or "product")
    handler(kind(L, R), DATA, VAR_MAP)
    if kind is Power:
        assert host.calls[-1][0] == "power_expr" and host.calls[-1][2] == 2
    else:
        assert again[0][0].right.value == 0.5


def test_variable_terms_are_checked_before_the_constant_is_used(host, handler):
    # with variable terms, a zero divisor or a NaN exponent is not reached
    host.higher[L] = leaf()
    host.linear[R] = LinearSubstitutedExpr({0: 1.0}, 0.0)
    with pytest.raises(ValueError, match="a divisor must be a constant"):
        handler(Div(L, R), DATA, VAR_MAP)
    host.linear[R] = LinearSubstitutedExpr({0: 1.0}, nan)
    with pytest.raises(ValueError, match="an exponent must be a constant"):
        handler(Power(L, R), DATA, VAR_MAP)


class AddMul(Add, Mul):
    pass


class MulPower(Power, Mul):
    pass


class PowerDiv(Div, Power):
    pass


class Modulo(BinaryOperator):
    pass


@pytest.mark.parametrize(
    "cls, first_call",
    [(AddMul, "add_expr"), (MulPower, "mul_expr"), (PowerDiv, "power_expr")],
)
def test_first_matching_branch_wins(host, handler, cls, first_call):
    host.higher.update({L: leaf({(0,): 1.0}), R: leaf({(1,): 1.0})})
    host.linear[R] = LinearSubstitutedExpr({}, 2)
    result = handler(cls(L, R), DATA, VAR_MAP)
    assert result[0] == first_call


def test_branch_classes_are_tested_in_order_and_read_through_cv(impl, handler, monkeypatch):
    tested = []

    class Meta(type):
        def __instancecheck__(cls, obj):
            tested.append(cls.__name__)
            return type.__instancecheck__(cls, obj)

    kinds = {name: Meta(name, (), {}) for name in ("Add", "Mul", "Power", "Div")}
    fake = types.SimpleNamespace(expression=types.SimpleNamespace(expression=types.SimpleNamespace(**kinds)))
    monkeypatch.setattr(impl, "cv", fake)
    with pytest.raises(TypeError, match="is not supported"):
        handler(Add(L, R), DATA, VAR_MAP)
    assert tested == ["Add", "Mul", "Power", "Div"]

    # a product stops the tests at Mul
    tested.clear()
    sub_mul = Meta("SubMul", (kinds["Mul"],), {"left": L, "right": R})
    monkeypatch.setattr(impl, "higher_substitute", lambda node, data, var_map: leaf({(0,): 1.0}))
    monkeypatch.setattr(impl, "mul_expr", lambda left, right: "product")
    assert handler(sub_mul(), DATA, VAR_MAP) == "product"
    assert tested == ["Add", "Mul"]


@pytest.mark.parametrize(
    "expression, text",
    [
        (Modulo(1, 2), "<class '{}.Modulo'>".format(__name__)),
        (5, "<class 'int'>"),
        (None, "<class 'NoneType'>"),
        (L, "<class '{}.Node'>".format(__name__)),
    ],
)
def test_unsupported_operator(host, handler, expression, text):
    with pytest.raises(TypeError) as info:
        handler(expression, DATA, VAR_MAP)
    assert type(info.value) is TypeError
    assert info.value.args == (text + " is not supported.",)
    assert host.calls == []


def test_unsupported_message_formats_the_class(handler):
    class Named(type):
        def __format__(cls, spec):
            return "Named[{}]".format(spec)

    odd = Named("Odd", (), {})()
    with pytest.raises(TypeError) as info:
        handler(odd, DATA, VAR_MAP)
    assert str(info.value) == "Named[] is not supported."


def test_errors_of_the_host_pass_through(host, handler):
    host.higher[L] = leaf()
    with pytest.raises(KeyError):
        handler(Add(L, R), DATA, VAR_MAP)  # the spy knows no R
    assert host.names() == ["higher_substitute", "higher_substitute"]


# ---------------------------------------------------------------------------
# whole expressions through the host


x = cv.Binary("x", shape=(3,))
z = cv.Integer("z", lower=0, upper=5)
p = cv.Placeholder("p")
zero = cv.Placeholder("zero")


@pytest.fixture
def data():
    return InstanceData({p: 5.0, zero: 0})


def polynomial(tree):
    assert type(tree) is SubsExprNode, tree
    return list(tree.expr.coeff.items()), tree.expr.constant


def test_sum_of_variables(data, assert_same):
    var_map = VariableMap()
    tree = higher_substitute(x[0] + 2 * x[1] + p, data, var_map)
    assert var_map.variables == [("x", (0,)), ("x", (1,))]
    assert_same(polynomial(tree), ([((0,), 1.0), ((1,), 2.0)], 5.0))


def test_product_keys_keep_the_order_of_the_factors(data, assert_same):
    var_map = VariableMap()
    tree = higher_substitute(x[1] * x[0] * x[1], data, var_map)
    assert var_map.variables == [("x", (1,)), ("x", (0,))]
    keys = [key for key, _ in polynomial(tree)[0]]
    assert (0, 1, 0) in keys and (1, 0) in keys and (0, 0) in keys
    assert (0, 0, 1) not in keys


@pytest.mark.parametrize("factor", [0, 0.0, zero, p - p, 0 * x[2]])
def test_zero_left_factor_registers_nothing_of_the_right(data, assert_same, factor):
    var_map = VariableMap()
    tree = higher_substitute(factor * (x[0] + z), data, var_map)
    assert ("x", (0,)) not in var_map and ("z", ()) not in var_map
    assert_same(polynomial(tree), ([], 0.0))


def test_swapped_zero_factor_substitutes_both(data, assert_same):
    var_map = VariableMap()
    tree = higher_substitute((x[0] + z) * 0, data, var_map)
    assert var_map.variables == [("x", (0,)), ("z", ())]
    assert var_map.bounds == {1: (0, 5)}
    # the product of two leaves with a zero factor is the zero leaf
    assert_same(polynomial(tree), ([], 0.0))


def test_left_zero_with_entries_is_no_zero(data, assert_same):
    var_map = VariableMap()
    # x[2] - x[2] substitutes to a leaf with the entry 0.0, not to the zero leaf
    tree = higher_substitute((x[2] - x[2]) * x[0], data, var_map)
    assert var_map.variables == [("x", (2,)), ("x", (0,))]
    assert_same(polynomial(tree), ([((0,), 0.0), ((0, 1), 0.0), ((1,), 0.0)], 0.0))


def test_quotient_by_four_is_the_product_by_a_quarter(data, assert_same):
    quotient = higher_substitute((p * x[0] + 3) / 4, data, VariableMap())
    product = higher_substitute((p * x[0] + 3) * 0.25, data, VariableMap())
    assert_same(polynomial(quotient), polynomial(product))
    assert_same(polynomial(quotient), ([((0,), 1.25)], 0.75))


def test_quotient_multiplies_by_the_nearest_third(data, assert_same):
    coeff, constant = polynomial(higher_substitute(p * x[0] / 3, data, VariableMap()))
    assert_same(coeff, [((0,), 5.0 * (1 / 3))])
    assert coeff[0][1] != 5.0 / 3  # a true division would round the other way
    assert_same(constant, 0.0)


def test_quotient_by_zero_does_not_substitute_the_dividend(data):
    var_map = VariableMap()
    with pytest.raises(ZeroDivisionError):
        higher_substitute((x[0] + x[1]) / zero, data, var_map)
    assert len(var_map) == 0


def test_quotient_of_a_zero_dividend_takes_the_shortcut(data, assert_same):
    var_map = VariableMap()
    tree = higher_substitute(zero / p, data, var_map)
    assert_same(polynomial(tree), ([], 0.0))


def test_quotient_by_a_variable_divisor_is_refused(data):
    var_map = VariableMap()
    with pytest.raises(ValueError, match="a divisor must be a constant"):
        higher_substitute(x[0] / (x[1] + 2), data, var_map)
    # the divisor's registrations stay, the dividend was never reached
    assert var_map.variables == [("x", (1,))]


def test_quotient_by_a_zero_times_variable_divisor(data, assert_same):
    var_map = VariableMap()
    tree = higher_substitute(x[0] / (0 * x[1] + 2), data, var_map)
    assert var_map.variables == [("x", (1,)), ("x", (0,))]
    assert_same(polynomial(tree), ([((1,), 0.5)], 0.0))


@pytest.mark.parametrize(
    "exponent, expected",
    [(2, 2), (2.0, 2), (-2.0, -2), (0, 0), (p - 3, 2), (0 * x[2] + 3, 3)],
)
def test_power_builds_a_power_node(data, exponent, expected):
    var_map = VariableMap()
    tree = higher_substitute(x[0] ** exponent, data, var_map)
    assert type(tree) is SubsExprPower
    assert type(tree.exponent) is int and tree.exponent == expected
    assert polynomial(tree.operand) == ([((0,), 1.0)], 0.0)


@pytest.mark.parametrize(
    "exponent, error",
    [(2.7, ValueError), (-2.7, ValueError), (p / 2, ValueError), (nan, ValueError), (inf, OverflowError)],
)
def test_power_refuses_what_it_cannot_take_as_an_integer(data, exponent, error):
    var_map = VariableMap()
    with pytest.raises(error):
        higher_substitute(x[0] ** exponent, data, var_map)
    # the base was substituted first
    assert var_map.variables == [("x", (0,))]


def test_power_with_a_decision_variable_exponent_is_refused(data):
    var_map = VariableMap()
    with pytest.raises(ValueError, match="an exponent must be a constant"):
        higher_substitute(x[0] ** z, data, var_map)
    assert var_map.variables == [("x", (0,)), ("z", ())]


def test_nested_tree(data):
    var_map = VariableMap()
    tree = higher_substitute((x[0] + 1) ** 2 * x[1] + x[2] ** 3 + 4, data, var_map)
    # the power node and the product with it stay unevaluated; the sum is flat
    assert type(tree) is SubsExprAdd
    kinds = [type(node) for node in tree.operands]
    assert kinds == [SubsExprMul, SubsExprPower, SubsExprNode]
    terms, constant = cv.transpiler.normalize(tree)
    assert constant == 4.0
    assert terms == {(0, 0, 1): 1.0, (0, 1): 2.0, (1,): 1.0, (2, 2, 2): 1.0}


def test_dispatcher_reaches_the_handler_for_every_operator(data):
    var_map = VariableMap()
    terms, constant = cv.transpiler.normalize(higher_substitute((x[0] - x[1]) * (x[0] + x[1]) / 2, data, var_map))
    assert terms == {(0, 0): 0.5, (1, 1): -0.5}
    assert math.isclose(constant, 0.0)

"""Coefficient arithmetic: add_coeff and mul_coeff on maps keyed by index tuples."""

import collections
import copy
import math
from fractions import Fraction

import numpy as np
import pytest

nan = float("nan")
inf = float("inf")


# ---------------------------------------------------------------------------
# add_coeff


@pytest.mark.parametrize(
    "left, left_constant, right, right_constant, expected, expected_constant",
    [
        # right entries fold into the left map; shared keys keep their place
        ({(0,): 1.0}, 2.0, {(0,): 0.5, (1,): 3.0}, 4.0, [((0,), 1.5), ((1,), 3.0)], 6.0),
        # a new key takes the right value as it is: an int stays an int
        ({(0,): 1.0}, 2, {(1,): 3}, 4, [((0,), 1.0), ((1,), 3)], 6.0),
        # cancelling coefficients leave a zero entry
        ({(0,): 1.5}, 0.0, {(0,): -1.5}, 0.0, [((0,), 0.0)], 0.0),
        # keys only on the left stay in front, new keys go to the end in right order
        (
            {(2,): 1.0, (0, 1): 2.0},
            0.0,
            {(5,): 1.0, (0, 1): 1.0, (3,): 1.0},
            0.0,
            [((2,), 1.0), ((0, 1), 3.0), ((5,), 1.0), ((3,), 1.0)],
            0.0,
        ),
        # keys are never sorted or merged: (0, 1) and (1, 0) are two entries
        ({(0, 1): 1.0}, 0.0, {(1, 0): 1.0}, 0.0, [((0, 1), 1.0), ((1, 0), 1.0)], 0.0),
        # the empty tuple is a key like any other
        ({(): 1.0}, 1.0, {(): 2.0}, 1.0, [((), 3.0)], 2.0),
        # empty maps
        ({}, 0.5, {}, 0.25, [], 0.75),
        ({}, 0.0, {(1, 1): 2.0}, 0.0, [((1, 1), 2.0)], 0.0),
        # int + int on a shared key stays an int; int + float is a float
        ({(0,): 2, (1,): 2}, 0, {(0,): 3, (1,): 0.5}, 0, [((0,), 5), ((1,), 2.5)], 0.0),
    ],
)
def test_add_coeff_table(impl, assert_same, left, left_constant, right, right_constant, expected, expected_constant):
    left, right = copy.deepcopy((left, right))  # the table is shared by both implementations
    right_before = list(right.items())
    result = impl.add_coeff(left, left_constant, right, right_constant)
    assert type(result) is tuple and len(result) == 2
    assert result[0] is left
    assert_same(list(left.items()), expected)
    assert_same(result[1], expected_constant)
    assert list(right.items()) == right_before


@pytest.mark.parametrize(
    "value, stored",
    [
        (-0.0, 0.0),  # 0 + -0.0 is +0.0
        (nan, nan),
        (True, 1),  # 0 + True is the int 1
        (Fraction(1, 3), Fraction(1, 3)),
        (np.float64(2.5), np.float64(2.5)),
    ],
)
def test_add_coeff_new_key_stores_zero_plus_value(impl, assert_same, value, stored):
    left = {}
    impl.add_coeff(left, 0.0, {(4,): value}, 0.0)
    assert_same(left[(4,)], stored)


def test_add_coeff_adds_with_the_stored_value_on_the_left(impl):
    seen = []

    class Coefficient:
        def __init__(self, name):
            self.name = name

        def __add__(self, other):
            seen.append(("add", self.name, other.name if isinstance(other, Coefficient) else other))
            return self

        def __radd__(self, other):
            seen.append(("radd", self.name, other))
            return self

    left = {(0,): Coefficient("L")}
    impl.add_coeff(left, 0.0, {(0,): Coefficient("R"), (1,): Coefficient("N")}, 0.0)
    assert seen == [("add", "L", "R"), ("radd", "N", 0)]
    assert type(seen[1][2]) is int


@pytest.mark.parametrize(
    "left_constant, right_constant, expected",
    [
        (2, 4, 6.0),
        (True, 1.5, 2.5),
        (np.float64(0.5), np.int64(1), 1.5),
        (Fraction(1, 4), 0.5, 0.75),
        (0.1, 0.2, 0.1 + 0.2),
        (-0.0, -0.0, -0.0),
        (inf, -inf, nan),
        # each constant is a double before the sum: 2**53 + 1 rounds to 2**53
        (2**53 + 1, -(2**53), 0.0),
    ],
)
def test_add_coeff_constant_is_the_float_sum_of_doubles(impl, assert_same, left_constant, right_constant, expected):
    _, constant = impl.add_coeff({}, left_constant, {}, right_constant)
    assert_same(constant, expected)


def test_add_coeff_same_dict_as_both_maps_doubles_in_place(impl):
    d = {(0,): 1.5, (1, 2): -2.0}
    coeff, constant = impl.add_coeff(d, 1.0, d, 2.0)
    assert coeff is d
    assert list(d.items()) == [((0,), 3.0), ((1, 2), -4.0)]
    assert constant == 3.0


def test_add_coeff_makes_no_copy_of_the_left_map(impl):
    left = {(0,): 1.0}
    first, _ = impl.add_coeff(left, 0.0, {(1,): 1.0}, 0.0)
    second, _ = impl.add_coeff(first, 0.0, {(0,): 1.0}, 0.0)
    assert first is left and second is left
    assert left == {(0,): 2.0, (1,): 1.0}


# ---------------------------------------------------------------------------
# mul_coeff


@pytest.mark.parametrize(
    "left, left_constant, right, right_constant, expected, expected_constant",
    [
        (
            {(0,): 2.0},
            1.0,
            {(1,): 3.0},
            4.0,
            [((0,), 8.0), ((0, 1), 6.0), ((1,), 3.0)],
            4.0,
        ),
        # the product key is left elements first; zero terms stay as entries
        (
            {(1,): 1.0},
            0.0,
            {(0,): 1.0},
            0.0,
            [((1,), 0.0), ((1, 0), 1.0), ((0,), 0.0)],
            0.0,
        ),
        # a repeated index is a power
        ({(2,): 1.0}, 0.0, {(2,): 1.0}, 0.0, [((2,), 0.0), ((2, 2), 1.0)], 0.0),
        # the entry (0, 1) gathers a product term of the first pass and the
        # left-times-constant term of the second
        (
            {(0,): 1.0, (0, 1): 1.0},
            0.0,
            {(1,): 1.0},
            2.0,
            [((0,), 2.0), ((0, 1), 3.0), ((0, 1, 1), 1.0), ((1,), 0.0)],
            0.0,
        ),
        ({}, 2, {}, 3, [], 6.0),
        # one empty map: keys are copied as they are, tuples or not
        ({5: 2.0}, 1.0, {}, 3.0, [(5, 6.0)], 3.0),
        ({}, 2.0, {"k": 1.5}, 1.0, [("k", 3.0)], 2.0),
        # order: left key, its product keys in right order, then new right keys
        (
            {(0,): 1.0, (1,): 1.0},
            1.0,
            {(2,): 1.0, (0,): 1.0},
            1.0,
            [
                ((0,), 2.0),
                ((0, 2), 1.0),
                ((0, 0), 1.0),
                ((1,), 1.0),
                ((1, 2), 1.0),
                ((1, 0), 1.0),
                ((2,), 1.0),
            ],
            1.0,
        ),
        # the empty key concatenates to the other key
        ({(): 2.0}, 0.0, {(3,): 1.0}, 0.0, [((), 0.0), ((3,), 2.0)], 0.0),
        # every term is kept, even those that come to zero
        ({(0,): 1.0}, 1.0, {(0,): -1.0}, 1.0, [((0,), 0.0), ((0, 0), -1.0)], 1.0),
    ],
)
def test_mul_coeff_table(impl, assert_same, left, left_constant, right, right_constant, expected, expected_constant):
    left_before, right_before = list(left.items()), list(right.items())
    result = impl.mul_coeff(left, left_constant, right, right_constant)
    assert type(result) is tuple and len(result) == 2
    new_coeff, constant = result
    assert type(new_coeff) is dict
    assert new_coeff is not left and new_coeff is not right
    assert_same(list(new_coeff.items()), expected)
    assert_same(constant, expected_constant)
    assert list(left.items()) == left_before and list(right.items()) == right_before


def test_mul_coeff_same_dict_as_both_maps_squares(impl):
    d = {(0,): 2.0}
    new_coeff, constant = impl.mul_coeff(d, 1.0, d, 1.0)
    # (2x + 1)^2 = 4x^2 + 4x + 1
    assert list(new_coeff.items()) == [((0,), 4.0), ((0, 0), 4.0)]
    assert constant == 1.0
    assert d == {(0,): 2.0}


@pytest.mark.parametrize(
    "left_v, right_v, right_constant, expected",
    [
        # an int coefficient times the float constant is a float
        (3, 2, 0.5, [((0,), 1.5), ((0, 1), 6.0), ((1,), 0.0)]),
        (-0.0, 1.0, 0.0, [((0,), -0.0), ((0, 1), 0.0), ((1,), 0.0)]),
        (inf, 0.0, 1.0, [((0,), inf), ((0, 1), nan), ((1,), 0.0)]),
    ],
)
def test_mul_coeff_value_types(impl, assert_same, left_v, right_v, right_constant, expected):
    new_coeff, _ = impl.mul_coeff({(0,): left_v}, 0.0, {(1,): right_v}, right_constant)
    assert_same(list(new_coeff.items()), expected)


def test_mul_coeff_operand_order(impl):
    seen = []

    class Coefficient:
        def __init__(self, name):
            self.name = name

        def __mul__(self, other):
            seen.append(("mul", self.name, other))
            return 1.0

    impl.mul_coeff({(0,): Coefficient("L")}, 2.0, {(1,): Coefficient("R")}, 3.0)
    # left value times the right constant, left value times right value, right
    # value times the left constant; constants are floats
    assert [(op, name) for op, name, _ in seen] == [("mul", "L"), ("mul", "L"), ("mul", "R")]
    assert seen[0][2] == 3.0 and type(seen[0][2]) is float
    assert isinstance(seen[1][2], Coefficient) and seen[1][2].name == "R"
    assert seen[2][2] == 2.0 and type(seen[2][2]) is float


@pytest.mark.parametrize(
    "left, right, message",
    [
        # the key is made a tuple as tuple() makes one, the left key first
        ({5: 2.0}, {(1,): 1.0}, "'int' object is not iterable"),
        ({(1,): 1.0}, {5: 2.0}, "'int' object is not iterable"),
        ({5: 2.0}, {None: 1.0}, "'int' object is not iterable"),
        ({(1,): 1.0}, {np.int64(5): 2.0}, "'numpy.int64' object is not iterable"),
    ],
)
def test_mul_coeff_non_iterable_key_with_both_maps_filled(impl, left, right, message):
    with pytest.raises(TypeError) as info:
        impl.mul_coeff(left, 1.0, right, 1.0)
    assert str(info.value) == message


def test_mul_coeff_iterable_keys_are_joined_elementwise(impl):
    new_coeff, _ = impl.mul_coeff({"ab": 1.0}, 0.0, {(3,): 1.0}, 0.0)
    assert list(new_coeff) == ["ab", ("a", "b", 3), (3,)]


# ---------------------------------------------------------------------------
# argument checks of both functions


@pytest.fixture(params=["add_coeff", "mul_coeff"])
def coeff_function(request, impl):
    return getattr(impl, request.param)


class OwnDict(dict):
    pass


@pytest.mark.parametrize(
    "args, message",
    [
        ((None, 0.0, {}, 0.0), "Argument 'left_coeff' has incorrect type (expected dict, got NoneType)"),
        (({}, 0.0, None, 0.0), "Argument 'right_coeff' has incorrect type (expected dict, got NoneType)"),
        ((OwnDict(), 0.0, {}, 0.0), "Argument 'left_coeff' has incorrect type (expected dict, got OwnDict)"),
        (({}, 0.0, OwnDict(), 0.0), "Argument 'right_coeff' has incorrect type (expected dict, got OwnDict)"),
        (([], 0.0, None, 0.0), "Argument 'left_coeff' has incorrect type (expected dict, got list)"),
        # both maps wrong: the left one is named
        ((None, 0.0, None, 0.0), "Argument 'left_coeff' has incorrect type (expected dict, got NoneType)"),
        # types made in C are named with their module, as the interpreter names them
        (
            (collections.OrderedDict(), 0.0, {}, 0.0),
            "Argument 'left_coeff' has incorrect type (expected dict, got collections.OrderedDict)",
        ),
        (
            ({}, 0.0, collections.defaultdict(float), 0.0),
            "Argument 'right_coeff' has incorrect type (expected dict, got collections.defaultdict)",
        ),
        (
            (collections.deque(), 0.0, {}, 0.0),
            "Argument 'left_coeff' has incorrect type (expected dict, got collections.deque)",
        ),
        (
            ({}, 0.0, np.float64(1.0), 0.0),
            "Argument 'right_coeff' has incorrect type (expected dict, got numpy.float64)",
        ),
    ],
)
def test_maps_must_be_exact_dicts(coeff_function, args, message):
    with pytest.raises(TypeError) as info:
        coeff_function(*args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, match",
    [
        # a constant fails before any map is looked at, the left constant first
        (({}, "1.5", {}, 0.0), "str"),
        ((None, "1.5", None, 0.0), "str"),
        ((None, None, None, "x"), "NoneType"),
        ((None, 0.0, None, "1.5"), "str"),
        ((None, 0.0, None, b"1"), "bytes"),
        ((None, 0.0, None, 1j), "complex"),
    ],
)
def test_constants_are_converted_before_maps_are_checked(coeff_function, args, match):
    with pytest.raises(TypeError, match=match):
        coeff_function(*args)


@pytest.mark.parametrize(
    "constant, name",
    [
        (collections.deque(), "collections.deque"),
        (collections.OrderedDict(), "collections.OrderedDict"),
        (np.str_("1.5"), "numpy.str_"),  # __float__ is found on numpy.generic, the float slot is empty
        (Exception(), "Exception"),
        (type("Named" + "x" * 60, (), {})(), ("Named" + "x" * 60)[:50]),
    ],
)
def test_constant_messages_name_the_type_as_the_interpreter_does(coeff_function, constant, name):
    with pytest.raises(TypeError) as info:
        coeff_function({}, constant, {}, 0.0)
    assert str(info.value) == "must be real number, not " + name


@pytest.mark.parametrize("constant", [np.int64(3), np.float32(0.5), np.bool_(True)])
def test_constants_of_number_types_made_in_c_convert(coeff_function, constant):
    result = coeff_function({}, constant, {}, 2.0)[1]
    assert type(result) is float and result == coeff_function({}, float(constant), {}, 2.0)[1]


def test_constant_conversion_order_and_untouched_maps(coeff_function):
    seen = []

    class Constant:
        def __init__(self, name, fail=False):
            self.name, self.fail = name, fail

        def __float__(self):
            seen.append(self.name)
            if self.fail:
                raise ArithmeticError(self.name)
            return 1.0

    left, right = {(0,): 1.0}, {(0,): 2.0, (1,): 3.0}
    with pytest.raises(ArithmeticError, match="right"):
        coeff_function(left, Constant("left"), right, Constant("right", fail=True))
    assert seen == ["left", "right"]
    assert left == {(0,): 1.0} and right == {(0,): 2.0, (1,): 3.0}

    seen.clear()
    with pytest.raises(TypeError, match="right_coeff"):
        coeff_function(left, Constant("left"), OwnDict(right), Constant("right"))
    assert seen == ["left", "right"]
    assert left == {(0,): 1.0}


@pytest.mark.parametrize("big", [10**400, -(10**400)])
def test_constant_too_large_for_a_double(coeff_function, big):
    with pytest.raises(OverflowError):
        coeff_function({}, big, {}, 0.0)


def test_index_only_constant_is_accepted(coeff_function):
    class Index:
        def __index__(self):
            return 3

    _, constant = coeff_function({}, Index(), {}, Index())
    assert type(constant) is float and constant in (6.0, 9.0)


# ---------------------------------------------------------------------------
# hostile coefficients and keys


class Key:
    """A key whose hash is fixed and whose comparisons can be made to raise."""

    def __init__(self, name, hash_value=1):
        self.name = name
        self.hash_value = hash_value
        self.raise_on_eq = False
        self.raise_on_hash = False

    def __hash__(self):
        if self.raise_on_hash:
            raise LookupError("hash of " + self.name)
        return self.hash_value

    def __eq__(self, other):
        if self.raise_on_eq or getattr(other, "raise_on_eq", False):
            raise LookupError("eq of " + self.name)
        return self is other

    def __repr__(self):
        return self.name


def test_add_coeff_key_comparison_error_propagates(impl):
    a, b = Key("a"), Key("b")
    left, right = {a: 1.0}, {(0,): 1.0, b: 2.0}
    b.raise_on_eq = True
    with pytest.raises(LookupError, match="eq of"):
        impl.add_coeff(left, 0.0, right, 0.0)
    # the entry before the failing one was added, the failing one was not
    assert list(left.items()) == [(a, 1.0), ((0,), 1.0)]


def test_mul_coeff_key_comparison_error_propagates(impl):
    a, b = Key("a"), Key("b")
    left, right = {(a,): 1.0}, {(b,): 1.0}
    b.raise_on_eq = True
    # (b,) collides with (a,) when the right keys are stored
    with pytest.raises(LookupError, match="eq of"):
        impl.mul_coeff(left, 1.0, right, 1.0)
    assert list(left) == [(a,)] and list(right) == [(b,)]


def test_mul_coeff_hash_error_of_a_product_key_propagates(impl):
    a = Key("a")
    left, right = {(a,): 1.0}, {(0,): 1.0}
    a.raise_on_hash = True
    with pytest.raises(LookupError, match="hash of a"):
        impl.mul_coeff(left, 1.0, right, 1.0)


class Mutating:
    """A coefficient whose arithmetic runs ``action`` once, then acts as ``value``."""

    def __init__(self, value, action):
        self.value = value
        self.action = action

    def _run(self):
        action, self.action = self.action, None
        if action is not None:
            action()

    def __add__(self, other):
        self._run()
        return self.value + (other.value if isinstance(other, Mutating) else other)

    def __radd__(self, other):
        self._run()
        return other + self.value

    def __mul__(self, other):
        self._run()
        return self.value * (other.value if isinstance(other, Mutating) else other)

    __rmul__ = __mul__


def test_add_coeff_right_map_cleared_while_iterated(impl):
    left = {(0,): 1.0}
    right = {}
    right[(1,)] = Mutating(2.0, right.clear)  # 0 + value runs __radd__
    right[(2,)] = 3.0
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        impl.add_coeff(left, 0.0, right, 0.0)
    # the entry whose arithmetic emptied the map was stored before the check
    assert list(left.items()) == [((0,), 1.0), ((1,), 2.0)]
    assert right == {}


def test_add_coeff_right_map_grows_while_iterated(impl):
    left = {}
    right = {}
    right[(0,)] = Mutating(1.0, lambda: right.__setitem__((9,), 9.0))
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        impl.add_coeff(left, 0.0, right, 0.0)


def test_add_coeff_left_map_cleared_by_its_own_value(impl, assert_same):
    # the left map is written, not iterated: clearing it is no error
    left = {}
    left[(0,)] = Mutating(1.0, left.clear)
    left[(1,)] = 5.0
    coeff, _ = impl.add_coeff(left, 0.0, {(0,): 2.0, (2,): 1.0}, 0.0)
    assert coeff is left
    assert_same(list(left.items()), [((0,), 3.0), ((2,), 1.0)])


@pytest.mark.compiled_only
@pytest.mark.parametrize("target", ["left", "right"])
@pytest.mark.parametrize("where", ["left value", "right value"])
def test_mul_coeff_map_changed_while_iterated(arith, target, where):
    # Any change in size of either map, noticed after the store that follows
    # the arithmetic, ends the loop; the twin notices it at its next step over
    # the changed map, which a right map emptied between two inner loops never
    # takes.
    left, right = {(0,): 1.0, (1,): 1.0}, {(2,): 1.0, (3,): 1.0}
    victim = left if target == "left" else right
    owner = left if where == "left value" else right
    key = next(iter(owner))
    owner[key] = Mutating(1.0, victim.clear)
    with pytest.raises(RuntimeError, match=r"^dictionary changed size during iteration$"):
        arith.mul_coeff(left, 1.0, right, 1.0)
    assert victim == {}


def test_mul_coeff_right_map_grows_in_the_inner_loop(impl):
    left, right = {(0,): 1.0}, {}
    right[(1,)] = Mutating(1.0, lambda: right.__setitem__((7,), 1.0))
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        impl.mul_coeff(left, 1.0, right, 1.0)


@pytest.mark.parametrize("bad", [None, "text", object()])
def test_add_coeff_non_number_value_keeps_earlier_updates(impl, bad):
    left = {(0,): 1.0, (1,): 1.0}
    right = {(0,): 2.0, (1,): bad, (2,): 3.0}
    with pytest.raises(TypeError):
        impl.add_coeff(left, 0.0, right, 0.0)
    assert list(left.items()) == [((0,), 3.0), ((1,), 1.0)]


@pytest.mark.parametrize("side", ["left", "right"])
def test_mul_coeff_non_number_value_changes_no_input(impl, side):
    left, right = {(0,): 1.0, (1,): 2.0}, {(2,): 3.0}
    (left if side == "left" else right)[(5,)] = None
    left_before, right_before = dict(left), dict(right)
    with pytest.raises(TypeError):
        impl.mul_coeff(left, 1.0, right, 1.0)
    assert left == left_before and right == right_before


def test_mul_coeff_non_number_value_with_an_empty_other_map(impl):
    # a None is only multiplied by a float constant, which fails as well
    with pytest.raises(TypeError):
        impl.mul_coeff({(0,): None}, 1.0, {}, 1.0)


def test_nan_coefficients_pass_through(impl):
    coeff, _ = impl.add_coeff({(0,): nan}, 0.0, {(0,): 1.0}, 0.0)
    assert math.isnan(coeff[(0,)])
    new_coeff, _ = impl.mul_coeff({(0,): nan}, 0.0, {}, 0.0)
    assert math.isnan(new_coeff[(0,)])

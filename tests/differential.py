"""The compiled arith_rules against its plain-Python twin on generated inputs:
the inputs and the comparison that the differential tests share
(tests/arith/test_arith_differential.py, tests/reliability/test_fuzz.py).

Inputs are drawn as recipes, and each side gets fresh objects built from the
same recipe, so that what a call does to its inputs is compared too. Two
runs agree when they return the same value (types, key order, the sign of
zeros; NaN equal to NaN) and leave their inputs in the same state, or raise
the same exception with the same message.
"""

import collections
import copy
import fractions

import numpy as np
from hypothesis import strategies as st

from calvora.transpiler.core.substitute.higher_subsititute.substitute import (
    PolySubstitutedExpr,
    SubsExprAdd,
    SubsExprMul,
    SubsExprNode,
    SubsExprPower,
)


class Odd:
    """A coefficient whose arithmetic raises."""

    def __init__(self, tag):
        self.tag = tag

    def __add__(self, other):
        raise ArithmeticError("odd " + self.tag)

    __radd__ = __mul__ = __rmul__ = __add__

    def __repr__(self):
        return "Odd({!r})".format(self.tag)


# Values that stand for themselves: the same objects on both sides.
OPAQUE = [object(), object(), object()]
_OPAQUE_INDEX = {id(o): n for n, o in enumerate(OPAQUE)}


# ---------------------------------------------------------------------------
# The comparison: canonical forms, equal exactly when two values are the same.


def _name(value):
    kind = type(value)
    return kind.__qualname__ if kind.__module__ == "builtins" else kind.__module__ + "." + kind.__qualname__


def canonical(value, seen=frozenset()):
    if id(value) in seen:
        return ("cycle",)
    if isinstance(value, (bool, int, float, complex, str, bytes, fractions.Fraction, np.generic)) or value is None:
        # repr tells -0.0 from 0.0 and NaN from the rest
        return (_name(value), repr(value))
    seen = seen | {id(value)}
    if isinstance(value, dict):
        return (_name(value), [(canonical(k, seen), canonical(v, seen)) for k, v in value.items()])
    if isinstance(value, (list, tuple, collections.deque)):
        return (_name(value), [canonical(v, seen) for v in value])
    if isinstance(value, SubsExprNode):
        expr = value.expr
        return ("leaf", _name(expr), canonical(expr.coeff, seen), canonical(expr.constant, seen))
    if isinstance(value, (SubsExprAdd, SubsExprMul)):
        return (_name(value), canonical(value.operands, seen))
    if isinstance(value, SubsExprPower):
        return (_name(value), canonical(value.operand, seen), canonical(value.exponent, seen))
    if isinstance(value, Odd):
        return ("odd", value.tag)
    if id(value) in _OPAQUE_INDEX:
        return ("opaque", _OPAQUE_INDEX[id(value)])
    return ("object", _name(value), id(value))


def outcome(function, *args):
    """What a call gave: its value's canonical form, or its exception's type and message."""
    try:
        result = function(*args)
    except Exception as error:  # the type and the message are compared
        return ("raises", _name(error), str(error))
    return ("returns", canonical(result))


def assert_agree(name, compiled, twin):
    assert compiled == twin, "{}:\ncompiled {!r}\ntwin     {!r}".format(name, compiled, twin)


# ---------------------------------------------------------------------------
# The inputs.

index = st.integers(0, 3)
tuple_keys = st.lists(index, max_size=3).map(tuple)
keys = st.one_of(
    tuple_keys,
    tuple_keys,
    tuple_keys,
    index,  # not a tuple: fine alone, refused in a product
    st.text("ab", max_size=2),  # a sequence: it concatenates
)
numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, -0.0, 1.0, -1.5]),
    st.integers(-3, 3),
    st.integers(-(2**70), 2**70),
    st.sampled_from([10**400, -(10**400)]),  # no float holds these
    st.booleans(),
    st.fractions(max_denominator=7),
)
coefficients = st.one_of(
    numbers,
    numbers,
    numbers,
    st.sampled_from([None, "s", complex(1, 2)]),
    st.builds(Odd, st.sampled_from(["a", "b"])),
)
items = st.lists(st.tuples(keys, coefficients), max_size=6)
# constants of the wrong type, among them types made in C (numpy's,
# collections'): the interpreter names them with their module
constants = st.one_of(
    numbers,
    numbers,
    st.sampled_from([None, "1.5", complex(0, 1), [1.0], np.int64(3), np.float32(0.5), np.str_("x")]),
    st.builds(collections.deque),
)
# maps that are no dicts, among them types made in C
MAP_KINDS = {
    "dict": dict,
    "subclass": type("DictSubclass", (dict,), {}),
    "ordered": collections.OrderedDict,
    "default": lambda pairs: collections.defaultdict(float, pairs),
    "list": list,
    "deque": collections.deque,
    "none": lambda pairs: None,
}
map_kinds = st.sampled_from(["dict"] * 10 + sorted(set(MAP_KINDS) - {"dict"}))
maps = st.tuples(map_kinds, items)


def build_map(recipe):
    kind, pairs = recipe
    return MAP_KINDS[kind](list(dict(copy.deepcopy(pairs)).items()))


coeff_calls = st.tuples(maps, constants, maps, constants, st.booleans())


def check_coeff_function(name, recipe, compiled, twin):
    """add_coeff or mul_coeff of compiled and twin on one recipe: the same
    outcome, the maps left alike (add_coeff returns its left map, updated)."""
    runs = []
    for module in (compiled, twin):
        left_recipe, left_constant, right_recipe, right_constant, same_map = recipe
        left = build_map(left_recipe)
        right = left if same_map else build_map(right_recipe)
        args = [left, copy.deepcopy(left_constant), right, copy.deepcopy(right_constant)]
        try:
            result = getattr(module, name)(*args)
        except Exception as error:
            got = ("raises", _name(error), str(error))
        else:
            assert name != "add_coeff" or result[0] is left, (module, result)
            got = ("returns", canonical(result))
        runs.append((got, canonical(left), canonical(right)))
    assert_agree(name, *runs)


# Operands of the combinators: polynomial leaves (mostly), leaves that are
# zero, sums, products and opaque values.
ZEROS = [0.0, -0.0, 0, False, float("nan")]
leaves = st.tuples(st.just("leaf"), maps, constants)
opaques = st.tuples(st.just("opaque"), st.sampled_from(OPAQUE + [1, None, "x"]))
parts = st.one_of(leaves, opaques)
operands = st.one_of(
    leaves,
    leaves,
    st.tuples(st.just("zero"), st.sampled_from(ZEROS)),
    st.tuples(st.just("sum"), st.lists(parts, max_size=3)),
    st.tuples(st.just("sum"), st.lists(parts, min_size=1, max_size=3)),
    st.tuples(st.just("product"), st.lists(parts, min_size=2, max_size=2)),
    opaques,
)
expr_calls = st.tuples(operands, operands, st.booleans())


def build_operand(recipe):
    kind = recipe[0]
    if kind == "leaf":
        return SubsExprNode(PolySubstitutedExpr(build_map(recipe[1]), copy.deepcopy(recipe[2])))
    if kind == "zero":
        return SubsExprNode(PolySubstitutedExpr({}, recipe[1]))
    if kind == "sum":
        return SubsExprAdd([build_operand(r) for r in recipe[1]])
    if kind == "product":
        return SubsExprMul([build_operand(r) for r in recipe[1]])
    return recipe[1]


def check_expr_function(name, recipe, compiled, twin):
    """add_expr or mul_expr of compiled and twin on one recipe: the same
    outcome, the operands left alike."""
    left_recipe, right_recipe, same_operand = recipe
    runs = []
    for module in (compiled, twin):
        left = build_operand(left_recipe)
        right = left if same_operand else build_operand(right_recipe)
        runs.append((outcome(getattr(module, name), left, right), canonical(left), canonical(right)))
    assert_agree(name, *runs)

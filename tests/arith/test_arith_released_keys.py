"""A coefficient whose arithmetic takes a key out of the map being walked and
puts another in leaves the loop holding the last reference to that key (the
map it is stored in keeps an equal key of its own). Letting go of it runs
Python code, here a finalizer, that may empty the map: the next entry, lent by
the map, must already be held by then. Both implementations stop with the
interpreter's error."""

import pytest


def _hostile(operator):
    """(walked map, key that empties it when freed, coefficient whose
    `operator` swaps the walked (0,) key for another)."""
    walked = {}

    class DyingKey(tuple):
        def __del__(self):
            walked.clear()

    class Coefficient(float):
        def _swap_key(self, other):
            if walked.pop((0,), None) is not None:
                walked[(99,)] = float("4.5")
            return 1.0

    setattr(Coefficient, operator, Coefficient._swap_key)
    return walked, DyingKey, Coefficient


def _fill(walked, *entries):
    walked.update(entries)
    # values made at run time, so that emptying the map frees them
    walked[(1, int("7"))] = float("2.5")
    walked[(2, int("7"))] = float("3.5")
    return walked


def add_walking_right():
    # the stored left coefficient's `+` takes the walked key away; the left
    # map keeps its own (0,) key object
    walked, DyingKey, Coefficient = _hostile("__add__")
    return {(0,): Coefficient(2.0)}, _fill(walked, (DyingKey((0,)), float("1.0"))), walked


def mul_walking_left():
    # the key () puts an equal (0,) in the product map before the dying one
    walked, DyingKey, Coefficient = _hostile("__mul__")
    return _fill(walked, ((), 1.0), (DyingKey((0,)), Coefficient(1.0))), {(0,): float("3.0")}, walked


def mul_walking_right():
    walked, DyingKey, Coefficient = _hostile("__mul__")
    return {(): 1.0}, _fill(walked, (DyingKey((0,)), Coefficient(1.0))), walked


CASES = [
    ("add_coeff", add_walking_right),
    ("mul_coeff", mul_walking_left),
    ("mul_coeff", mul_walking_right),
]


@pytest.mark.parametrize("function, build", CASES, ids=[b.__name__ for _, b in CASES])
def test_a_key_released_mid_loop_may_empty_the_map(impl, function, build):
    left, right, walked = build()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        getattr(impl, function)(left, 0.0, right, 2.0)
    assert walked == {}


@pytest.mark.parametrize("function, build", CASES, ids=[b.__name__ for _, b in CASES])
def test_the_same_through_the_leaf_combinators(impl, make_leaf, function, build):
    left, right, walked = build()
    combinator = getattr(impl, function.replace("_coeff", "_expr"))
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        combinator(make_leaf(left, 0.0), make_leaf(right, 2.0))
    assert walked == {}

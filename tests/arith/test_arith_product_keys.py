"""Product keys of mul_coeff are stored under the interpreter's own hash.

The compiled module hashes a product key of ints from the hashes of its two
parts; a wrong hash would leave the key in the dict where no lookup finds
it, and (from 3.14, where tuples keep their hash) give it a wrong hash().
Every key of a result is therefore looked up with a fresh equal tuple, and
its hash compared with that tuple's.
"""

import pytest

BIG = 2**100


class Index(int):
    """An int subclass with a hash of its own: keys holding it go the general way."""

    def __hash__(self):
        return int.__hash__(self) * 7 + 1


def fresh(key):
    """An equal key that is another object (a tuple is rebuilt)."""
    return tuple(list(key)) if isinstance(key, tuple) else key


def check_keys(result, assert_same, expected):
    assert_same(result, expected)
    for key, value in result.items():
        copy = fresh(key)
        assert hash(key) == hash(copy)
        assert copy in result and result[copy] is value


# Left and right keys whose items reach every path of the int hash: small,
# -1 (hashed as -2), -2, the edges of a machine word, ints of several digits
# and ints equal to their hash modulus; keys of length 0 to 3.
INT_KEYS = [
    (),
    (0,),
    (1,),
    (-1,),
    (-2,),
    (2**61 - 1,),
    (2**61,),
    (2**63 - 1, -(2**63)),
    (BIG, -BIG, 3),
    (5, 5),
]


@pytest.mark.parametrize("right_key", INT_KEYS, ids=repr)
@pytest.mark.parametrize("left_key", INT_KEYS, ids=repr)
def test_int_product_keys_hash_as_the_interpreter(impl, twin, assert_same, left_key, right_key):
    left, right = {left_key: 1.5}, {right_key: -2.0}
    result, _ = impl.mul_coeff(left, 0.5, right, 3.0)
    check_keys(result, assert_same, twin.mul_coeff(dict(left), 0.5, dict(right), 3.0)[0])


@pytest.mark.parametrize(
    "left, right",
    [
        # (0, 1, 2) is made twice, from (0,) + (1, 2) and from (0, 1) + (2,).
        ({(0,): 1.0, (0, 1): 2.0}, {(1, 2): 3.0, (2,): 4.0}),
        # a product key that is a later left key, and a right key made earlier
        ({(0,): 1.0, (0, 1): 1.0}, {(1,): 1.0, (0, 1, 1): 5.0}),
        # non-float values take the general way with the same keys
        ({(0,): 2, (0, 1): 3}, {(1, 2): 4, (2,): 5}),
        ({(0,): 1.0, (0, 1): 2}, {(1, 2): 3.0, (2,): 4}),
    ],
)
def test_keys_made_twice_gather_their_terms(impl, twin, assert_same, left, right):
    result, _ = impl.mul_coeff(left, 1.0, right, 2.0)
    check_keys(result, assert_same, twin.mul_coeff(dict(left), 1.0, dict(right), 2.0)[0])


@pytest.mark.parametrize(
    "left_key, right_key",
    [
        ((True, 1), (2,)),  # bool: an int subclass
        ((1,), (Index(2),)),  # an item with its own hash
        ((Index(1),), (Index(1),)),
        ((1, "a"), (2,)),
        ((1,), (2.0,)),
        ((1,), (2, None)),
        ("ab", (1,)),  # a key that is no tuple
    ],
    ids=repr,
)
def test_keys_with_other_items_hash_as_the_interpreter(impl, twin, assert_same, left_key, right_key):
    left = {left_key: 1.0, (7,): 2.0}
    right = {right_key: 3.0, (8,): 4.0}
    result, _ = impl.mul_coeff(left, 1.0, right, 1.0)
    check_keys(result, assert_same, twin.mul_coeff(dict(left), 1.0, dict(right), 1.0)[0])

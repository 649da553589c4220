"""Generated inputs for the polynomial arithmetic of arith_rules.

Differential: the compiled add_coeff, mul_coeff, add_expr and mul_expr
against the plain-Python twin (twin/arith_rules.py) on odd but well-behaved
inputs (NaN, signed zeros, huge ints, non-numbers, keys that are no tuples),
drawn and compared as tests/differential.py does: the same result and the
same state of the inputs afterwards, or the same exception and message.

Adversarial: keys and coefficients whose hashing, comparison and arithmetic
change the very maps being worked on, or raise, and keys whose release (a
finalizer, a weak reference's callback) changes them. The only requirement there is
that the process survives with sane maps and no SystemError; it runs in a
process of its own.

FUZZ_EXAMPLES sets the number of examples of each property (default 100);
a long run: FUZZ_EXAMPLES=100000.
"""

import gc
import os
import typing
import weakref

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import differential as dt
import reliability_cases as rc
import support

EXAMPLES = int(os.environ.get("FUZZ_EXAMPLES", "100"))
FUZZ = settings(
    max_examples=EXAMPLES,
    deadline=None,
    database=None,
    suppress_health_check=list(HealthCheck),
)

TWIN = support.implementation("twin").arith
COMPILED = rc.arith_rules


# ---------------------------------------------------------------------------
# Differential: the comparisons of tests/differential.py, at length.


@FUZZ
@given(recipe=dt.coeff_calls)
def test_add_coeff_matches_the_twin(recipe):
    dt.check_coeff_function("add_coeff", recipe, COMPILED, TWIN)


@FUZZ
@given(recipe=dt.coeff_calls)
def test_mul_coeff_matches_the_twin(recipe):
    dt.check_coeff_function("mul_coeff", recipe, COMPILED, TWIN)


@FUZZ
@given(recipe=dt.expr_calls)
def test_add_expr_matches_the_twin(recipe):
    dt.check_expr_function("add_expr", recipe, COMPILED, TWIN)


@FUZZ
@given(recipe=dt.expr_calls)
def test_mul_expr_matches_the_twin(recipe):
    dt.check_expr_function("mul_expr", recipe, COMPILED, TWIN)


# ---------------------------------------------------------------------------
# Adversarial inputs, run in a process of their own.


# Flaws of the interpreter's own dicts that keys meddling from __eq__ meet,
# each shown by a probe in plain Python that fails (or crashes) where the
# flaw is; the Meddler keeps out of the way of those found.
PROBES = {
    # Python 3.13.0 itself crashes on a dict that a key's __eq__ cleared
    # while the key was being inserted; on such an interpreter comparisons
    # only raise.
    "dict-clear-in-eq": """
class K:
    def __init__(self, tag, d=None):
        self.tag, self.d, self.n = tag, d, 0
    def __hash__(self):
        return 1
    def __eq__(self, other):
        self.n += 1
        if self.d is not None and self.n == 2:
            self.d.clear()
        return isinstance(other, K) and other.tag == self.tag
d = {"bb": -2, 1: 5}
k = K(1, d)
d.get(k)
d[k] = 7
d.popitem()
d.get(K(5))
""",
    # Python 3.13 without the GIL (3.13.15t here): storing a key that is no str in a dict
    # of str keys holds the dict's table while the key is compared with a
    # str key of the same hash; when __eq__ grows the dict, the resize frees
    # that table anyway, and the store then lets go of it once more: a new
    # small dict made meanwhile loses its table to the next one made (or the
    # allocator's free list is corrupt, and the process crashes later). On
    # such an interpreter comparisons with a str (the empty str, whose hash
    # 0 an even tag shares) do not meddle.
    "dict-resize-in-eq": """
class K:
    def __init__(self, d, s):
        self.d, self.s, self.made = d, s, None
    def __hash__(self):
        return hash(self.s)
    def __eq__(self, other):
        if self.made is None:
            for i in range(20):
                self.d[str(i)] = i
            self.made = {"x" + self.s: 1}
        return False
for n in range(100):
    s = "k" + str(n)
    d = {s: 0}
    k = K(d, s)
    d[k] = 1
    other = {"y" + s: 2}
    assert list(k.made) == ["x" + s], "two dicts share one table"
""",
}
EQ_MEDDLES = "dict-clear-in-eq" not in rc.INTERPRETER_FLAWS
STR_EQ_MEDDLES = EQ_MEDDLES and "dict-resize-in-eq" not in rc.INTERPRETER_FLAWS


def meddle(action, owner=None):
    """Do `action` to the maps of the call; `owner` is the value doing it."""
    maps = [m for m in Meddler.maps if isinstance(m, dict)]
    if action == "collect":
        gc.collect()
    for m in maps[:1] if action.endswith("first") else maps:
        if action.startswith("clear"):
            m.clear()
        elif action.startswith("pop") and m:
            m.popitem()
        elif action.startswith("grow"):
            for k in range(20):
                m[(100 + k,)] = 1.0
        elif action.startswith("swap"):
            items = list(m.items())
            m.clear()
            m.update(reversed(items))
        elif action == "replace own":
            # the key of the value at work taken out and another put in: the
            # size checks pass, and the loop may hold the key's last reference
            for k in [k for k, v in m.items() if v is owner]:
                del m[k]
                m[(200 + len(m),)] = float("1.5")
        elif action.startswith("replace") and m:
            del m[next(iter(m))]
            m[(200 + len(m),)] = float("1.5")


class Meddler:
    """A key and a coefficient whose hash, comparisons, iteration and
    arithmetic run ``action`` on the maps of the call, at its ``when``-th use
    once armed."""

    armed = False
    maps: typing.ClassVar[list] = []

    def __init__(self, tag, action, when):
        self.tag = tag
        self.action = action
        self.when = when
        self.uses = 0

    def _use(self, comparing=False, other=None):
        if not Meddler.armed:
            return
        self.uses += 1
        if self.uses != self.when:
            return
        if self.action == "raise":
            raise LookupError("meddler " + str(self.tag))
        if comparing and not (STR_EQ_MEDDLES if type(other) is str else EQ_MEDDLES):
            return
        meddle(self.action, self)

    def __hash__(self):
        self._use()
        return self.tag % 2  # collisions, so that comparisons run

    def __eq__(self, other):
        self._use(comparing=True, other=other)
        return isinstance(other, Meddler) and other.tag == self.tag

    def __iter__(self):
        self._use()
        return iter((self.tag,))

    def __add__(self, other):
        self._use()
        return 1.0

    __radd__ = __mul__ = __rmul__ = __add__

    def __float__(self):
        self._use()
        return 1.0

    def __len__(self):
        self._use()
        return 1

    def __repr__(self):
        return "Meddler({}, {!r}, {})".format(self.tag, self.action, self.when)


quiet_actions = [
    "collect",
    "clear",
    "clear first",
    "pop",
    "pop first",
    "grow",
    "grow first",
    "swap",
    "replace",
    "replace first",
]
actions = st.sampled_from(["raise", "replace own"] + quiet_actions)
meddlers = st.builds(Meddler, st.integers(0, 5), actions, st.integers(1, 4))


class DyingKey(tuple):
    """A key whose release meddles: the loop may hold its last reference."""

    def __new__(cls, items, action):
        key = super().__new__(cls, items)
        key.action = action
        return key

    def __del__(self):
        if Meddler.armed:
            meddle(self.action)


class WeakKey:
    """A key watched by a weak reference whose callback meddles."""

    __slots__ = ("__weakref__", "tag")

    def __init__(self, tag):
        self.tag = tag

    def __hash__(self):
        return hash(self.tag)

    def __eq__(self, other):
        return isinstance(other, WeakKey) and other.tag == self.tag

    def __repr__(self):
        return "WeakKey({!r})".format(self.tag)


WATCHES = []


def weak_key(tag, action):
    if len(WATCHES) > 1000:
        WATCHES[:] = [w for w in WATCHES if w() is not None]
    key = WeakKey(tag)
    WATCHES.append(weakref.ref(key, lambda _: Meddler.armed and meddle(action)))
    return key


dying_keys = st.builds(DyingKey, st.lists(dt.index, max_size=2).map(tuple), st.sampled_from(quiet_actions))
weak_keys = st.builds(weak_key, dt.index, st.sampled_from(quiet_actions))
hostile_keys = st.one_of(dt.keys, meddlers, dying_keys, weak_keys)
hostile_values = st.one_of(dt.numbers, meddlers)
hostile_maps = st.dictionaries(hostile_keys, hostile_values, max_size=5)


def survives(function, args, maps):
    Meddler.maps = maps
    Meddler.armed = True
    try:
        function(*args)
    except SystemError:
        raise
    except Exception:  # any ordinary error is fine
        pass
    finally:
        Meddler.armed = False
        Meddler.maps = []
    for m in maps:  # the maps are still sound
        repr(list(m.items()))


@st.composite
def hostile_map_pairs(draw):
    """Two hostile maps; in half of them, one holds a dying key whose value
    takes it out of the map, while the other map holds an equal key, so that
    storing under it keeps the other map's key object and the loop holds the
    dying key's last reference."""
    left, right = draw(hostile_maps), draw(hostile_maps)
    if draw(st.booleans()):
        content = draw(st.lists(dt.index, max_size=2).map(tuple))
        walked, other = (left, right) if draw(st.booleans()) else (right, left)
        dying = DyingKey(content, draw(st.sampled_from(quiet_actions)))
        walked[dying] = Meddler(draw(st.integers(0, 5)), "replace own", draw(st.integers(1, 2)))
        other.setdefault(content, 1.0)
    return left, right


@FUZZ
# A key stored in a map of str keys is compared with the empty str, whose
# hash it shares, and grows the map from that comparison (its second use,
# after its hash): the case of the probe 'dict-resize-in-eq'.
@example(maps=({"": 1.0}, {Meddler(0, "grow", 2): 2.0}), same_map=False, constant=0.0)
@given(maps=hostile_map_pairs(), same_map=st.booleans(), constant=hostile_values)
def hostile_coefficient_maps(maps, same_map, constant):
    left, right = maps
    right = left if same_map else right
    for function in (COMPILED.add_coeff, COMPILED.mul_coeff):
        survives(function, [left, constant, right, 2.0], [left, right])
        left, right = dict(left), right if same_map else dict(right)


@FUZZ
@given(maps=hostile_map_pairs(), constants=st.tuples(hostile_values, hostile_values))
def hostile_leaves(maps, constants):
    left, right = maps
    a = rc.SubsExprNode(rc.PolySubstitutedExpr(left, constants[0]))
    b = rc.SubsExprNode(rc.PolySubstitutedExpr(right, constants[1]))
    for function in (COMPILED.add_expr, COMPILED.mul_expr):
        survives(function, [a, b], [left, right])


HOSTILE = """
import sys
sys.path[:0] = [{here!r}, {tests!r}]
import test_fuzz
test_fuzz.{name}()
print("survived")
"""


@pytest.fixture(scope="module")
def interpreter_flaws(tmp_path_factory):
    return ",".join(sorted(rc.flaws_found(PROBES, tmp_path_factory.mktemp("probes"), timeout=60)))


@pytest.mark.parametrize("name", ["hostile_coefficient_maps", "hostile_leaves"])
def test_inputs_that_meddle_with_the_maps_do_no_harm(name, interpreter_flaws, tmp_path):
    proc = support.run_python(
        ["-c", HOSTILE.format(here=str(rc.HERE), tests=str(rc.HERE.parent), name=name)],
        tmp_path,
        timeout=1800,
        env={"RELIABILITY_INTERPRETER_FLAWS": interpreter_flaws},
    )
    assert proc.returncode == 0 and proc.stdout.split()[-1:] == ["survived"], "ended with {}:\n{}".format(
        proc.returncode, (proc.stdout + proc.stderr)[-3000:]
    )

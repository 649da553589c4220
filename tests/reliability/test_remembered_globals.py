"""A remembered module-global read stays memory-safe whatever is done to the
dict watcher behind it, and holds nothing the namespace has let go of.

From 3.14 the compiled modules remember where they found a global while a
dict watcher of theirs reports no change to the namespace. The interpreter's
test module can clear that watcher, unwatch the namespace, or hand the
watcher's id to a callback of its own; rebinding the global then frees the old
value without the rules hearing of it. A read may then give the old value (it
is held, so it is still alive) or the new one, never freed memory. Each case
runs in a fresh interpreter, on each side; the twins read through the
interpreter and always see the new value.
"""

import pathlib

import pytest

import support


def tampering_possible():
    try:
        import _testcapi
    except ImportError:
        return False
    return all(hasattr(_testcapi, name) for name in ("add_dict_watcher", "clear_dict_watcher", "unwatch_dict"))


# The arith module of the side `side`, and a call that reads its global
# add_coeff.
ARITH = r"""
import support
from calvora.transpiler.core.substitute.higher_subsititute.substitute import PolySubstitutedExpr, SubsExprNode
arith = support.implementation(side).arith

def constant():
    # add_expr of two leaves calls the module global add_coeff
    leaf = lambda: SubsExprNode(PolySubstitutedExpr({}, 1.0))
    return arith.add_expr(leaf(), leaf()).expr.constant
"""

SCRIPT = (
    r"""
import gc, json, sys, weakref
tests, side, tamper = sys.argv[1:4]
sys.path.insert(0, tests)
import _testcapi
# The watcher ids free before the modules load: the modules' own is one of them.
free = []
while True:
    try:
        free.append(_testcapi.add_dict_watcher(0))
    except RuntimeError:
        break
for i in free:
    _testcapi.clear_dict_watcher(i)

"""
    + ARITH
    + r"""
class Old:
    def __call__(self, *args):
        return ({}, 5.0)

arith.add_coeff = Old()
old = weakref.ref(arith.add_coeff)
first = constant()

def each_free(act):
    for i in free:
        try:
            act(i)
        except ValueError:  # not a watcher, or not watching
            pass

if tamper in ("clear", "clear-and-retake"):
    each_free(_testcapi.clear_dict_watcher)
    if tamper == "clear-and-retake":
        # another party takes the freed id with a callback of its own
        for _ in free:
            try:
                _testcapi.add_dict_watcher(0)
            except RuntimeError:
                break
elif tamper == "unwatch":
    each_free(lambda i: _testcapi.unwatch_dict(i, vars(arith)))

arith.add_coeff = lambda *args: ({}, 10.0)
gc.collect()
old_alive = old() is not None
after = constant()
print(json.dumps({"first": first, "after": after, "old_alive": old_alive}))
"""
)

TESTS = pathlib.Path(__file__).resolve().parents[1]


@pytest.mark.skipif(not tampering_possible(), reason="needs _testcapi's dict watcher functions (3.12+)")
@pytest.mark.parametrize("tamper", ["none", "clear", "clear-and-retake", "unwatch"])
def test_a_rebinding_behind_a_tampered_watcher_frees_nothing_the_rules_read(tmp_path, implementation, tamper):
    facts = support.run_json(tmp_path, SCRIPT, TESTS, implementation.side, tamper)
    assert facts["first"] == 5.0
    if tamper == "none" or implementation.side == "twin":
        assert facts["after"] == 10.0
    else:
        # stale is allowed once the watch is not the rules' own; freed is not
        assert facts["after"] == 10.0 or (facts["after"] == 5.0 and facts["old_alive"]), facts


# A value the namespace lets go of is freed then, whatever the rules read of
# it before: rebound, deleted, or the whole namespace cleared (and filled
# again); and at exit, when the interpreter clears the module namespaces, a
# value still bound there is freed with the others, its finalizer run.
RELEASE_SCRIPT = (
    r"""
import os, sys, weakref
tests, side, how = sys.argv[1:4]
sys.path.insert(0, tests)
"""
    + ARITH
    + r"""
ns = vars(arith)
original = ns["add_coeff"]

class Spy:
    def __call__(self, *args):
        return ({}, 5.0)
    def __del__(self, write=os.write):
        write(1, b"freed\n")

spy = Spy()
ns["add_coeff"] = spy
assert constant() == 5.0
gone = weakref.ref(spy)
if how == "rebind":
    ns["add_coeff"] = original
elif how == "delete":
    del ns["add_coeff"]
elif how == "clear":
    saved = dict(ns, add_coeff=original)
    ns.clear()
    ns.update(saved)
    del saved
del spy
if how != "exit":
    # at once: no collection, no other call of the module's functions
    os.write(1, b"released\n" if gone() is None else b"held\n")
    ns["add_coeff"] = original
    assert constant() == 2.0
"""
)


@pytest.mark.parametrize("how", ["rebind", "delete", "clear", "exit"])
def test_a_value_the_namespace_lets_go_of_is_freed(tmp_path, implementation, how):
    out = support.run_code(tmp_path, RELEASE_SCRIPT, TESTS, implementation.side, how).split()
    assert out == (["freed"] if how == "exit" else ["freed", "released"])

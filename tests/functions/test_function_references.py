"""Pickling, copying and weak references of the rule functions, against plain
Python functions; and the collection of reference cycles through the objects
a function holds.

A plain function pickles by reference: pickle finds it again as the
attribute of its module named by its qualified name, and fails the same way
when that name gives something else (the handlers are all named `_`, and the
module's `_` is the last one registered). Each rule function is compared
with a plain counterpart standing where it stands: bound in its module under
its qualified name where the rule function is.
"""

import contextlib
import copy
import json
import multiprocessing
import pickle
import sys
import weakref

import pytest

import support
from calvora.transpiler.core.substitute.higher_subsititute import arith_rules
from test_function_protocol import DEFERRED, FUNCTIONS, IDS, outcome, plain_counterpart

# The compiled function type against plain functions: the twins are plain
# functions already.
pytestmark = pytest.mark.compiled_only

PICKLERS = {"C": pickle.dumps, "Python": pickle._dumps}


def round_trip(function, dumps, protocol):
    """Whether pickling `function` gives it back, or the error it raises
    (with its cause), the function's own repr replaced."""
    try:
        data = dumps(function, protocol)
    except Exception as exc:  # the exception is the outcome

        def text(e):
            return None if e is None else (type(e).__name__, str(e).replace(repr(function), "F"))

        return text(exc), text(exc.__cause__)
    return "loaded", pickle.loads(data) is function


# Changes a caller may make to a function's names; each is made to the rule
# function and to its plain counterpart.
def as_created(f):
    pass


def qualname_of_nothing(f):
    f.__qualname__ = "nothing_of_that_name"


def nested_qualname(f):
    f.__qualname__ = f.__qualname__ + ".<locals>.inner"


def module_missing(f):
    f.__module__ = "calvora.no_such_module"


def module_unknown(f):
    f.__module__ = None  # pickle searches sys.modules for it


@pytest.fixture(params=FUNCTIONS, ids=IDS)
def rule_and_plain(request, monkeypatch):
    """(rule function, plain counterpart, a context in which the counterpart
    stands where the rule function stands); the rule function's names are
    put back afterwards."""
    _, function = request.param
    module = sys.modules[function.__module__]
    name = function.__qualname__
    stands = getattr(module, name, None) is function
    for attr in ("__module__", "__qualname__"):
        monkeypatch.setattr(function, attr, getattr(function, attr))
    plain = plain_counterpart(function)

    @contextlib.contextmanager
    def standing():
        with monkeypatch.context() as m:
            if stands:
                m.setattr(module, name, plain)
            yield

    return function, plain, standing


@pytest.mark.parametrize(
    "change",
    [as_created, qualname_of_nothing, nested_qualname, module_missing, module_unknown],
    ids=lambda change: change.__name__,
)
def test_pickling_as_a_plain_function(rule_and_plain, change):
    function, plain, standing = rule_and_plain
    change(function)
    change(plain)
    for pickler, dumps in PICKLERS.items():
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            got = round_trip(function, dumps, protocol)
            with standing():
                expected = round_trip(plain, dumps, protocol)
            assert got == expected, (pickler, protocol)


def copies(f):
    return (copy.copy(f) is f, copy.deepcopy(f) is f, copy.deepcopy([f, {"k": f}])[1]["k"] is f)


def weak_references(f):
    class Holder:
        method = f

    holder = Holder()
    return (
        weakref.ref(f)() is f,
        f in weakref.WeakSet([f]),
        weakref.WeakKeyDictionary({f: 1})[f],
        weakref.WeakValueDictionary({"f": f})["f"] is f,
        weakref.proxy(f).__name__ == f.__name__,
        weakref.WeakMethod(holder.method)().__func__ is f,
    )


@pytest.mark.parametrize("use", [copies, weak_references], ids=lambda use: use.__name__)
def test_copies_and_weak_references_as_of_a_plain_function(rule_and_plain, use):
    function, plain, _ = rule_and_plain
    assert outcome(lambda: use(function)) == outcome(lambda: use(plain))


def test_functions_go_to_and_come_back_from_another_process():
    # A spawned worker gets the function by reference, calls it, and sends
    # functions back, which arrive as the very same objects.
    context = multiprocessing.get_context("spawn")
    with context.Pool(1) as pool:
        summed = pool.apply(arith_rules.add_coeff, ({(0,): 1.0}, 1.0, {(0,): 2.0, (1,): 1.0}, 2.0))
        returned = pool.apply(tuple, ([arith_rules.mul_expr, arith_rules.binary_substitute],))
    assert summed == ({(0,): 3.0, (1,): 1.0}, 3.0)
    assert returned[0] is arith_rules.mul_expr and returned[1] is arith_rules.binary_substitute


# ---------------------------------------------------------------------------
# Reference cycles through what a function holds, and weak references to a
# function that its last reference frees (in a cycle the collector clears
# them itself). The functions are module globals, so a process of its own
# takes some out of their modules and dispatchers (a different one for each
# case) to let them be freed.

FIELDS = ["__name__", "__qualname__", "__module__", "__doc__", "__annotations__"]
if DEFERRED:
    FIELDS.append("__annotate__")

FREEING = r"""
import gc, json, sys, weakref
import calvora
from calvora.transpiler.core.substitute.higher_subsititute import arith_rules, sum_rules
from calvora.transpiler.core.substitute.higher_subsititute.substitute import _higher_substitute
from calvora.transpiler.core.substitute.linear_substitute import leaf_rules

class Name(str):
    pass

class Annotate:
    def __call__(self, format):
        return {}

def taken_out(function):
    # Unbound from every module namespace; a registration is replaced.
    for module in list(sys.modules.values()):
        namespace = getattr(module, "__dict__", {})
        for key in [k for k, v in namespace.items() if v is function]:
            del namespace[key]
    for cls, registered in list(_higher_substitute.registry.items()):
        if registered is function:
            _higher_substitute.register(cls, lambda *args: None)
    return function

def plain():
    def plain():
        pass
    return plain

def cycle_collected(make, field):
    # A cycle function -> field value -> holder -> function, for the
    # function make() gives: whether the collector frees it.
    function = make()
    holder = Annotate() if field == "__annotate__" else Name("x")
    holder.function = function
    setattr(function, field, {"x": holder} if field == "__annotations__" else holder)
    holder_ref = weakref.ref(holder)
    del holder, function
    gc.collect()
    return holder_ref() is None

def weak_reference_cleared(make):
    # Whether a weak reference to the function make() gives is cleared when
    # its last reference goes, its callback run once.
    function = make()
    called = []
    try:
        function_ref = weakref.ref(function, called.append)
    except TypeError as exc:
        return str(exc)
    del function
    return [function_ref() is None, len(called)]

rules = [arith_rules.add_coeff, arith_rules.add_expr, arith_rules.mul_coeff, arith_rules.mul_expr,
         arith_rules.power_expr, leaf_rules._get_bound_value, sum_rules._, arith_rules.binary_substitute]
del arith_rules, leaf_rules, sum_rules
facts = {"cycles": {}, "freed": {}}
for field in json.loads(sys.argv[1]):
    facts["cycles"][field] = {"rule": cycle_collected(lambda: taken_out(rules.pop()), field),
                              "plain": cycle_collected(plain, field)}
facts["freed"] = {"rule": weak_reference_cleared(lambda: taken_out(rules.pop())),
                  "plain": weak_reference_cleared(plain)}
print(json.dumps(facts))
"""


@pytest.fixture(scope="module")
def freeing(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("freeing")
    return support.run_json(cwd, FREEING, json.dumps(FIELDS))


@pytest.mark.parametrize("field", FIELDS)
def test_a_cycle_through_a_field_is_collected(freeing, field):
    assert freeing["cycles"][field] == {"rule": True, "plain": True}


def test_weak_references_are_cleared_when_the_function_is_freed(freeing):
    assert freeing["freed"] == {"rule": [True, 1], "plain": [True, 1]}

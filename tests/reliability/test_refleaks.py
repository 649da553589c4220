"""Reference and memory leaks of every function of the rule modules, on their
success and error paths.

Each call is repeated many times on fresh inputs. Afterwards no memory block
allocated meanwhile may still be alive, the objects that live across calls
(module globals, host classes and functions) have the reference counts they
had, and the inputs of a call hold the references a correct call leaves. On
an interpreter built with reference tracing (a debug build, where
``sys.gettotalrefcount`` exists) the total reference count must come back too.
"""

import contextlib
import gc
import importlib
import inspect
import sys
import tracemalloc

import pytest

import reliability_cases as rc
import support

ROUNDS = 100
WINDOWS = 3
WARM_UP = 50
# A leak of one block or reference per call is ROUNDS of them; caches that
# keep growing for a while (the interpreter's, numpy's) stay below in at
# least one batch. A fresh attribute name per call also grows: from 3.11 the
# interpreter's type cache keeps the name objects it was asked for, and
# fills up slowly by a few blocks per hundred calls.
SLACK = ROUNDS // 5
# numpy keeps freed buffers and scalars for reuse: blocks allocated by numpy
# on behalf of the host's instance data are not counted.
NOT_COUNTED = [
    tracemalloc.DomainFilter(False, 389047),  # numpy's data memory
    tracemalloc.Filter(False, "*/calvora/transpiler/core/instance_data.py"),
    tracemalloc.Filter(False, "*/numpy/*"),
]

HOST_MODULES = [
    rc.LEAF,
    rc.ARITH,
    rc.SUM,
    support.LINEAR,
    support.LINEAR + ".substitute",
    support.LINEAR + ".substitute_ph_expr",
    support.HIGHER + ".substitute",
    "calvora.transpiler.core.instance_data",
    "calvora.transpiler.core.variable_map",
]


@pytest.fixture(autouse=True)
def numpy_free_on_a_debug_interpreter(monkeypatch):
    # The total reference count of a debug interpreter misses the reference
    # counting of numpy's release-built wheels; there the calls run on data
    # kept in plain lists.
    monkeypatch.setattr(rc, "NUMPY_FREE", hasattr(sys, "gettotalrefcount"))


def long_lived_objects():
    """Module globals of the rule modules and of the host modules they call."""
    found = {}
    for name in HOST_MODULES:
        for value in vars(importlib.import_module(name)).values():
            if not isinstance(value, (str, int, bool, type(None))):
                found[id(value)] = value
    return list(found.values())


def call_once(case):
    """One call on fresh inputs; returns the problems seen in its inputs."""
    function, args, _ = case.build()
    tracked = rc.reachable(args)
    before = rc.refcounts(tracked)
    try:
        result = function(*args)
    except BaseException as exc:
        if case.raises is None or not isinstance(exc, case.raises):
            raise
        del exc
    else:
        if case.raises is not None:
            raise AssertionError("{} returned {!r}".format(case.name, result))
        del result
    deltas = [after - b for after, b in zip(rc.refcounts(tracked), before)]
    problems = []
    for obj, delta in zip(tracked, deltas):
        # A call may only add references to its inputs where it stores them
        # in the caller's data (a registration, a map updated in place), and
        # may only drop them where it replaces map entries in place.
        if (delta < 0 and case.on_failure != "partial") or (delta > 0 and case.on_failure == "unchanged"):
            problems.append("{} {!r}: reference count changed by {}".format(type(obj).__name__, obj, delta))
    return problems


def call_plainly(case):
    function, args, _ = case.build()
    try:
        function(*args)
    except BaseException as exc:
        if case.raises is None or not isinstance(exc, case.raises):
            raise


def live_blocks():
    gc.collect()
    snapshot = tracemalloc.take_snapshot().filter_traces(NOT_COUNTED)
    return sum(stat.count for stat in snapshot.statistics("filename"))


def total_refcount():
    gc.collect()
    return sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0


@contextlib.contextmanager
def other_threads_held():
    """Keeps the other Python threads where they are.

    Each frame of a thread holds a reference to the builtins dict until 3.11,
    so another thread (the I/O thread of a parallel test worker) that runs
    Python code between two counts changes the count of the builtins by the
    depth of its stack. Such a thread runs only once this one hands over the
    interpreter lock, which it is asked to do after the switch interval or
    does in a blocking call; the calls measured make none.
    """
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e6)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)


def check_no_leak(case):
    for _ in range(WARM_UP):
        call_plainly(case)
    problems = call_once(case)
    assert not problems, "\n".join(problems)
    # A first batch of calls fills whatever caches the calls use (frames kept
    # for reuse, dispatch caches, traces). After it, a leak keeps growing by
    # at least one block or reference per call in every batch, while a cache
    # that is still filling up does not.
    lasting = long_lived_objects()
    blocks, totals = [], []
    tracemalloc.start()
    try:
        with other_threads_held():
            for _ in range(ROUNDS):
                call_plainly(case)
            lasting_before = rc.refcounts(lasting)
            for _ in range(WINDOWS + 1):
                blocks.append(live_blocks())
                totals.append(total_refcount())
                for _ in range(ROUNDS):
                    call_plainly(case)
            lasting_after = rc.refcounts(lasting)
    finally:
        tracemalloc.stop()
    changed = [(obj, a - b) for obj, a, b in zip(lasting, lasting_after, lasting_before) if a != b]
    assert not changed, "references to long-lived objects changed: {!r}".format(changed[:5])
    block_growth = [b - a for a, b in zip(blocks, blocks[1:])]
    assert min(block_growth) < SLACK, "memory blocks alive grew by {} in batches of {} calls".format(
        block_growth, ROUNDS
    )
    # On a debug interpreter: the total reference count comes back (the
    # snapshots taken in between account for a few).
    total_growth = [b - a for a, b in zip(totals, totals[1:])]
    assert min(total_growth) < SLACK, "total reference count grew by {} in batches of {} calls".format(
        total_growth, ROUNDS
    )


@pytest.mark.parametrize("case", rc.all_cases(), ids=lambda c: c.name)
def test_success_paths_leak_nothing(case):
    check_no_leak(case)


@pytest.mark.parametrize("case", rc.ERROR_CASES, ids=lambda c: c.name)
def test_error_paths_leak_nothing(case):
    check_no_leak(case)


def _introspection_case(name, use):
    def build():
        return use, (), rc._no_state

    return rc.Case(name, build)


INTROSPECTION = [
    _introspection_case("signature", lambda: inspect.signature(rc.arith_rules.mul_coeff)),
    _introspection_case("repr", lambda: repr(rc.leaf_rules._get_bound_value)),
    _introspection_case("bound as a method", lambda: rc.arith_rules.power_expr.__get__(object())),
    _introspection_case(
        "annotations and globals",
        lambda: (rc.arith_rules.add_expr.__annotations__, rc.arith_rules.add_expr.__globals__),
    ),
    _introspection_case("attribute dict", lambda: rc.sum_rules.__dict__["_"].__dict__),
]


@pytest.mark.parametrize("case", INTROSPECTION, ids=lambda c: c.name)
def test_function_objects_leak_nothing(case):
    check_no_leak(case)


def test_a_rebound_function_attribute_is_released():
    function = rc.leaf_rules._get_bound_value
    original = function.__name__
    name = "renamed_" + str(id(function))
    before = sys.getrefcount(name)
    function.__name__ = name
    function.__name__ = original
    assert sys.getrefcount(name) == before


# Importing a module again after deleting its sys.modules entry gives the
# same module object; the interpreter gives that module a fresh state block
# each time, and the block it had must not stay behind. (The standard
# library's `array`, which makes a new module each time, settles only after
# a thousand or so: too slowly to serve here as a baseline.)
REIMPORTS = 2000
REIMPORT_SCRIPT = r"""
import gc, importlib, json, sys
import calvora

def blocks_after(name, count):
    for _ in range(count):
        del sys.modules[name]
        importlib.import_module(name)
    gc.collect()
    return sys.getallocatedblocks()

name, count = sys.argv[1], int(sys.argv[2])
importlib.import_module(name)
before = blocks_after(name, 100)  # caches of the import system settle first
print(json.dumps(blocks_after(name, count) - before))
"""


@pytest.mark.compiled_only
@pytest.mark.parametrize("name", [rc.LEAF, rc.ARITH, rc.SUM])
def test_reimporting_leaves_memory_flat(tmp_path, name):
    grown = support.run_json(tmp_path, REIMPORT_SCRIPT, name, REIMPORTS)
    # one block per import would be REIMPORTS of them
    assert grown < REIMPORTS // 10, "{} blocks more after {} imports".format(grown, REIMPORTS)

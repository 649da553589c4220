"""Deeply nested expressions: substitution fails with RecursionError, never by
overflowing the C stack. Each case runs in a process of its own, so that a
crash fails the test instead of ending the run.
"""

import sys

import pytest

import support

DEPTH = 100000

SCRIPT = """
import sys
import calvora as cv
from calvora.transpiler.core import InstanceData, VariableMap
from calvora.transpiler.core.substitute.higher_subsititute import arith_rules

kind, depth = sys.argv[1], int(sys.argv[2])
stack_kib, limit = int(sys.argv[3]), int(sys.argv[4])
if limit:
    sys.setrecursionlimit(limit)
n = cv.Placeholder("n")
x = cv.Binary("x", shape=(2,))
e = x[0]
for _ in range(depth):  # built iteratively: the tree is deep, the building is not
    if kind == "sum":
        e = e + x[1]
    elif kind == "product":
        e = e * x[1]
    elif kind == "quotient":
        e = e / n
    else:  # "C only"
        e = e + x[1]
data = InstanceData({n: 2})
if kind == "C only":
    # A host whose higher substitution is C code, as binary_substitute itself:
    # no Python frame lies between two levels of the recursion.
    vars(arith_rules)["higher_substitute"] = arith_rules.binary_substitute
    call = lambda: arith_rules.binary_substitute(e, data, VariableMap())
else:
    call = lambda: cv.substitute(e, data)
def run():
    try:
        call()
    except RecursionError:
        print("RecursionError")
    else:
        print("no error")

if stack_kib:
    import threading
    threading.stack_size(stack_kib * 1024)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
else:
    run()
"""


@pytest.mark.parametrize(
    "kind",
    [
        "sum",  # binary_substitute and the host's dispatch, level after level
        "product",  # each left factor substituted before the right one is looked at
        "quotient",  # each division turned into a product and substituted again
        "C only",
    ],
)
@pytest.mark.parametrize(
    "stack_kib, limit",
    [
        (0, 0),  # the main thread, the interpreter's own limit
        (256, 0),  # a thread with a small stack
        (1024, 3000),  # a larger stack, but a limit raised past it
    ],
    ids=["main-thread", "256KiB-thread", "1MiB-thread-limit-3000"],
)
def test_deep_nesting_raises_recursion_error(kind, stack_kib, limit, tmp_path):
    if stack_kib and sys.version_info < (3, 12):
        pytest.skip("before 3.12 plain Python recursion overflows such a stack too")
    if stack_kib and support.stack_unbounded():
        pytest.skip("these modules read no stack bounds: a small stack has the interpreter's guard alone")
    proc = support.run_python(["-c", SCRIPT, kind, DEPTH, stack_kib, limit], tmp_path, timeout=300)
    assert proc.returncode == 0, "ended with {} at depth {}:\n{}".format(proc.returncode, DEPTH, proc.stderr[-2000:])
    assert proc.stdout.split() == ["RecursionError"], proc.stdout + proc.stderr[-2000:]

"""Every function and handler of the rule modules, and the loading of each
module, under allocation failures.

Each allocation of a call (or of a module's create or exec step) is made to
fail in turn. The call must then either return the right result or raise
MemoryError (a MemoryError in the chain of another exception is accepted
when host Python code ran in between), never SystemError, never a crash;
reference counts and the caller's data must be as a failed or successful
call leaves them. A failed load must leave the module loadable again. The
sweeps run in processes of their own (reliability_nomemory_worker.py), so a
crash fails a test instead of ending the run.
"""

import json
import os
import subprocess
import sys

import pytest

import reliability_cases as rc
import support

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("this interpreter's _testcapi cannot inject allocation failures", allow_module_level=True)

WORKER = rc.HERE / "reliability_nomemory_worker.py"

# Pure-Python snippets that show faults of the interpreter itself under
# allocation failures. A probe that crashes or raises names a flaw; the
# sweeps then keep away from that part of the interpreter.
PROBES = {
    # Python 3.13.0: a failure inside tuple(<generator>) corrupts memory.
    # When the function object of the generator expression cannot be made,
    # MAKE_FUNCTION (Python/bytecodes.c) releases the code object and leaves
    # it on the stack, which the unwinding releases once more: every such
    # failure takes a reference from the code constant, until it is freed.
    # 3.12.1 and 3.13.15t lose the reference too; the probe crashes on 3.13.0
    # and the debug 3.13.15t (whose collector checks the counts), not on
    # the release 3.13.15t, where the loss shows later, in the sweeps.
    "tuple-genexpr": """
import _testcapi, gc
def f(s):
    return tuple(int(v) for v in s)
for _ in range(1100):
    f((1,))
for i in range(40):
    _testcapi.set_nomemory(i, i + 1)
    try:
        f((1002,))
    except MemoryError:
        pass
    finally:
        _testcapi.remove_mem_hooks()
    gc.collect()
""",
    # Python 3.13's free-threaded build (3.13.15t): when PyList_New(n > 0)
    # cannot get the item array, it releases the new list before setting
    # its items and size (Objects/listobject.c, the Py_GIL_DISABLED branch of
    # PyList_New), so list_dealloc releases whatever a list that lived at
    # that address last held. str.split() makes its list so.
    "list-new": """
import _testcapi, gc
for i in range(40):
    _testcapi.set_nomemory(i, i + 1)
    try:
        "a b c".split()
    except MemoryError:
        pass
    finally:
        _testcapi.remove_mem_hooks()
    gc.collect()
""",
    # Python 3.13.0: dict.setdefault (PyDict_SetDefaultRef, which PyType_Ready
    # uses to fill a type's dict) leaves the dict corrupt when its resize fails.
    "dict-setdefault": """
import _testcapi, gc
for i in range(12):
    d = {"k%d" % k: k for k in range(5)}
    _testcapi.set_nomemory(i, i + 1)
    try:
        d.setdefault("new", object())
    except MemoryError:
        pass
    finally:
        _testcapi.remove_mem_hooks()
    for k in range(20):
        d["z%d" % k] = k
    gc.collect()
""",
}


@pytest.fixture(scope="module")
def interpreter_flaws(tmp_path_factory):
    return rc.flaws_found(PROBES, tmp_path_factory.mktemp("probes"), timeout=120)


GROUP_SWEEPS = [("calls", group) for group in sorted(rc.GROUPS)]
LOAD_SWEEPS = [
    ("import", module, phase) for module in ("leaf_rules", "arith_rules", "sum_rules") for phase in ("create", "exec")
]


@pytest.fixture(scope="module")
def sweeps(interpreter_flaws, tmp_path_factory):
    """All sweeps, started at once in processes of their own; each test waits
    for its own."""
    env = dict(os.environ, RELIABILITY_INTERPRETER_FLAWS=",".join(sorted(interpreter_flaws)))
    wanted = ([] if "list-new" in interpreter_flaws else GROUP_SWEEPS) + (
        [] if "dict-setdefault" in interpreter_flaws else LOAD_SWEEPS
    )
    started = {}
    for args in wanted:
        where = tmp_path_factory.mktemp("sweep")
        out = open(str(where / "stdout"), "w+")
        err = open(str(where / "stderr"), "w+")
        proc = subprocess.Popen(
            [sys.executable, str(WORKER)] + list(args),
            cwd=str(where),
            env=env,
            stdout=out,
            stderr=err,
            universal_newlines=True,
        )
        started[args] = (proc, out, err)
    yield started
    for proc, out, err in started.values():
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        out.close()
        err.close()


def report_of(sweeps, args):
    proc, out, err = sweeps[args]
    try:
        proc.wait(timeout=900)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    out.seek(0)
    err.seek(0)
    tail = "\n".join(err.read().splitlines()[-15:])
    assert proc.returncode == 0, "worker {} ended with {}; its last words:\n{}".format(
        " ".join(args), proc.returncode, tail
    )
    return json.loads(out.read().splitlines()[-1])


# Where the sweeps of the calls crash on an interpreter with the flaw
# 'list-new' (3.13.15t), from their C backtraces (gdb). With PyList_New
# mended in a local build of 3.13.15t, debug and release, all three sweeps
# come through when the host reads no tuple(<genexpr>) (PlainLoopData);
# with that read, leaf and sum still crash on the release build, from the
# loss of 'tuple-genexpr', which its probe does not see there.
LIST_NEW_CRASHES = {
    "arith": "SIGSEGV in Py_XDECREF < list_dealloc < PyList_New(1) < rules::list_of < add_expr: the flaw itself",
    "leaf": (
        "SIGSEGV in PyObject_Hash < _PyDict_LoadGlobal < gen_iternext < PySequence_Tuple: the generator of a "
        "host method's tuple(<genexpr>) reads a freed name of its own code, no frame of the rules in between "
        "(the code freed by the loss of 'tuple-genexpr')"
    ),
    "sum": (
        "SIGSEGV (status -11) in the nested sum, whose host reads run tuple(<genexpr>): the code object freed "
        "twice by the loss of 'tuple-genexpr'; in other runs (under gdb, or with PyList_New mended) a cycle in "
        "the allocator's free list instead, on which gc.collect (mi_heap_visit_blocks < gc_visit_heaps) loops for good"
    ),
}


@pytest.mark.parametrize("group", sorted(rc.GROUPS))
def test_calls_survive_every_allocation_failure(group, interpreter_flaws, sweeps):
    if "list-new" in interpreter_flaws:
        pytest.skip(
            "the interpreter's PyList_New releases a half-made list when its item array cannot be had "
            "(probe 'list-new'), and the sweep crashes: " + LIST_NEW_CRASHES[group]
        )
    report = report_of(sweeps, ("calls", group))
    assert set(report) == {case.name for case in rc.GROUPS[group]}
    problems = [p for case in report.values() for p in case["problems"]]
    assert not problems, "\n\n".join(problems[:10])
    # Each call met injected failures; a case that never did tests nothing.
    assert all(case["points"] > 0 for case in report.values()), report


@pytest.mark.parametrize("phase", ["create", "exec"])
@pytest.mark.parametrize("module", ["leaf_rules", "arith_rules", "sum_rules"])
def test_loading_survives_every_allocation_failure(module, phase, interpreter_flaws, sweeps):
    if "dict-setdefault" in interpreter_flaws:
        pytest.skip("this interpreter corrupts a type's dict when an allocation fails in PyType_Ready")
    report = report_of(sweeps, ("import", module, phase))
    assert not report["problems"], "\n\n".join(report["problems"][:10])
    assert report["points"] > 0, report


# The whole load of each module, its handlers going to the host's own
# ``register``, with one child forked per allocation point. Only a debug
# interpreter asserts that no call into it is made with an error set, which
# is what a load that went on past a failure shows as; elsewhere the sweeps
# above cover the module's own steps.
@pytest.mark.compiled_only
@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter's assertions")
@pytest.mark.skipif(not hasattr(os, "fork"), reason="one child is forked per allocation point")
@pytest.mark.parametrize("module", ["leaf_rules", "arith_rules", "sum_rules"])
def test_whole_load_never_goes_on_with_an_error_set(module, interpreter_flaws, tmp_path):
    if "dict-setdefault" in interpreter_flaws:
        pytest.skip("this interpreter corrupts a type's dict when an allocation fails in PyType_Ready")
    done = support.run_python([WORKER, "forked-import", module], tmp_path, timeout=1800)
    tail = "\n".join(done.stderr.splitlines()[-15:])
    assert done.returncode == 0, "worker ended with {}; its last words:\n{}".format(done.returncode, tail)
    report = json.loads(done.stdout.splitlines()[-1])
    assert not report["problems"], "\n\n".join(report["problems"][:10])
    assert report["points"] > 0, report

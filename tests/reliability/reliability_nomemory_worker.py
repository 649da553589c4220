"""Allocation-failure sweeps, run in a process of their own.

    python reliability_nomemory_worker.py calls GROUP
        For each case of GROUP (reliability_cases.GROUPS), make the i-th
        allocation of the call fail, for i = 0, 1, 2, ... until the call has
        come through unharmed many times in a row.

    python reliability_nomemory_worker.py import MODULE PHASE
        Load the rule module MODULE (leaf_rules, arith_rules, sum_rules) with
        the i-th allocation of its create or exec step failing, for i = 0, 1,
        2, ... until loads come through unharmed many times in a row; after
        each failed load, load it again without failures.

    python reliability_nomemory_worker.py forked-import MODULE
        Load the rule module MODULE as the package does, its handlers going
        to the host's own ``register``, each allocation point in a child
        process forked for it. The load is cut into stretches at its calls
        of ``register``; in stretch k the i-th allocation after the k-th
        call fails, for i = 0, 1, 2, ... until loads come through unharmed
        many times in a row. ``register`` itself runs without failures
        before 3.14: it is the host's Python code (functools, typing, which
        reads the functions' annotations), and the debug builds of 3.11 and
        3.13 fail their own assertions there under allocation failure (a
        module __getattr__ "returned NULL without setting an exception", a
        frame that ends with no error set). From 3.14 the whole load is one
        stretch, ``register`` included. Meant for a debug interpreter, which
        asserts that no call into it is made with an error set, as a load
        that went on past a failure would.

The last line printed is a JSON report; progress goes to stderr, so that the
point at which a crash happened can be read there.
"""

import _testcapi
import faulthandler
import gc
import importlib.util
import json
import os
import shutil
import sys
import tempfile
import traceback
import types

# The call comes through unharmed this many times in a row: the injected
# failure lies beyond its last allocation.
CLEAN_RUN = 40
MAX_POINTS = 20000
# Python 3.9 allocates a code object's opcache on its 1024th run and reports
# a failure of that allocation as a SystemError of its own; warming up past
# that keeps the interpreter's own fault out of the sweep.
WARM_UP = 1100


# Errors that some code swallowed and reported as "Exception ignored".
UNRAISABLE = []


def collect_unraisable(info):
    UNRAISABLE.append("{}: {!r} ({!r})".format(info.err_msg or "Exception ignored", info.exc_value, info.object))


sys.unraisablehook = collect_unraisable


def swallowed(where):
    """Problems for the errors swallowed since the last call."""
    found = ["{}: an error was swallowed: {}".format(where, text) for text in UNRAISABLE]
    del UNRAISABLE[:]
    return found


def progress(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def memory_error_in_chain(exc):
    """0: exc is a MemoryError; 1: one is in its chain; None: neither."""
    if isinstance(exc, MemoryError):
        return 0
    seen = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        if isinstance(exc, MemoryError):
            return 1
        exc = exc.__cause__ or exc.__context__
    return None


def format_exception(exc):
    return "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))


# ---------------------------------------------------------------------------
# Function calls.


def call_once(function, args, fail_at):
    """Run function(*args) with allocation number fail_at failing (None: none)."""
    if fail_at is not None:
        _testcapi.set_nomemory(fail_at, fail_at + 1)
    try:
        return function(*args), None
    except BaseException as exc:  # everything is examined
        return None, exc
    finally:
        if fail_at is not None:
            _testcapi.remove_mem_hooks()


def sweep_case(case, rc):
    # Warm up: the first calls intern names, fill caches and import modules.
    for _ in range(WARM_UP):
        function, args, state = case.build()
        call_once(function, args, None)
    # The reference run: result, state and reference-count changes.
    function, args, state = case.build()
    tracked = rc.reachable(args)
    before = rc.refcounts(tracked)
    result, exc = call_once(function, args, None)
    if exc is not None:
        raise AssertionError(
            "{}: the call fails without injected failures:\n{}".format(case.name, format_exception(exc))
        )
    expected = rc.describe(result)
    del result
    post_state = state()
    success_deltas = [a - b for a, b in zip(rc.refcounts(tracked), before)]
    del function, args, state, tracked, before

    problems = []
    failures = chained = clean = 0
    last_failure = None
    point = 0
    while clean < CLEAN_RUN and point < MAX_POINTS:
        function, args, state = case.build()
        tracked = rc.reachable(args)
        before = rc.refcounts(tracked)
        start_state = state()
        hold = rc.drain_freelists()
        result, exc = call_once(function, args, point)
        del hold
        where = "{} at allocation {}".format(case.name, point)
        problems.extend(swallowed(where))
        if exc is None:
            got = rc.describe(result)
            del result
            if got != expected:
                problems.append("{}: wrong result {} (expected {})".format(where, got, expected))
            if state() != post_state:
                problems.append("{}: caller data {!r} after success (expected {!r})".format(where, state(), post_state))
            clean += 1
            allowed = [{d} for d in success_deltas]
        else:
            kind = memory_error_in_chain(exc)
            if kind is None:
                problems.append("{}: {}".format(where, format_exception(exc)))
            else:
                failures += 1
                chained += kind
                last_failure = point
            del exc
            clean = 0
            problems.extend(
                "{}: {}".format(where, p) for p in check_failure_state(case, start_state, post_state, state())
            )
            # a failure part way may have kept some of the references
            allowed = [set(range(min(0, d), max(0, d) + 1)) for d in success_deltas]
        deltas = [a - b for a, b in zip(rc.refcounts(tracked), before)]
        for k, (delta, ok) in enumerate(zip(deltas, allowed)):
            if delta not in ok:
                obj = tracked[k]
                problems.append(
                    "{}: reference count of {} {!r} changed by {} (allowed {})".format(
                        where, type(obj).__name__, obj, delta, sorted(ok)
                    )
                )
        del function, args, state, tracked, before
        if len(problems) > 20:
            break
        point += 1
    progress(
        "{}: {} failing points (last {}), {} with MemoryError in a chain".format(
            case.name, failures, last_failure, chained
        )
    )
    return {
        "points": failures,
        "last": last_failure,
        "chained": chained,
        "swept": point,
        "problems": problems,
    }


def check_failure_state(case, start, post, now):
    if case.on_failure == "any":
        return []
    if case.on_failure == "unchanged":
        return [] if now == start else ["caller data changed by a failed call: {!r} (was {!r})".format(now, start)]
    # "partial": the first map may hold some entries added, the rest is unchanged
    problems = []
    if now[1:] != start[1:]:
        problems.append("operands other than the first map changed: {!r} (was {!r})".format(now, start))
    left_now, left_start, left_post = now[0], start[0], post[0]
    if not set(left_start) <= set(left_now) <= set(left_post):
        problems.append("keys of the first map are {!r}".format(list(left_now)))
    for key, value in left_now.items():
        if value != left_start.get(key, value) and value != left_post.get(key):
            problems.append("first map holds {!r} under {!r}, neither its old nor its new value".format(value, key))
    return problems


def run_calls(group):
    import reliability_cases as rc

    report = {}
    for case in rc.GROUPS[group]:
        progress("sweeping " + case.name)
        report[case.name] = sweep_case(case, rc)
        gc.collect()
    return report


# ---------------------------------------------------------------------------
# Module loading.
#
# A rule module's body runs once per process, so each attempt loads a fresh
# copy of its shared library (a new file is a new library, with its own
# static state) under the module's full name, while the rest of calvora stays
# loaded. A failed attempt is retried at once from the same copy, without
# failures: that retry must succeed.

# tests/support.py names the modules (it imports nothing of calvora)
sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MODULES = importlib.import_module("support").FULL_NAMES


def fresh_copy(short_name, folder, attempt):
    original = sys.modules[MODULES[short_name]].__file__
    target = os.path.join(folder, str(attempt))
    os.mkdir(target)
    path = os.path.join(target, os.path.basename(original))
    shutil.copyfile(original, path)
    return path


# The dispatcher whose ``register`` each module calls, and how many handlers
# it registers. While a copy loads, the dispatcher is replaced by a stand-in
# whose ``register`` only collects the function and returns it: the host's
# ``register`` is Python code of functools and typing, which does not survive
# every allocation failure (Python 3.9's parser crashes inside ``compile``),
# so failures are injected into the module body and the C API calls it
# makes, not into the dispatcher. The handlers collected are registered on
# the real dispatcher afterwards.
DISPATCHERS = {
    "leaf_rules": ("calvora.transpiler.core.substitute.linear_substitute.substitute", "_linear_substitute_dispatch", 6),
    "arith_rules": ("calvora.transpiler.core.substitute.higher_subsititute.substitute", "_higher_substitute", 1),
    "sum_rules": ("calvora.transpiler.core.substitute.higher_subsititute.substitute", "_higher_substitute", 1),
}


def load(short_name, path, phase=None, point=None):
    """Create and execute the module from ``path`` under its full name, with
    allocation ``point`` of ``phase`` ("create" or "exec") failing. Returns
    the exception raised, or None."""
    full_name = MODULES[short_name]
    host_name, attr, count = DISPATCHERS[short_name]
    host = sys.modules[host_name]
    spec = importlib.util.spec_from_file_location(full_name, path)
    previous = sys.modules.get(full_name)
    real = getattr(host, attr)
    collected = []

    def register(function):
        collected.append(function)
        return function

    def step(which, function, *args):
        if which != phase:
            return function(*args)
        _testcapi.set_nomemory(point, point + 1)
        try:
            return function(*args)
        finally:
            _testcapi.remove_mem_hooks()

    setattr(host, attr, types.SimpleNamespace(register=register))
    try:
        module = step("create", importlib.util.module_from_spec, spec)
        sys.modules[full_name] = module
        step("exec", spec.loader.exec_module, module)
    except BaseException as exc:
        if previous is not None:
            sys.modules[full_name] = previous
        return exc
    finally:
        setattr(host, attr, real)
    if len(collected) != count:
        raise AssertionError("{} registered {} handlers".format(short_name, len(collected)))
    for function in collected:
        real.register(function)
    return None


def check_loaded():
    """The rule modules work: a substitution through all three."""
    import calvora as cv
    from calvora.transpiler.core import InstanceData

    n = cv.Placeholder("n")
    i = cv.Element("i", n)
    x = cv.Binary("x", shape=(3,))
    y = cv.Integer("y", lower=0, upper=n)
    terms, constant, var_map = cv.substitute(cv.sum(i, (i + 1) * x[i]) * y + y / 2 + 3, InstanceData({n: 3}))
    got = (terms, constant, var_map.variables, var_map.bounds)
    expected = (
        {(0, 3): 1.0, (1, 3): 2.0, (2, 3): 3.0, (3,): 0.5},
        3.0,
        [("x", (0,)), ("x", (1,)), ("x", (2,)), ("y", ())],
        {3: (0, 3)},
    )
    if got != expected:
        raise AssertionError("substitution after loading gave {!r}".format(got))


def run_import(short_name, phase):
    import calvora  # noqa: F401  (loads all three rule modules)

    folder = tempfile.mkdtemp(prefix="rule-copies-")
    problems = []
    failures = chained = clean = 0
    point = 0
    try:
        while clean < CLEAN_RUN and point < MAX_POINTS:
            progress("{} {} point {}".format(short_name, phase, point))
            path = fresh_copy(short_name, folder, point)
            exc = load(short_name, path, phase, point)
            if exc is None:
                clean += 1
            else:
                clean = 0
                kind = memory_error_in_chain(exc)
                if kind is None:
                    problems.append("point {}: {}".format(point, format_exception(exc)))
                else:
                    failures += 1
                    chained += kind
                del exc
                retry = load(short_name, path)
                if retry is not None:
                    problems.append("retry after point {}: {}".format(point, format_exception(retry)))
                del retry
            try:
                check_loaded()
            except Exception as exc:
                problems.append("after point {}: {}".format(point, format_exception(exc)))
            problems.extend(swallowed("{} {} point {}".format(short_name, phase, point)))
            if len(problems) > 10:
                break
            point += 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    gc.collect()
    return {"points": failures, "chained": chained, "swept": point, "problems": problems}


# Children of the forked sweep running at once.
FORKED_AT_ONCE = 4
# Failures are injected inside the host's register too (see the docstring).
WHOLE_LOAD = sys.version_info >= (3, 14)


def forked_load(short_name, path, stretch, point, folder):
    """Fork a child that loads the copy at ``path`` with allocation ``point``
    of ``stretch`` (None: of the whole load) failing, loads it again without
    failures if that load failed, and checks that the package works. The
    child writes its findings to a pipe; returns (pid, read end)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid:
        os.close(write_end)
        return pid, read_end
    os.close(read_end)
    # What the child says as it dies (an assertion, the Python stack of a
    # fatal error) is read back from a file of its own.
    err = os.open(os.path.join(folder, "{}-{}.err".format(stretch, point)), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    os.dup2(err, 2)
    os.close(err)
    problems = []
    raised = False
    where = "stretch {} point {}".format(stretch, point)
    try:
        full_name = MODULES[short_name]
        host_name, attr, _ = DISPATCHERS[short_name]
        host = sys.modules[host_name]
        real = getattr(host, attr)
        calls = [0]

        def register(function):
            if stretch is None:
                return real.register(function)
            _testcapi.remove_mem_hooks()
            try:
                return real.register(function)
            finally:
                calls[0] += 1
                if calls[0] == stretch:
                    _testcapi.set_nomemory(point, point + 1)

        spec = importlib.util.spec_from_file_location(full_name, path)
        failed = None
        setattr(host, attr, types.SimpleNamespace(register=register))
        if not stretch:
            _testcapi.set_nomemory(point, point + 1)
        try:
            module = importlib.util.module_from_spec(spec)
            sys.modules[full_name] = module
            spec.loader.exec_module(module)
        except BaseException as exc:  # everything is examined
            failed = exc
        finally:
            _testcapi.remove_mem_hooks()
            setattr(host, attr, real)
        if failed is not None:
            raised = True
            if memory_error_in_chain(failed) is None:
                problems.append("{}: {}".format(where, format_exception(failed)))
            del failed
            module = importlib.util.module_from_spec(spec)
            sys.modules[full_name] = module
            spec.loader.exec_module(module)
        check_loaded()
        problems.extend(swallowed(where))
    except BaseException as exc:
        problems.append("after {}: {}".format(where, format_exception(exc)))
    with os.fdopen(write_end, "w") as out:
        out.write(json.dumps({"raised": raised, "problems": problems}))
    os._exit(0)


def reap(stretch, point, pid, read_end, folder):
    with os.fdopen(read_end) as pipe:
        text = pipe.read()
    _, status = os.waitpid(pid, 0)
    err = os.path.join(folder, "{}-{}.err".format(stretch, point))
    with open(err) as said:
        last_words = said.read()[-3000:]
    os.remove(err)
    if not text:
        problem = "stretch {} point {}: the child died (wait status {:#x}):\n{}".format(
            stretch, point, status, last_words
        )
        return {"raised": True, "problems": [problem]}
    return json.loads(text)


def run_forked_import(short_name):
    import calvora  # noqa: F401  (loads all three rule modules)

    faulthandler.enable()
    folder = tempfile.mkdtemp(prefix="rule-copies-")
    running = []
    problems = []
    failures = swept = 0
    try:
        path = fresh_copy(short_name, folder, "forked")
        gc.collect()
        # None: the whole load is one stretch.
        stretches = [None] if WHOLE_LOAD else range(DISPATCHERS[short_name][2] + 1)
        for stretch in stretches:
            # Children are started in order of their points, a few at a
            # time, and read in that order; the stretch is done after
            # CLEAN_RUN points in a row whose load raised nothing.
            clean = point = 0
            while clean < CLEAN_RUN and len(problems) <= 10:
                while len(running) < FORKED_AT_ONCE and point < MAX_POINTS:
                    progress("{} forked stretch {} point {}".format(short_name, stretch, point))
                    running.append((stretch, point) + forked_load(short_name, path, stretch, point, folder) + (folder,))
                    point += 1
                if not running:
                    break
                report = reap(*running.pop(0))
                swept += 1
                problems.extend(report["problems"])
                if report["raised"]:
                    failures += 1
                    clean = 0
                else:
                    clean += 1
            # The children started past the clean run report too.
            while running:
                problems.extend(reap(*running.pop(0))["problems"])
                swept += 1
    finally:
        while running:
            reap(*running.pop(0))
        shutil.rmtree(folder, ignore_errors=True)
    return {"points": failures, "swept": swept, "problems": problems}


def main(argv):
    if argv[1] == "calls":
        report = run_calls(argv[2])
    elif argv[1] == "forked-import":
        report = run_forked_import(argv[2])
    else:
        report = run_import(argv[2], argv[3])
    print(json.dumps(report))


if __name__ == "__main__":
    main(sys.argv)

"""Many threads at once: on private inputs the results are those of one
thread; on shared ones (a map read while another thread changes it, a leaf
folded into from several threads, module globals rebound, a function's own
attributes set) nothing crashes, no entry is lost or half written, and the
only errors are those a build with the global lock gives too.

On a build with the lock the threads take turns; on a free-threaded one they
run in parallel, which is what these tests are for (and what
``.ci/freethreaded tsan`` runs under ThreadSanitizer).
"""

import gc
import inspect
import sys
import sysconfig
import threading
import time

import pytest

import support
from calvora import models
from calvora.transpiler.core.substitute.higher_subsititute.substitute import (
    PolySubstitutedExpr,
    SubsExprNode,
)

THREADS = 8
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# What a dict loop raises when its dict changes under it, with or without the lock.
CHANGED = ("dictionary changed size during iteration", "dictionary keys changed during iteration")


def leaf(coeff, constant=0.0):
    return SubsExprNode(PolySubstitutedExpr(coeff, constant))


def run_threads(count, work):
    """``work(index)`` in ``count`` threads started together; their results
    in order. The first exception a thread raised is raised here."""
    barrier = threading.Barrier(count)
    results = [None] * count
    errors = []

    def body(index):
        barrier.wait()
        try:
            results[index] = work(index)
        except BaseException as error:  # handed to the test
            errors.append(error)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


# ---------------------------------------------------------------------------
# Private inputs: each thread its own model, instance and variable map.


def set_while_reading(setter, reader, stop):
    """``setter()`` in one thread until ``stop`` is set, which the first of
    three threads running ``reader()`` to finish (or fail) sets."""

    def work(index):
        if index == 0:
            setter()
            return None
        try:
            reader()
        finally:
            stop.set()
        return None

    run_threads(4, work)


def substitute_model(name, seed):
    model = models.build(name)
    terms, constant, var_map = model.substitute(model.random_instance(4, seed))
    return sorted(terms.items()), constant, [var_map[i] for i in range(len(var_map))]


@pytest.mark.parametrize("name", models.NAMES)
def test_each_thread_substitutes_its_own_model(installed_rules, name):
    alone = [substitute_model(name, seed) for seed in range(THREADS)]
    together = run_threads(THREADS, lambda i: [substitute_model(name, i) for _ in range(3)])
    for seed, runs in enumerate(together):
        assert runs == [alone[seed]] * 3


def coefficient_cases(impl):
    """{name: call} for each coefficient function and combinator: each call
    makes its inputs anew and returns a plain result to compare."""

    def pair(result):
        coeff, constant = result
        return sorted(coeff.items()), constant

    def node(result):
        return sorted(result.expr.coeff.items()), result.expr.constant

    def left_map():
        return {(i,): 0.5 * i for i in range(60)}

    def right_map():
        return {(i, i + 1): 1.0 + i for i in range(40)}

    return {
        "add_coeff": lambda: pair(impl.add_coeff(left_map(), 1.0, right_map(), 2.0)),
        "mul_coeff": lambda: pair(impl.mul_coeff(left_map(), 1.0, right_map(), 2.0)),
        "add_expr": lambda: node(impl.add_expr(leaf(left_map(), 1.0), leaf(right_map(), 2.0))),
        "mul_expr": lambda: node(impl.mul_expr(leaf(left_map(), 1.0), leaf(right_map(), 2.0))),
        "power_expr": lambda: repr(type(impl.power_expr(leaf(left_map()), 3))),
    }


@pytest.mark.parametrize("name", ["add_coeff", "mul_coeff", "add_expr", "mul_expr", "power_expr"])
def test_each_thread_calls_each_function_on_its_own_inputs(installed_rules, name):
    call = coefficient_cases(installed_rules.arith)[name]
    alone = call()
    together = run_threads(THREADS, lambda i: [call() for _ in range(20)])
    assert together == [[alone] * 20] * THREADS


# ---------------------------------------------------------------------------
# Shared inputs.

KEYS = 300


def changing_map(stop):
    """A map of up to KEYS entries (k,): 1.0 and the function that keeps
    filling and clearing it, each value a float of its own (so that a value
    a reader only borrowed would be freed under it)."""
    shared = {(k,): float("1.0") for k in range(KEYS)}

    def writer():
        while not stop.is_set():
            for k in range(KEYS):
                shared[(k,)] = float("1.0")
            shared.clear()

    return shared, writer


def tolerate_change(step):
    """``step()``, or None when it raised what a loop whose dict changed
    under it raises (with the lock too, when the lock is let go inside)."""
    try:
        return step()
    except RuntimeError as error:
        if str(error) not in CHANGED:
            raise
        return None


@pytest.mark.parametrize("function", ["add_coeff", "mul_coeff"])
def test_a_map_read_while_another_thread_fills_and_clears_it(installed_rules, function):
    arith = installed_rules.arith
    stop = threading.Event()
    shared, writer = changing_map(stop)

    def read():
        if function == "add_coeff":
            result = tolerate_change(lambda: arith.add_coeff({}, 0.0, shared, 0.0))
            expected_key, expected_value = (lambda k: len(k) == 1 and 0 <= k[0] < KEYS), 1.0
        else:
            result = tolerate_change(lambda: arith.mul_coeff({(KEYS,): 2.0}, 0.0, shared, 0.0))
            # the left monomial times each right one; each monomial of one
            # side times the other side's constant 0.0
            expected_key, expected_value = (lambda k: len(k) == 2 and k[0] == KEYS and 0 <= k[1] < KEYS), 2.0
        if result is not None:
            coeff, constant = result
            assert constant == 0.0
            for key, value in list(coeff.items()):
                if function == "mul_coeff" and len(key) == 1:
                    assert 0 <= key[0] <= KEYS and value == 0.0, (key, value)
                    continue
                assert expected_key(key) and value == expected_value, (key, value)

    def work(index):
        if index == 0:
            try:
                writer()
            finally:
                stop.set()
            return None
        try:
            for _ in range(150):
                read()
        finally:
            stop.set()
        return None

    run_threads(4, work)


def test_add_expr_folds_into_a_shared_leaf(installed_rules):
    arith = installed_rules.arith
    rounds = 200
    target = leaf({}, 0.0)

    def work(index):
        own = {(index, k): 1.0 for k in range(20)}
        for _ in range(rounds):
            # the same keys each round: the entries of other threads are
            # theirs alone, and one key all threads share
            arith.add_expr(target, leaf({**own, (-1,): 1.0}, 0.0))
        return None

    run_threads(THREADS, work)
    coeff = target.expr.coeff
    assert set(coeff) == {(i, k) for i in range(THREADS) for k in range(20)} | {(-1,)}
    for key, value in coeff.items():
        if key != (-1,):
            # a key one thread alone adds to: every one of its sums is there
            assert value == rounds, (key, value)
    shared = coeff[(-1,)]
    if FREE_THREADED:
        # threads adding to the same entry in parallel may overwrite each
        # other's sum, as plain Python's d[k] = d.get(k, 0) + v does; what
        # is stored is still a sum some thread made
        assert shared == int(shared) and 1 <= shared <= THREADS * rounds
    else:
        assert shared == THREADS * rounds


# (the classes the handlers also test instances against cannot be wrapped)
@pytest.mark.parametrize("name", ["mul_coeff", "add_coeff", "PolySubstitutedExpr"])
def test_module_globals_rebound_while_other_threads_call(installed_rules, namespaces_kept, name):
    arith = installed_rules.arith
    original = getattr(arith, name)
    stop = threading.Event()

    def rebinder():
        while not stop.is_set():
            # a new object each time, so that the one replaced is freed
            setattr(arith, name, (lambda f: lambda *args: f(*args))(original))
            setattr(arith, name, original)

    def call():
        left, right = leaf({(0,): 2.0, (1,): 1.0}, 1.0), leaf({(1,): 3.0}, 2.0)
        product = arith.mul_expr(left, right)
        total = arith.add_expr(leaf({(0,): 1.0}, 0.0), leaf({(2,): 1.0}, 0.5))
        return sorted(product.expr.coeff.items()), product.expr.constant, sorted(total.expr.coeff.items())

    expected = call()

    def work(index):
        if index == 0:
            rebinder()
            return None
        try:
            return [call() for _ in range(300)]
        finally:
            stop.set()

    results = run_threads(4, work)
    setattr(arith, name, original)
    for runs in results[1:]:
        assert runs == [expected] * 300


def test_a_function_s_attributes_read_and_set_from_many_threads(installed_rules):
    if FREE_THREADED and installed_rules.side == "twin" and sys.version_info < (3, 14):
        # func_get_qualname returns Py_NewRef(op->func_qualname) and
        # func_set_qualname does Py_XSETREF on it, with no critical section
        # (Objects/funcobject.c of 3.13.15): on 3.13t a reader may take a
        # name that the setter frees, and this test then reads freed memory
        # or crashes in the plain functions.
        pytest.skip("a plain function's attributes are not safe to set from another thread on 3.13t")
    function = installed_rules.arith.add_expr
    saved = function.__qualname__, function.__doc__, function.__name__
    stop = threading.Event()

    def setter():
        n = 0
        while not stop.is_set():
            n += 1
            # new strings each time: the ones replaced are freed
            function.__qualname__ = "add_expr_{}".format(n)
            function.__doc__ = "doc {}".format(n)
            function.__name__ = "add_expr_{}".format(n % 7)

    def reader():
        for _ in range(2000):
            assert function.__qualname__.startswith("add_expr")
            assert repr(function).startswith("<function add_expr")
            assert function.__doc__ is None or function.__doc__.startswith(("doc", "Sum"))
            assert function.__name__.startswith("add_expr")
            assert set(function.__annotations__) == {"left", "right", "return"}

    try:
        set_while_reading(setter, reader, stop)
    finally:
        function.__qualname__, function.__doc__, function.__name__ = saved


def test_a_signature_read_while_another_thread_replaces_the_annotations(installed_rules):
    function = installed_rules.arith.add_coeff
    annotations = function.__annotations__
    saved = dict(annotations)
    stop = threading.Event()

    def setter():
        n = 0
        while not stop.is_set():
            n += 1
            for key in saved:
                # a new string each time: the one replaced is freed
                annotations[key] = "dict[tuple, float] {}".format(n)

    def reader():
        for _ in range(300):
            signature = inspect.signature(function)
            assert list(signature.parameters) == [key for key in saved if key != "return"]
            for parameter in signature.parameters.values():
                assert parameter.annotation in (saved[parameter.name],) or parameter.annotation.startswith("dict")

    try:
        set_while_reading(setter, reader, stop)
    finally:
        annotations.clear()
        annotations.update(saved)


@pytest.mark.compiled_only
def test_modules_made_from_their_spec_in_threads_at_once(tmp_path):
    # Each module made again from its spec frees the state block the
    # interpreter is about to forget; the allocator's debug hooks stop the
    # process at a block freed twice.
    if "thread" in support.build_record(support.compiled("arith_rules"))["sanitizers"].split(","):
        # Python/import.c of 3.13.15 reads the module's state pointer in one
        # thread while PyModule_FromDefAndSpec2 sets it in another, with no
        # lock: ThreadSanitizer reports the interpreter's own race first.
        pytest.skip("the interpreter's own writes of a module's state pointer race under ThreadSanitizer")
    script = (
        "import importlib, importlib.util, sys, threading\n"
        "sys.path.insert(0, {tests!r})\n"
        "import support\n"
        "spec = importlib.import_module(support.ARITH).__spec__\n"
        "barrier = threading.Barrier(4)\n"
        "def work():\n"
        "    for _ in range(200):\n"
        "        barrier.wait()\n"
        "        module = importlib.util.module_from_spec(spec)\n"
        "        spec.loader.exec_module(module)\n"
        "threads = [threading.Thread(target=work) for _ in range(4)]\n"
        "for t in threads: t.start()\n"
        "for t in threads: t.join()\n"
        "print('done')\n"
    ).format(tests=str(support.ROOT / "tests"))
    done = support.run_python(["-c", script], tmp_path, env={"PYTHONMALLOC": "debug"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "done"


# ---------------------------------------------------------------------------
# Another thread's collection during a long loop.

LONG = 2_000_000  # entries of the long coefficient loops


def long_call(arith, name):
    """A call of the coefficient loop ``name`` that runs for a good part of a
    second (add_coeff, mul_coeff or add_expr)."""
    # (made with the collector off: the collections that two million new
    # tuples would start take far longer than the maps)
    enabled = gc.isenabled()
    gc.disable()
    try:
        if name == "mul_coeff":
            side = {(i,): 1.0 for i in range(700)}
        else:
            big = {(i,): 1.0 for i in range(LONG)}
    finally:
        if enabled:
            gc.enable()
    if name == "mul_coeff":
        return lambda: arith.mul_coeff(side, 0.0, side, 0.0)
    if name == "add_expr":
        return lambda: arith.add_expr(leaf({}, 0.0), leaf(big, 0.0))
    return lambda: arith.add_coeff({}, 0.0, big, 0.0)


def collection_during(call):
    """Seconds that gc.collect() takes in this thread while another runs
    ``call()``, and whether that call was still running when it returned."""
    started, done = threading.Event(), threading.Event()

    def work():
        started.set()
        try:
            call()
        finally:
            done.set()

    gc.collect()
    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    time.sleep(0.05)  # well inside the loop
    start = time.perf_counter()
    gc.collect()
    elapsed = time.perf_counter() - start
    running = not done.is_set()
    worker.join()
    return elapsed, running


@pytest.mark.compiled_only
@pytest.mark.parametrize("name", ["add_coeff", "mul_coeff", "add_expr"])
def test_a_long_loop_does_not_hold_up_another_thread_s_collection(name):
    # The twin's add_coeff, a loop in Python, measured in this run: the
    # collection it lets through is what a loop of ours must let through
    # as soon. A loop that never lets one through holds it to its end.
    twin_restore = support.implementation("twin").install()
    try:
        twin_time, _ = collection_during(long_call(support.implementation("twin").arith, "add_coeff"))
    finally:
        twin_restore()
    ours = support.implementation("compiled")
    restore = ours.install()
    try:
        ours_time, running = collection_during(long_call(ours.arith, name))
    finally:
        restore()
    assert running, "the collection waited for the loop to end ({:.3f} s)".format(ours_time)
    assert ours_time <= 4 * twin_time + 0.2, (ours_time, twin_time)


# ---------------------------------------------------------------------------
# The lock stays off.


@pytest.mark.compiled_only
@pytest.mark.skipif(not FREE_THREADED, reason="a free-threaded interpreter's own question")
def test_importing_the_modules_leaves_the_lock_off(implementation, tmp_path):
    done = support.run_python(
        [
            "-W",
            "error",
            "-c",
            "import sys, importlib\n"
            "for name in {!r}: importlib.import_module(name)\n"
            "print(sys._is_gil_enabled())".format([support.LEAF, support.ARITH, support.SUM]),
        ],
        tmp_path,
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr == "" and done.stdout.strip() == "False"

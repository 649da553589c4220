"""Loops over large maps stop for a signal handler's exception, or one sent to
their thread, between two entries, as a Python loop would, and let other
threads run meanwhile. The workloads are small in memory and long in time:
keys whose hashes all collide or sums of huge ints (add), and products whose
keys mostly coincide (mul)."""

import ctypes
import functools
import operator
import os
import signal
import sys
import threading
import time
import traceback

import pytest

pytestmark = pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs signal.setitimer")

COLLIDING = 5000  # entries in the add workload; a fraction of a second here


@pytest.fixture(scope="module")
def colliding_map():
    # every key hashes to 0: each store compares with all the keys before it
    return {k * sys.hash_info.modulus: 1.0 for k in range(COLLIDING)}


def coinciding_maps(size=300):
    left = {(0,) * i: float(i + 1) for i in range(size)}
    return left, dict(left)


class Interrupted(Exception):
    pass


def _interrupt(*_):
    raise Interrupted


@pytest.fixture
def alarm():
    """Call alarm(seconds) to raise Interrupted from a signal handler then."""
    previous = signal.signal(signal.SIGALRM, _interrupt)
    try:
        yield lambda seconds: signal.setitimer(signal.ITIMER_REAL, seconds)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# Memcheck hands a signal to the program only at its own scheduling points,
# which may all fall after the loop: the handler then raises after the call.
@pytest.mark.skipif("vgpreload" in os.environ.get("LD_PRELOAD", ""), reason="valgrind delivers the signal late")
def test_add_coeff_stops_between_two_entries(impl, colliding_map, alarm):
    right = colliding_map.copy()
    left = {}
    # the alarm is set inside the block: on a loaded machine it may go off
    # before the call starts
    with pytest.raises(Interrupted):
        alarm(0.02)
        impl.add_coeff(left, 0.0, right, 0.0)
    assert len(left) < len(right)
    # the entries stored so far are whole, in the order they were walked
    assert list(left.items()) == list(right.items())[: len(left)]
    assert right == colliding_map


# (Late, the signal may even come once the test has put the old handler back,
# and end the whole run.)
@pytest.mark.skipif("vgpreload" in os.environ.get("LD_PRELOAD", ""), reason="valgrind delivers the signal late")
def test_mul_coeff_stops_and_leaves_its_inputs(impl, alarm):
    left, right = coinciding_maps()
    with pytest.raises(Interrupted):
        alarm(0.02)
        impl.mul_coeff(left, 1.0, right, 1.0)
    assert (left, right) == coinciding_maps()


# A Python loop lets other threads in by itself: this is the compiled module's.
# Under valgrind, which runs one thread at a time and hands its own lock back
# to the thread that just let go of it, the waiting thread may not run for
# seconds whatever the loop does.
@pytest.mark.skipif("vgpreload" in os.environ.get("LD_PRELOAD", ""), reason="valgrind schedules the threads")
@pytest.mark.compiled_only
@pytest.mark.parametrize("function", ["add_coeff", "mul_coeff"])
def test_other_threads_run_during_a_long_loop(arith, colliding_map, function):
    if function == "add_coeff":
        args = ({}, 0.0, colliding_map.copy(), 0.0)
    else:
        left, right = coinciding_maps()
        args = (left, 1.0, right, 1.0)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    thread = threading.Thread(target=tick)
    thread.start()
    try:
        while not ticks:
            time.sleep(0.001)
        start = time.perf_counter()
        getattr(arith, function)(*args)
        end = time.perf_counter()
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    if end - start < 0.2:
        pytest.skip("the loop took too little time to tell")
    # ticks well inside the call, away from the moments of entering and leaving it
    inside = [t for t in ticks if start + 0.05 < t < end - 0.05]
    assert inside, "no other thread ran during %.2f s" % (end - start)


# An exception sent to a thread (how watchdogs and time-out helpers cancel
# work in one) arrives during a long loop, as it does in a Python loop: not
# only when the loop returns. Each loop below would run for many seconds.
class Cancelled(Exception):
    pass


# Adding two ints of this size takes some microseconds; one object of each,
# so that comparing the maps compares no digits.
MINUS_HUGE = -(1 << 4_000_000)
PLUS_HUGE = (1 << 4_000_000) + 1


def cancellable_add():
    # every sum is small, made from two huge ints: long in time, small in memory
    keys = range(400_000)
    left, right = dict.fromkeys(keys, MINUS_HUGE), dict.fromkeys(keys, PLUS_HUGE)

    def check(args):
        left, right = args[0], args[2]
        done = sum(1 for value in left.values() if value == 1)
        assert done < len(right), "the loop ran to its end"
        # the keys walked so far have their whole sums, the others none
        assert list(left.values()) == [1] * done + [MINUS_HUGE] * (len(right) - done)
        assert right == dict.fromkeys(keys, PLUS_HUGE)

    return "add_coeff", (left, 0.0, right, 0.0), check


def cancellable_mul():
    left, right = coinciding_maps(1500)

    def check(args):
        assert (args[0], args[2]) == coinciding_maps(1500)

    return "mul_coeff", (left, 1.0, right, 1.0), check


# Much longer than the exception takes to arrive in either loop, much shorter
# than the rest of the loop would take.
ARRIVAL_BOUND = 2.0


@pytest.mark.skipif("vgpreload" in os.environ.get("LD_PRELOAD", ""), reason="valgrind schedules the threads")
@pytest.mark.parametrize("workload", [cancellable_add, cancellable_mul], ids=["add_coeff", "mul_coeff"])
def test_an_exception_sent_to_the_thread_stops_the_loop(impl, workload):
    name, args, check = workload()
    function = getattr(impl, name)
    started = threading.Event()
    outcome = {}

    def work():
        started.set()
        try:
            function(*args)
        except BaseException as error:
            outcome["arrived"] = time.perf_counter()
            outcome["error"] = error

    thread = threading.Thread(target=work)
    thread.start()
    started.wait()
    time.sleep(0.1)
    sent = time.perf_counter()
    assert ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(thread.ident), ctypes.py_object(Cancelled)) == 1
    thread.join()
    assert type(outcome.get("error")) is Cancelled, "no Cancelled in the call: it ran to its end"
    assert outcome["arrived"] - sent < ARRIVAL_BOUND
    check(args)


# The cancellation is the user's loop's, not a step of the rules' own: the
# traceback ends where the user's code (or the twin's) was, the tracers,
# profilers and monitoring tools of the thread are called for nothing else,
# and they are all still in place afterwards (a tracer that raises is
# removed by the interpreter).
def watched_by(how, seen):
    """Sets up the watcher `how` in this thread, recording the file of each
    frame it is called for in `seen`; returns what undoes it and a check
    that it is still in place."""
    if how == "settrace":

        def tracer(frame, event, arg):
            seen.add(frame.f_code.co_filename)

        sys.settrace(tracer)
        return lambda: sys.settrace(None), lambda: sys.gettrace() is tracer
    if how == "setprofile":

        def profiler(frame, event, arg):
            seen.add(frame.f_code.co_filename)

        sys.setprofile(profiler)
        return lambda: sys.setprofile(None), lambda: sys.getprofile() is profiler
    if how == "monitoring":
        mon = sys.monitoring
        tool = next(i for i in range(6) if mon.get_tool(i) is None)
        mon.use_tool_id(tool, "cancellation test")
        me = threading.get_ident()
        events = (
            mon.events.PY_START,
            mon.events.PY_RETURN,
            mon.events.PY_UNWIND,
            mon.events.RAISE,
            mon.events.EXCEPTION_HANDLED,
        )

        def record(code, *args):
            if threading.get_ident() == me:
                seen.add(code.co_filename)

        for event in events:
            mon.register_callback(tool, event, record)
        wanted = functools.reduce(operator.or_, events)
        mon.set_events(tool, wanted)

        def undo():
            mon.set_events(tool, 0)
            mon.free_tool_id(tool)

        return undo, lambda: mon.get_tool(tool) == "cancellation test" and mon.get_events(tool) == wanted
    return lambda: None, lambda: True


@pytest.mark.skipif("vgpreload" in os.environ.get("LD_PRELOAD", ""), reason="valgrind schedules the threads")
@pytest.mark.parametrize("how", ["nothing", "settrace", "setprofile", "monitoring"])
def test_a_cancelled_loop_shows_only_the_users_frames(impl, implementation, how):
    if how == "monitoring" and not hasattr(sys, "monitoring"):
        pytest.skip("sys.monitoring is 3.12+")
    if how == "setprofile" and implementation.side == "twin":
        # its loop calls the profiler at each builtin it calls, and the
        # exception may arrive in the profiler's own code, which removes it
        pytest.skip("the twin spends its loop in the profiler")
    name, args, _ = cancellable_add()
    function = getattr(impl, name)
    started = threading.Event()
    seen = set()
    outcome = {}

    def work():
        started.set()
        undo, in_place = watched_by(how, seen)
        try:
            try:
                function(*args)
            except Cancelled as error:
                outcome["error"] = error
            outcome["in_place"] = in_place()
        finally:
            undo()

    thread = threading.Thread(target=work)
    thread.start()
    started.wait()
    time.sleep(0.1)
    assert ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(thread.ident), ctypes.py_object(Cancelled)) == 1
    thread.join()
    # this file's, and the twin's own
    code = getattr(function, "__code__", None)
    users = {__file__} | ({code.co_filename} if code else set())
    frames = [entry.filename for entry in traceback.extract_tb(outcome["error"].__traceback__)]
    assert frames[0] == __file__ and set(frames) <= users, frames
    assert seen <= users, seen
    assert outcome["in_place"]

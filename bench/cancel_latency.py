"""How long an exception sent to a thread takes to arrive during a long loop.

    .venv-cp39/bin/python bench/cancel_latency.py [--repeats N]

A worker thread runs add_coeff of 4 million entries or mul_coeff of 2000 x
2000 terms, on the compiled modules and on their twins; once the loop is
under way, the main thread sends it an exception with
PyThreadState_SetAsyncExc (as watchdogs and time-out helpers cancel work in
a thread). Printed per case: the median time from sending to the exception
arriving in the worker, the longest, and the time the whole loop takes when
nobody cancels it; then the same from sending to the end of the handler,
once the exception and its traceback are gone with what they held (the
twin's interrupted frame and its partial map).
"""

import argparse
import ctypes
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import support


class Cancelled(Exception):
    pass


def add_case():
    right = {(i,): 1.0 for i in range(4_000_000)}
    # the map summed into is held here, so that its freeing is not timed
    # (the twin's stays alive in the traceback)
    left = {}

    def run(arith):
        left.clear()
        arith.add_coeff(left, 0.0, right, 0.0)

    return "add_coeff 4M", run


def mul_case():
    left = {(i,): 1.0 for i in range(2000)}
    right = {(2000 + i,): 1.0 for i in range(2000)}
    # an interrupted product frees its partial map before the exception
    # leaves the call (the twin's is freed when the traceback is)
    return "mul_coeff 2000x2000", lambda arith: arith.mul_coeff(left, 1.0, right, 1.0)


def cancelled_run(run, arith, delay):
    """Seconds from sending the exception to its arrival and to the end of
    its handling ((None, None) if the loop ended first)."""
    started = threading.Event()
    outcome = {}

    def work():
        started.set()
        try:
            run(arith)
        except Cancelled:
            outcome["arrived"] = time.perf_counter()
        else:
            outcome["finished"] = True
        # the exception and its traceback gone, with what they held
        outcome["freed"] = time.perf_counter()

    thread = threading.Thread(target=work)
    thread.start()
    started.wait()
    time.sleep(delay)
    sent = time.perf_counter()
    ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(thread.ident), ctypes.py_object(Cancelled))
    thread.join()
    if "arrived" not in outcome:
        return None, None
    return outcome["arrived"] - sent, outcome["freed"] - sent


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--delay", type=float, default=0.2, help="seconds into the loop to cancel it")
    options = parser.parse_args()
    print("Python %s" % sys.version.split()[0])
    print(
        "%-20s %-9s %12s %12s %12s %12s %12s"
        % ("case", "side", "median ms", "max ms", "whole loop s", "freed med ms", "freed max ms")
    )
    for make in (add_case, mul_case):
        name, run = make()
        for side in support.SIDES:
            arith = support.implementation(side).arith
            start = time.perf_counter()
            run(arith)
            whole = time.perf_counter() - start
            runs = [cancelled_run(run, arith, options.delay) for _ in range(options.repeats)]
            if (None, None) in runs:
                print("%-20s %-9s the loop ended before the exception arrived" % (name, side))
                continue
            arrived = [1000 * times[0] for times in runs]
            freed = [1000 * times[1] for times in runs]
            print(
                "%-20s %-9s %12.1f %12.1f %12.2f %12.1f %12.1f"
                % (name, side, statistics.median(arrived), max(arrived), whole, statistics.median(freed), max(freed))
            )


if __name__ == "__main__":
    main()

"""Throughput of whole substitutions in T threads at once.

    .venv-cp313t/bin/python bench/threads.py [--threads 1,2,4,8] [--rounds N]
        [--calls N] [--with PYTHON ...]

Each thread substitutes its own copies of four of the demo's models (its own
model, instance and variable map each time), ``--rounds`` times; the figure
is substitutions per second over all threads, from the moment they start
together to the last one's end, the best of ``--repeats`` runs, and its ratio
to one thread's. Rows: the compiled modules ("ours") and their plain-Python
twins, on the interpreter running the script, and "ours" again on each
``--with`` interpreter (an environment's python with the stand-in installed,
such as the same version built with the lock), run as a child process. On a
build with the lock the threads take turns, so its ratios stay near 1 or
below; on a free-threaded build they show what the rules let run in parallel
(the host and the interpreter's shared reference counts limit the rest).
Counts above the machine's CPUs are left out. Figures only: nothing is
asserted. ``--out FILE`` also writes the rows as JSON, with the machine and
the date, for ``./dev bench --report DIR --threads-from FILE``.

A second table calls each coefficient function and combinator directly
(add_coeff, mul_coeff, add_expr, mul_expr, power_expr), each thread on small
maps of its own, ``--calls`` times per thread: calls per second over all
threads and their ratio to one thread's. With maps this small a call is
mostly the call itself, so the table shows what the objects every thread
touches at each call (the function objects and what they read) cost in
parallel.
"""

import argparse
import json
import os
import subprocess
import sys
import sysconfig
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import support
from calvora import models
from calvora.transpiler.core.substitute.higher_subsititute.substitute import PolySubstitutedExpr, SubsExprNode
from peers import machine

MODELS = ("knapsack", "maxcut", "qubo", "tsp")
SIZE = 5


def build_label():
    free = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    lock = "lock off" if free and not sys._is_gil_enabled() else "lock on"
    return "{}.{}{} ({})".format(*sys.version_info[:2], "t" if free else "", lock)


def one_round(seed):
    for name in MODELS:
        model = models.build(name)
        model.substitute(model.random_instance(SIZE, seed))


def run_together(threads, prepare):
    """Seconds from the moment ``threads`` threads start together to the
    last one's end, each running what ``prepare(index)`` returned for it
    (made before they start). The first exception of a thread is raised
    here: a figure of work that failed would mean nothing."""
    barrier = threading.Barrier(threads + 1)
    errors = []

    def body(index):
        work = prepare(index)
        barrier.wait()
        try:
            work()
        except BaseException as error:
            errors.append(error)

    workers = [threading.Thread(target=body, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    barrier.wait()
    start = time.perf_counter()
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise errors[0]
    return elapsed


def throughput(threads, rounds):
    def prepare(index):
        return lambda: [one_round(index * rounds + r) for r in range(rounds)]

    return threads * rounds * len(MODELS) / run_together(threads, prepare)


DIRECT = ("add_coeff", "mul_coeff", "add_expr", "mul_expr", "power_expr")


def direct_call(arith, name, index):
    """A call of ``name`` on small inputs of thread ``index``'s own (those a
    call changes made anew each time)."""
    left = {(index, i): 0.5 + i for i in range(4)}
    right = {(index, i, 1): 1.0 + i for i in range(3)}

    def leaf(coeff):
        return SubsExprNode(PolySubstitutedExpr(coeff, 1.0))

    if name == "add_coeff":
        return lambda: arith.add_coeff(dict(left), 1.0, right, 2.0)
    if name == "mul_coeff":
        return lambda: arith.mul_coeff(left, 1.0, right, 2.0)
    if name == "power_expr":
        base = leaf(left)
        return lambda: arith.power_expr(base, 2)
    function = getattr(arith, name)
    other = leaf(right)
    return lambda: function(leaf(dict(left)), other)


def call_throughput(arith, name, threads, calls):
    def prepare(index):
        call = direct_call(arith, name, index)
        return lambda: [call() for _ in range(calls)]

    return threads * calls / run_together(threads, prepare)


def measure(sides, counts, rounds, repeats, calls):
    rows = []
    for side in sides:
        implementation = support.implementation(side)
        restore = implementation.install()
        peer = "ours" if side == "compiled" else "twins"
        try:
            one_round(0)  # warm up: imports, caches
            figures = [max(throughput(t, rounds) for _ in range(repeats)) for t in counts]
            rows.append({"what": "substitutions", "peer": peer, "build": build_label(), "figures": figures})
            for name in DIRECT:
                call_throughput(implementation.arith, name, 1, calls // 10)  # warm up
                figures = [
                    max(call_throughput(implementation.arith, name, t, calls) for _ in range(repeats)) for t in counts
                ]
                rows.append({"what": name, "peer": peer, "build": build_label(), "figures": figures})
        finally:
            restore()
    return rows


def print_table(rows, counts, unit):
    head = ["peer", "build"] + ["T={}".format(t) for t in counts] + ["x T={}".format(t) for t in counts[1:]]
    if rows and rows[0]["what"] != "substitutions":
        head.insert(0, "function")
    lines = []
    for row in rows:
        figures = row["figures"]
        cells = [row["peer"], row["build"]] + [unit.format(f) for f in figures]
        cells += ["{:.2f}x".format(f / figures[0]) for f in figures[1:]]
        if len(head) > len(cells):
            cells.insert(0, row["what"])
        lines.append(cells)
    text = len(head) - 2 * len(counts) + 1  # the columns of words
    widths = [max(len(str(c)) for c in column) for column in zip(head, *lines)]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |")
    print("|" + "|".join("-" * (w + 1) + ":" if i >= text else "-" * (w + 2) for i, w in enumerate(widths)) + "|")
    for cells in lines:
        print(
            "| "
            + " | ".join(c.ljust(w) if i < text else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths)))
            + " |"
        )


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", default="1,2,4,8", help="thread counts (default 1,2,4,8)")
    parser.add_argument("--rounds", type=int, default=6, help="rounds of the four models per thread")
    parser.add_argument("--repeats", type=int, default=3, help="runs per figure, the best kept")
    parser.add_argument("--calls", type=int, default=20000, help="direct calls of each function per thread")
    parser.add_argument("--with", dest="others", action="append", default=[], metavar="PYTHON")
    parser.add_argument("--sides", default="compiled,twin", help=argparse.SUPPRESS)
    parser.add_argument("--out", metavar="FILE", help="also write the rows as JSON here (for ./dev bench --report)")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    counts = [t for t in map(int, args.threads.split(",")) if t <= cpus] or [1]
    rows = measure(args.sides.split(","), counts, args.rounds, args.repeats, args.calls)
    if args.json:
        print(json.dumps(rows))
        return 0
    for other in args.others:
        child = [other, os.path.abspath(__file__), "--json", "--sides", "compiled", "--threads"]
        child += [",".join(map(str, counts)), "--rounds", str(args.rounds), "--repeats", str(args.repeats)]
        child += ["--calls", str(args.calls)]
        done = subprocess.run(child, capture_output=True, text=True, check=False)
        if done.returncode != 0:
            sys.stderr.write(done.stderr)
            sys.exit("bench/threads.py: the run on {} failed".format(other))
        rows += json.loads(done.stdout.strip().splitlines()[-1])
    if args.out:
        meta = dict(machine(), models=", ".join(MODELS), size=SIZE, rounds=args.rounds, repeats=args.repeats)
        with open(args.out, "w") as f:
            json.dump({"meta": meta, "threads": counts, "rows": rows}, f, indent=1)

    print(
        "Substitutions per second (models {}, size {}), {} rounds per thread, best of {}; x: against one thread".format(
            ", ".join(MODELS), SIZE, args.rounds, args.repeats
        )
    )
    print()
    print_table([row for row in rows if row["what"] == "substitutions"], counts, "{:.1f}")
    print()
    print(
        "Direct calls per second, {} calls per thread on inputs of its own, best of {}; x: against one thread".format(
            args.calls, args.repeats
        )
    )
    print()
    direct = [row for name in DIRECT for row in rows if row["what"] == name]
    print_table(direct, counts, "{:.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

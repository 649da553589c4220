"""Throughput of whole substitutions in T threads at once.

    .venv-cp313t/bin/python bench/threads.py [--threads 1,2,4,8] [--rounds N]
        [--with PYTHON ...]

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


def throughput(threads, rounds):
    barrier = threading.Barrier(threads + 1)

    def body(index):
        barrier.wait()
        for r in range(rounds):
            one_round(index * rounds + r)

    workers = [threading.Thread(target=body, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    barrier.wait()
    start = time.perf_counter()
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - start
    return threads * rounds * len(MODELS) / elapsed


def measure(sides, counts, rounds, repeats):
    rows = []
    for side in sides:
        restore = support.implementation(side).install()
        try:
            one_round(0)  # warm up: imports, caches
            figures = [max(throughput(t, rounds) for _ in range(repeats)) for t in counts]
        finally:
            restore()
        rows.append({"peer": "ours" if side == "compiled" else "twins", "build": build_label(), "figures": figures})
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", default="1,2,4,8", help="thread counts (default 1,2,4,8)")
    parser.add_argument("--rounds", type=int, default=6, help="rounds of the four models per thread")
    parser.add_argument("--repeats", type=int, default=3, help="runs per figure, the best kept")
    parser.add_argument("--with", dest="others", action="append", default=[], metavar="PYTHON")
    parser.add_argument("--sides", default="compiled,twin", help=argparse.SUPPRESS)
    parser.add_argument("--out", metavar="FILE", help="also write the rows as JSON here (for ./dev bench --report)")
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    counts = [t for t in map(int, args.threads.split(",")) if t <= cpus] or [1]
    rows = measure(args.sides.split(","), counts, args.rounds, args.repeats)
    if args.json:
        print(json.dumps(rows))
        return 0
    for other in args.others:
        child = [other, os.path.abspath(__file__), "--json", "--sides", "compiled", "--threads"]
        child += [",".join(map(str, counts)), "--rounds", str(args.rounds), "--repeats", str(args.repeats)]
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
    head = ["peer", "build"] + ["T={}".format(t) for t in counts] + ["x T={}".format(t) for t in counts[1:]]
    lines = []
    for row in rows:
        figures = row["figures"]
        cells = [row["peer"], row["build"]] + ["{:.1f}".format(f) for f in figures]
        cells += ["{:.2f}x".format(f / figures[0]) for f in figures[1:]]
        lines.append(cells)
    widths = [max(len(str(c)) for c in column) for column in zip(head, *lines)]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |")
    print("|" + "|".join("-" * (w + 1) + ":" if i >= 2 else "-" * (w + 2) for i, w in enumerate(widths)) + "|")
    for cells in lines:
        print(
            "| " + " | ".join(c.ljust(w) if i < 2 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths))) + " |"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())

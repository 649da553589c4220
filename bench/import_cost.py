"""What the module bodies' imports cost when ``__import__`` is the builtin one.

    .venv-cp39/bin/python bench/import_cost.py [--with PYTHON ...] [--runs N]
        [--callgrind [--counts N]]

Each figure comes from fresh interpreters: the host package is imported with
the three rule modules kept out, then leaf_rules, arith_rules and sum_rules
are loaded in turn. Columns: the interpreter running the script, then each
``--with`` interpreter (another environment's python with the stand-in
installed, such as one built from an earlier commit), side by side.

- time: the median over ``--runs`` processes of each module's body
  (imports, functions, registrations: its exec step, timed apart from the
  loading of its file), the interpreters' processes taking turns;
- ``--callgrind``: the instructions run inside each module's import
  statements (the function that runs them, with all it calls) and inside its
  whole body (its exec step), counted by valgrind's callgrind with the
  collector off, the least of ``--counts`` processes per module and
  interpreter, from the build tree's copies of the modules (./dev's
  build/.venv-cpXY beside the environment), which keep their symbols. They
  do not depend on what else the machine does, but not all of them repeat
  exactly: a few lookups depend on where objects lie, which moves the
  imports' counts by some dozens, and the whole body's (the allocator, the
  compiling of the annotation strings at registration) by a few thousand.

Figures only: nothing is asserted.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

from bench_callgrind import CALLGRIND

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")
SHORT_NAMES = ("leaf_rules", "arith_rules", "sum_rules")

CHILD = r"""
import gc, importlib, importlib.util, json, sys, time
sys.path.insert(0, sys.argv[1])
import support
exec(support.keep_out_source(support.LEAF, support.ARITH, support.SUM))
# the collector runs when the process's whole history says: not in a count
gc.disable()
if len(sys.argv) > 2:
    # the build tree's copies of the modules, which keep their symbols
    for package in (support.LINEAR, support.HIGHER):
        importlib.import_module(package).__path__.insert(0, sys.argv[2])
times = {}
for short in support.SHORT_NAMES:
    # as the import system loads it, the body timed apart from the loading
    # of the file
    name = support.FULL_NAMES[short]
    package = importlib.import_module(name.rpartition(".")[0])
    spec = importlib.util.find_spec(name)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    start = time.perf_counter()
    spec.loader.exec_module(module)
    times[short] = time.perf_counter() - start
    setattr(package, short, module)
print(json.dumps(times))
"""


def run_child(python, prefix=(), build=None):
    command = list(prefix) + [python, "-c", CHILD, TESTS] + ([build] if build else [])
    done = subprocess.run(command, capture_output=True, text=True, cwd=tempfile.gettempdir())
    if done.returncode != 0:
        sys.exit("{} failed:\n{}".format(python, done.stderr))
    return json.loads(done.stdout.strip().splitlines()[-1])


def times(pythons, runs):
    seen = {python: [] for python in pythons}
    for _ in range(runs):
        for python in pythons:
            seen[python].append(run_child(python))
    return {
        python: {short: statistics.median(run[short] for run in results) for short in SHORT_NAMES}
        for python, results in seen.items()
    }


def total_instructions(path):
    # the "totals:" (or "summary:") line of a callgrind file: the count of
    # the event collected, instructions
    with open(path) as f:
        for line in f:
            if line.startswith(("totals:", "summary:")):
                return int(line.split()[1])
    return 0


def build_dir(python):
    # ./dev builds the modules of .venv-cpXY in build/.venv-cpXY beside it;
    # the installed copies are stripped, those there keep the names that
    # callgrind is told to count in
    venv = os.path.dirname(os.path.dirname(os.path.abspath(python)))
    found = os.path.join(os.path.dirname(venv), "build", os.path.basename(venv))
    if not os.path.isdir(found):
        sys.exit("no build tree {} for {} (made by ./dev)".format(found, python))
    return found


def instructions(python, runs, part):
    # part: "imports" (the function running the body's import statements)
    # or "exec" (the module's exec step: the whole body)
    counts = {}
    build = build_dir(python)
    with tempfile.TemporaryDirectory(prefix="import-cost-") as out:
        for short in SHORT_NAMES:
            path = os.path.join(out, short)
            prefix = CALLGRIND + ["--toggle-collect=*{}_{}*".format(short, part), "--callgrind-out-file=" + path]
            seen = []
            for _ in range(runs):
                run_child(python, prefix, build)
                seen.append(total_instructions(path))
            counts[short] = min(seen)
    return counts


def table(title, pythons, figures, fmt):
    print(title)
    width = max(len(p) for p in pythons)
    print(
        "  {:<12} {}".format("module", "  ".join("{:>{w}}".format("[{}]".format(i), w=14) for i in range(len(pythons))))
    )
    for short in SHORT_NAMES:
        print("  {:<12} {}".format(short, "  ".join("{:>14}".format(fmt(figures[p][short])) for p in pythons)))
    for i, python in enumerate(pythons):
        print("  [{}] {:<{w}}".format(i, python, w=width))
    print()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--with", dest="others", action="append", default=[], metavar="PYTHON")
    parser.add_argument("--runs", type=int, default=21)
    parser.add_argument("--callgrind", action="store_true")
    parser.add_argument("--counts", type=int, default=3)
    args = parser.parse_args()
    pythons = [sys.executable] + args.others
    table(
        "time of each module body, median of {} processes (microseconds)".format(args.runs),
        pythons,
        times(pythons, args.runs),
        lambda t: "{:.1f}".format(t * 1e6),
    )
    if args.callgrind:
        for part, what in (("imports", "the module body's imports"), ("exec", "the whole module body")):
            table(
                "instructions of {}, least of {} processes (callgrind)".format(what, args.counts),
                pythons,
                {python: instructions(python, args.counts, part) for python in pythons},
                lambda n: "{:,}".format(n),
            )


if __name__ == "__main__":
    main()

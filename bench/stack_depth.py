"""How deep an expression cv.substitute finishes, per thread stack size.

    .venv-cp313/bin/python bench/stack_depth.py [--sides compiled,twin] [--label NAME]

For the deep sum s + (s + (... + s)) and the interpreter's default recursion
limit, each side (the compiled modules as installed, their twins) is run on
the main thread and on threads of 256 KiB, 512 KiB, 1 MiB and 8 MiB; the
deepest sum that finishes is found by bisection, each try in a process of
its own, outside the source tree, running the suite's scripts of
tests/reliability/test_stack.py (so the environment needs the test tools).
Printed per stack: that depth, and how the next one ends (a RecursionError,
or the signal that killed the process).
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")

sys.path.insert(0, os.path.join(TESTS, "reliability"))
sys.path.insert(0, TESTS)
import test_stack  # noqa: E402  (the suite's scripts of a deep sum, with its test tools)

MAIN_THREAD = "\nsubstitute()\nprint(*outcome)\n"


STACKS = [("main thread", 0), ("256 KiB", 256), ("512 KiB", 512), ("1 MiB", 1024), ("8 MiB", 8192)]


def attempt(side, depth, stack_kib):
    """'ok', 'RecursionError' or the name of the signal that ended the try."""
    script = test_stack.PRELUDE + (test_stack.ON_A_THREAD if stack_kib else MAIN_THREAD)
    proc = subprocess.run(
        [sys.executable, "-c", script, TESTS, side, str(depth), "0", str(stack_kib)],
        capture_output=True,
        text=True,
        cwd=tempfile.gettempdir(),  # not the source tree, whose calvora/ has no modules
    )
    if proc.returncode < 0:
        return signal.Signals(-proc.returncode).name
    if proc.returncode != 0:
        sys.exit("a try failed otherwise:\n" + proc.stderr[-2000:])
    return "ok" if proc.stdout.strip() == "no error" else proc.stdout.split()[-1]


def deepest(side, stack_kib, high):
    """The deepest sum that finishes, and how one level more ends."""
    low, end = 0, None
    while attempt(side, high, stack_kib) == "ok":
        low, high = high, high * 2
    while high - low > 1:
        middle = (low + high) // 2
        if attempt(side, middle, stack_kib) == "ok":
            low = middle
        else:
            high = middle
    end = attempt(side, low + 1, stack_kib)
    return low, end


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sides", default="compiled,twin")
    parser.add_argument("--label", default="", help="a name for the compiled side's build in the table")
    options = parser.parse_args()
    print("Python {}.{}.{}".format(*sys.version_info[:3]))
    print("{:<22}".format("side") + "".join("{:>26}".format(name) for name, _ in STACKS))
    for side in options.sides.split(","):
        cells = []
        for _, stack_kib in STACKS:
            depth, end = deepest(side, stack_kib, 512)
            cells.append("{} ({})".format(depth, "RecursionError" if end == "RecursionError" else end))
        name = side + (" " + options.label if options.label and side == "compiled" else "")
        print("{:<22}".format(name) + "".join("{:>26}".format(c) for c in cells), flush=True)


if __name__ == "__main__":
    main()

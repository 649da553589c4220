"""Time single calls of leaf handlers: the compiled module against its plain-Python twin.

    python bench/leaf_call.py [--calls N] [--repeats R]

Run it with the interpreter of an environment where the project is installed
(``./dev test`` makes one), from any directory but the repository root, so
that the installed package is imported. The twin is loaded from
twin/leaf_rules.py beside this directory under a name of its own, with its
registrations collected instead of reaching the host's dispatcher, so both
versions run side by side against the same host objects.

Each repeat times every case with both versions, alternating which goes
first; the figure kept is the best repeat, in nanoseconds per call (the cost
of the timing loop, measured on an empty call, is subtracted).
"""

import argparse
import sys
import time
import types
from pathlib import Path

import calvora as cv
from calvora.transpiler.core import InstanceData, VariableMap
from calvora.transpiler.core.substitute.linear_substitute import substitute as host

PACKAGE = "calvora.transpiler.core.substitute.linear_substitute"
TWIN = Path(__file__).resolve().parent.parent / "twin" / "leaf_rules.py"
ORDER = ["subscripts", "element", "number", "array_shape", "placeholder", "decision_variable"]
CLASSES = {
    "subscripts": cv.Subscripts,
    "element": cv.Element,
    "number": cv.Number,
    "array_shape": cv.ArrayShape,
    "placeholder": cv.Placeholder,
    "decision_variable": cv.DecisionVariable,
}


class Collector:
    """Stands in for the dispatcher while the twin's body runs."""

    def __init__(self):
        self.functions = []

    def register(self, function):
        self.functions.append(function)
        return function


def load_twin():
    """The twin's handlers by kind; the host's dispatcher is left as it was."""
    real = host._linear_substitute_dispatch
    collector = Collector()
    host._linear_substitute_dispatch = collector
    try:
        module = types.ModuleType(PACKAGE + "._twin_leaf_rules")
        module.__package__ = PACKAGE
        module.__file__ = str(TWIN)
        exec(compile(TWIN.read_text(), str(TWIN), "exec"), module.__dict__)
    finally:
        host._linear_substitute_dispatch = real
    assert len(collector.functions) == len(ORDER)
    return dict(zip(ORDER, collector.functions))


def compiled_handlers():
    from calvora.transpiler.core.substitute.linear_substitute import leaf_rules

    registry = host._linear_substitute_dispatch.registry
    handlers = {kind: registry[cls] for kind, cls in CLASSES.items()}
    assert all(h.__module__ == leaf_rules.__name__ for h in handlers.values())
    return handlers


def cases():
    """(name, handler kind, args): a small fixed host for every call."""
    x = cv.Binary("x", shape=(4,))
    i = cv.Element("i", 4)
    data = InstanceData(indices={i.uuid: 1})
    fixed = InstanceData(fixed_variables={x: {1: 0}}, indices={i.uuid: 1})
    var_map = VariableMap()
    var_map.add_variable("x", (1,))
    return [
        ("binary x[i]", "subscripts", (x[i], data, var_map)),
        ("fixed x[i]", "subscripts", (x[i], fixed, var_map)),
        ("number 2.5", "number", (cv.Number(2.5), data, var_map)),
    ]


def per_call(function, args, calls):
    expression, data, var_map = args
    loop = range(calls)
    start = time.perf_counter_ns()
    for _ in loop:
        function(expression, data, var_map)
    return (time.perf_counter_ns() - start) / calls


def empty(expression, data, var_map):
    return None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20000, help="calls per timing (default 20000)")
    parser.add_argument("--repeats", type=int, default=15, help="timings per version (default 15)")
    options = parser.parse_args(argv)

    versions = {"compiled": compiled_handlers(), "twin": load_twin()}
    table = cases()
    for name, kind, args in table:  # same result from both, before timing
        results = {v: handlers[kind](*args) for v, handlers in versions.items()}
        assert results["compiled"] == results["twin"], (name, results)

    best = {(name, v): float("inf") for name, _, _ in table for v in versions}
    overhead = float("inf")
    for repeat in range(options.repeats):
        names = list(versions) if repeat % 2 == 0 else list(reversed(versions))
        overhead = min(overhead, per_call(empty, table[0][2], options.calls))
        for name, kind, args in table:
            for v in names:
                best[name, v] = min(best[name, v], per_call(versions[v][kind], args, options.calls))

    print(
        "Python {}.{}, {} calls x {} repeats, loop overhead {:.1f} ns subtracted".format(
            sys.version_info[0], sys.version_info[1], options.calls, options.repeats, overhead
        )
    )
    print("{:<14} {:>12} {:>12} {:>8}".format("case", "compiled ns", "twin ns", "twin/compiled"))
    for name, _, _ in table:
        compiled = best[name, "compiled"] - overhead
        twin = best[name, "twin"] - overhead
        print("{:<14} {:>12.1f} {:>12.1f} {:>8.2f}x".format(name, compiled, twin, twin / compiled))


if __name__ == "__main__":
    main()

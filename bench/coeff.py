"""Time add_coeff and mul_coeff: the compiled module against the plain-Python twin.

    python bench/coeff.py [--repeats N]

Run it with the interpreter of an environment where the project is installed
(``./dev bench`` makes one). The two implementations take turns in every
repeat, so that drifts of the machine touch both alike. add_coeff writes into
its left map, so each call gets a fresh copy, made outside the timed region.
The garbage collector is paused while a call is timed. Printed: milliseconds
per call (best and median of the repeats) and the median ratio twin/compiled.
"""

import argparse
import gc
import importlib
import importlib.util
import pathlib
import random
import statistics
import time

PACKAGE = "calvora.transpiler.core.substitute.higher_subsititute"
TWIN = pathlib.Path(__file__).resolve().parents[1] / "twin" / "arith_rules.py"


class _Collector:
    def register(self, function):
        return function


def load_twin():
    """The twin's module, run beside the compiled one without touching the host's dispatcher."""
    host = importlib.import_module(PACKAGE + ".substitute")
    spec = importlib.util.spec_from_file_location(PACKAGE + "._twin_arith_rules", TWIN)
    module = importlib.util.module_from_spec(spec)
    saved = host._higher_substitute
    host._higher_substitute = _Collector()
    try:
        spec.loader.exec_module(module)
    finally:
        host._higher_substitute = saved
    return module


def add_case(size, rng):
    # one-index keys, half of the right keys also on the left
    left = {(i,): rng.random() for i in range(size)}
    right = {(i,): rng.random() for i in range(size // 2, size // 2 + size)}
    return left, right


def time_call(function, args):
    gc.disable()
    try:
        start = time.perf_counter()
        function(*args)
        return time.perf_counter() - start
    finally:
        gc.enable()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--add-size", type=int, default=100_000)
    parser.add_argument("--mul-size", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()

    compiled = importlib.import_module(PACKAGE + ".arith_rules")
    if not str(getattr(compiled, "__file__", "")).endswith((".so", ".pyd")):
        raise SystemExit("{} is not the compiled module: {}".format(compiled.__name__, compiled))
    twin = load_twin()
    impls = [("compiled", compiled), ("twin", twin)]

    rng = random.Random(options.seed)
    add_left, add_right = add_case(options.add_size, rng)
    mul_left, mul_right = add_case(options.mul_size, rng)

    # both give the same answers before anything is timed
    sums = [impl.add_coeff(dict(add_left), 1.0, add_right, 2.0) for _, impl in impls]
    products = [impl.mul_coeff(mul_left, 1.5, mul_right, 0.5) for _, impl in impls]
    for results in (sums, products):
        (map_a, constant_a), (map_b, constant_b) = results
        assert list(map_a.items()) == list(map_b.items()) and constant_a == constant_b

    times = {(case, name): [] for case in ("add_coeff", "mul_coeff") for name, _ in impls}
    for _ in range(options.repeats):
        for name, impl in impls:
            left = dict(add_left)
            times["add_coeff", name].append(time_call(impl.add_coeff, (left, 1.0, add_right, 2.0)))
            times["mul_coeff", name].append(time_call(impl.mul_coeff, (mul_left, 1.5, mul_right, 0.5)))

    print(
        "add_coeff: two maps of {:,} entries, {:,} keys shared; mul_coeff: two maps of {:,} entries "
        "({:,} product terms); {} repeats".format(
            options.add_size, options.add_size // 2, options.mul_size, options.mul_size**2, options.repeats
        )
    )
    print("{:<10} {:<9} {:>10} {:>11}".format("function", "impl", "best ms", "median ms"))
    for case in ("add_coeff", "mul_coeff"):
        for name, _ in impls:
            samples = times[case, name]
            print(
                "{:<10} {:<9} {:>10.3f} {:>11.3f}".format(
                    case, name, min(samples) * 1e3, statistics.median(samples) * 1e3
                )
            )
        ratio = statistics.median(times[case, "twin"]) / statistics.median(times[case, "compiled"])
        print("{:<10} twin/compiled (medians): {:.2f}x".format(case, ratio))


if __name__ == "__main__":
    main()

"""Substitute the bundled models on random instances and print what comes out.

    python -m calvora.demo                      every model, its default instance
    python -m calvora.demo --model tsp --size 12 --seed 3
    python -m calvora.demo --list
    python -m calvora.demo --size 4 --json results.json

For each model it prints the size and seed of the instance, the number of
variables and terms of the normalised polynomial, its constant, the time the
substitution took, and the first few terms. A run that goes on for more than
a couple of seconds reports its progress on stderr. ``--json FILE`` also
writes every model's full result to FILE: its size and seed, the variable
names, the constant and all terms (monomial indices and coefficient), with
floats written so that they read back bit for bit; times are left out, so two
runs of the same instances give the same file.
"""

import argparse
import json
import numbers
import sys
import threading
import time

from calvora import models

PROG = "python -m calvora.demo"


def _positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a whole number, got {!r}".format(text)) from None
    if value <= 0:
        raise argparse.ArgumentTypeError("must be a positive whole number, got {}".format(value))
    return value


def _count(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a whole number, got {!r}".format(text)) from None
    if value < 0:
        raise argparse.ArgumentTypeError("must not be negative, got {}".format(value))
    return value


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a number of seconds, got {!r}".format(text)) from None
    if not value >= 0:  # also refuses nan
        raise argparse.ArgumentTypeError("must be zero or more seconds, got {}".format(text))
    return value


def _model_name(text):
    if text not in models.NAMES:
        raise argparse.ArgumentTypeError("unknown model {!r}; valid names: {}".format(text, ", ".join(models.NAMES)))
    return text


def make_parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Substitute the bundled models on random instances and print figures.",
    )
    parser.add_argument(
        "--model",
        "-m",
        dest="models",
        metavar="NAME",
        action="append",
        type=_model_name,
        help="a model to run, repeatable (default: all of them: {})".format(", ".join(models.NAMES)),
    )
    parser.add_argument(
        "--size", "-n", type=_positive_int, help="instance size for every model run (default: each model's own)"
    )
    parser.add_argument("--seed", "-s", type=int, help="random seed of the instances (default: each model's own)")
    parser.add_argument("--terms", "-t", type=_count, default=5, help="how many terms to show per model (default: 5)")
    parser.add_argument(
        "--progress-after",
        type=_seconds,
        default=2.0,
        metavar="SECONDS",
        help="report progress on stderr once the run has taken this long (default: 2)",
    )
    parser.add_argument(
        "--json",
        metavar="FILE",
        help="also write every model's full result to FILE as JSON (no times: equal runs give equal files)",
    )
    parser.add_argument("--list", action="store_true", help="list the models and exit")
    return parser


class Progress:
    """Progress lines on a stream, once the run has lasted ``after`` seconds.

    ``begin``/``end`` bracket each step; while a step runs, a watcher thread
    says every ``interval`` seconds that it is still running.
    """

    def __init__(self, stream, after, interval=2.0, tick=0.2):
        self.stream = stream
        self.after = after
        self.interval = interval
        self.tick = tick
        self.start = time.perf_counter()
        self.current = None  # (label, start time)
        self.last_said = None
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.watcher = None

    def _due(self):
        return time.perf_counter() - self.start >= self.after

    def _say(self, text):
        self.last_said = time.perf_counter()
        print(text, file=self.stream, flush=True)

    def begin(self, label):
        with self.lock:
            self.current = (label, time.perf_counter())
            if self._due():
                self._say("{} ...".format(label))
        if self.watcher is None:
            self.watcher = threading.Thread(target=self._watch, name="demo-progress", daemon=True)
            self.watcher.start()

    def end(self, seconds):
        with self.lock:
            label, _ = self.current
            self.current = None
            if self._due():
                self._say("{} done in {:.2f} s".format(label, seconds))

    def _watch(self):
        while not self.stopping.wait(self.tick):
            with self.lock:
                if self.current is None or not self._due():
                    continue
                now = time.perf_counter()
                if self.last_said is None or now - self.last_said >= self.interval:
                    label, started = self.current
                    self._say("{} still running ({:.1f} s)".format(label, now - started))

    def close(self):
        self.stopping.set()
        if self.watcher is not None:
            self.watcher.join()


def _variable_name(var_map, index):
    label, subscripts = var_map[index]
    if not subscripts:
        return str(label)
    return "{}[{}]".format(label, ",".join(str(s) for s in subscripts))


def format_term(key, coefficient, var_map):
    """``coefficient`` times the monomial ``key`` (a sorted tuple of indices)."""
    factors = []
    for index in sorted(set(key)):
        power = key.count(index)
        name = _variable_name(var_map, index)
        factors.append(name if power == 1 else "{}^{}".format(name, power))
    return "{:+.10g} {}".format(coefficient, "*".join(factors))


def _ordered(terms):
    return sorted(terms.items(), key=lambda item: (len(item[0]), item[0]))


def _elapsed_text(seconds):
    if seconds < 1.0:
        return "{:.1f} ms".format(seconds * 1e3)
    return "{:.2f} s".format(seconds)


def _json_number(value):
    """A whole number (numpy's too) stays one; any other becomes the float it holds (repr round-trips)."""
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        return int(value)
    return float(value)


def result_record(name, size, seed, terms, constant, var_map):
    """One model's result as plain JSON data, terms in the order they are shown."""
    return {
        "model": name,
        "size": size,
        "seed": seed,
        "variables": [_variable_name(var_map, index) for index in range(len(var_map))],
        "constant": _json_number(constant),
        "terms": [[list(key), _json_number(coefficient)] for key, coefficient in _ordered(terms)],
    }


def run(names, size, seed, shown, out, progress, records=None):
    totals = [0, 0, 0.0]
    for number, name in enumerate(names, 1):
        model = models.build(name)
        model_size = model.default_size if size is None else size
        model_seed = model.default_seed if seed is None else seed
        instance = model.random_instance(model_size, model_seed)
        progress.begin("[{}/{}] {} (size {})".format(number, len(names), name, model_size))
        started = time.perf_counter()
        terms, constant, var_map = model.substitute(instance)
        seconds = time.perf_counter() - started
        progress.end(seconds)
        if records is not None:
            records.append(result_record(name, model_size, model_seed, terms, constant, var_map))
        print(
            "{} (size {}, seed {}): {} variables, {} terms, constant {:.10g}, {}".format(
                name, model_size, model_seed, len(var_map), len(terms), constant + 0.0, _elapsed_text(seconds)
            ),
            file=out,
        )
        ordered = _ordered(terms)
        for key, coefficient in ordered[:shown]:
            print("    " + format_term(key, coefficient, var_map), file=out)
        if len(ordered) > shown > 0:
            print("    ... {} more".format(len(ordered) - shown), file=out)
        totals[0] += len(var_map)
        totals[1] += len(terms)
        totals[2] += seconds
    if len(names) > 1:
        print(
            "{} models: {} variables, {} terms, {} in all".format(
                len(names), totals[0], totals[1], _elapsed_text(totals[2])
            ),
            file=out,
        )


def main(argv=None, out=None, err=None):
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    parser = make_parser()
    args = parser.parse_args(argv)
    if args.list:
        for model in models.build_all():
            print("{:<12} default size {:>3}  {}".format(model.name, model.default_size, model.summary), file=out)
        return 0
    names = list(dict.fromkeys(args.models or models.NAMES))
    if args.size is not None:
        for name in names:
            smallest = models.build(name).min_size
            if args.size < smallest:
                parser.error("argument --size: the {} model needs a size of at least {}".format(name, smallest))
    progress = Progress(err, args.progress_after)
    records = None if args.json is None else []
    try:
        run(names, args.size, args.seed, args.terms, out, progress, records)
    finally:
        progress.close()
    if records is not None:
        with open(args.json, "w", encoding="utf-8") as stream:
            json.dump(records, stream, indent=1)
            stream.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

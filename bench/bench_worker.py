"""One peer of the benchmark, in a process of its own.

    python bench_worker.py --peer ours|cython|python --thin PATH
                           [--cython-dir DIR] [--ours-dir DIR] [--host-dir DIR] [--quick]

Before ``import calvora`` it puts an import hook in front of ``sys.meta_path``
that maps the full names of the three rule modules to the peer's files: the
plain-Python twins (``--peer python``), the Cython-compiled twins
(``--peer cython``), or the installed compiled modules (``--peer ours``,
unless ``--ours-dir`` names a directory holding another build). With
``--host-dir`` the host package itself comes from that folder (the compiled
host), put in front of ``sys.path``. It
then answers the parent's requests, one JSON object per line on stdin, with
one JSON object per line on stdout.
"""

import argparse
import gc
import importlib.abc
import importlib.machinery
import importlib.util
import itertools
import json
import os
import resource
import sys
import sysconfig
import time
import traceback

from bench_cases import FULL_NAMES  # this folder is first on a script's path

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


class PeerFinder(importlib.abc.MetaPathFinder):
    """Finds the three rule modules in the files of one peer."""

    def __init__(self, files):
        self.files = files  # full name -> (path, "source" | "extension")

    def find_spec(self, fullname, path=None, target=None):
        entry = self.files.get(fullname)
        if entry is None:
            return None
        file, kind = entry
        if kind == "source":
            loader = importlib.machinery.SourceFileLoader(fullname, file)
        else:
            loader = importlib.machinery.ExtensionFileLoader(fullname, file)
        return importlib.util.spec_from_file_location(fullname, file, loader=loader)


def load_extension(name, path):
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules[name] = module
    return module


def _page_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


class Worker:
    def __init__(self, env, cases):
        self.env = env
        self.cases = cases
        self.fresh = {key: dict(case.__dict__) for key, case in cases.items()}

    def time_once(self, case, variant, n):
        """Seconds per operation of n operations (as many as the case makes)."""
        ops = case.ops_for(n)
        total = 0.0
        faults = 0
        clock = time.perf_counter
        gc.collect()
        for go in case.chunks(n, floor=variant if variant != "main" else False):
            case.enter()
            try:
                before = _page_faults()
                start = clock()
                kept = go()
                total += clock() - start
                faults += _page_faults() - before
            finally:
                case.leave()
            del kept, go  # freed after the clock stopped
        self.last_faults = faults / ops
        return total / ops

    def calibrate(self, case, variant, target):
        n = case.min_ops
        while True:
            per_op = self.time_once(case, variant, n)
            total = per_op * case.ops_for(n)
            if total >= target / 5 or n >= case.max_batch:
                break
            n = min(case.max_batch, n * 10 if total < target / 50 else int(n * target / total) + 1)
        return max(case.min_ops, min(case.max_batch, int(target / per_op) if per_op > 0 else case.max_batch))

    def count(self, case, variant, n):
        """Run n operations for an instruction count: each timed part of
        them is called through thin_host.measured, whose activations valgrind
        counts (and dumps, one file per call), after one untimed warm-up part,
        with the collector off.
        Returns the number of measured calls and of operations."""
        measured = self.env.thin.measured
        gc.collect()
        for go in itertools.islice(case.chunks(case.min_ops, floor=variant if variant != "main" else False), 1):
            case.enter()
            try:
                go()
            finally:
                case.leave()
        calls = 0
        # The collector is off while counting: when its runs fall depends on
        # everything the process allocated before, and one more or fewer of
        # them in a count moves it by more than a change worth seeing.
        gc.collect()
        gc.disable()
        try:
            for go in case.chunks(n, floor=variant if variant != "main" else False):
                case.enter()
                try:
                    calls += 1  # a dump is written even when the call fails
                    kept = measured(go)
                finally:
                    case.leave()
                del kept, go
        except Exception:
            # The parent still needs the count to keep the dumps in step.
            return {"calls": calls, "failed": traceback.format_exc()}
        finally:
            gc.enable()
        return {"calls": calls, "ops": case.ops_for(n)}

    def memory(self, case):
        import tracemalloc

        gc.collect()
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            tracemalloc.reset_peak()
            result = case.call_once()
            current, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        del result
        return {"peak": peak - before, "result": current - before}

    def handle(self, request):
        op = request["op"]
        if op == "hello":
            import calvora

            return {
                "python": sys.version.split()[0],
                "files": {short: getattr(sys.modules[full], "__file__", None) for short, full in FULL_NAMES.items()},
                "host": calvora.__file__,
            }
        case = self.cases[request["case"]]
        if op == "setup":
            case.setup(self.env)
            return {"ok": True}
        if op == "calibrate":
            return {"n": self.calibrate(case, request.get("variant", "main"), request["target"])}
        if op == "time":
            per_op = self.time_once(case, request.get("variant", "main"), request["n"])
            return {"per_op": per_op, "faults": self.last_faults}
        if op == "count":
            return self.count(case, request.get("variant", "main"), request["n"])
        if op == "check":
            return {"check": case.check()}
        if op == "memory":
            return self.memory(case)
        if op == "teardown":
            case.__dict__.clear()
            case.__dict__.update(self.fresh[request["case"]])
            gc.collect()
            return {"ok": True}
        raise ValueError("unknown request {!r}".format(op))


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer", choices=("ours", "cython", "python"), required=True)
    parser.add_argument("--cython-dir")
    parser.add_argument("--ours-dir", help="load ours from this directory instead of the installed package")
    parser.add_argument("--host-dir", help="import the host package from this folder (the compiled host)")
    parser.add_argument("--thin", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--cpu", type=int, help="run on this CPU only")
    args = parser.parse_args(argv)
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})

    # The protocol owns the real stdout; anything printed goes to stderr.
    channel = os.fdopen(os.dup(sys.stdout.fileno()), "w", buffering=1)
    sys.stdout = sys.stderr

    files = {}
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    installed = None
    if args.peer == "ours" and not args.ours_dir:
        # Where the installed package keeps the compiled rule modules, found
        # before a compiled host takes its place. They load through the hook
        # like every other peer's, so that all processes import alike (an
        # instruction count sees the difference).
        installed = importlib.util.find_spec("calvora").submodule_search_locations[0]
    for short, full in FULL_NAMES.items():
        if installed:
            parts = full.split(".")[1:-1] + [short + suffix]
            files[full] = (os.path.join(installed, *parts), "extension")
        elif args.peer == "python":
            files[full] = (os.path.join(ROOT, "twin", short + ".py"), "source")
        elif args.peer == "cython" or args.ours_dir:
            folder = args.cython_dir if args.peer == "cython" else args.ours_dir
            files[full] = (os.path.join(folder, short + suffix), "extension")
    if files:
        sys.meta_path.insert(0, PeerFinder(files))
    if args.host_dir:
        sys.path.insert(0, args.host_dir)

    import calvora  # loads the rule modules through the hook
    import calvora.transpiler  # noqa: F401

    for full in FULL_NAMES.values():
        importlib.import_module(full)
    thin = load_extension("thin_host", args.thin)

    import bench_cases

    env = bench_cases.Env(args.quick, thin)
    cases = {case.key: case for case in bench_cases.all_cases(args.quick)}
    worker = Worker(env, cases)
    for line in sys.stdin:
        if not line.strip():
            continue
        request = json.loads(line)
        try:
            reply = worker.handle(request)
        except Exception:
            reply = {"error": traceback.format_exc()}
        channel.write(json.dumps(reply) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

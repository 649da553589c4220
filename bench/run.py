"""Benchmark of the rule modules against what a host would use instead.

    ./dev bench [--quick] [--case SUBSTR] [--repeats N] [--peers LIST] [--target SECONDS]
                [--cpu N|none] [--ours-dir DIR] [--base-dir DIR] [--list] [--json FILE]
                [--callgrind]

Three peers run the same cases, each in a process of its own, against the same
host package:

- ours:   the C++ modules as installed in this environment (or, with
          --ours-dir, as built in a CMake build directory);
- Cython: the plain-Python twins in twin/ compiled with Cython 3 at -O2
          (built here, cached under build/bench/);
- Python: the twins as plain Python;
- base:   with --base-dir, the C++ modules as built in another CMake build
          directory (another revision, say), to measure a change side by side.

The peers' processes stay up for the whole run, all on one CPU, and take
turns: in each round of a case every peer times one run of it, the first
peer changing from round to round. A table gives, per case, the median time
per operation of every peer and how many times faster ours is (the median of
the per-round ratios).

The whole models also run on the compiled host: the host package compiled
with Cython (bench_build.build_compiled_host), each peer in a process of its
own beside those on the pure-Python host.

With --callgrind nothing is timed: every peer's process runs under
valgrind's callgrind tool, and each case runs a few times (after a warm-up)
with the instructions it executes counted; these repeat exactly from run to
run whatever the load of the machine. For the whole models the count is
split between the rules and the host (bench_callgrind.py).

The run exits with status 1, after the whole table, when the peers' results
differ in any case (the rows marked "results differ!") or a peer failed one
(marked "failed: ..."); a line names them.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench_build  # noqa: E402
import bench_callgrind  # noqa: E402
import bench_cases  # noqa: E402

PEERS = ("ours", "cython", "python")
PEER_TITLES = {"ours": "ours", "cython": "Cython", "python": "Python", "base": "base"}


def log(*args):
    print(*args, file=sys.stderr, flush=True)


class PeerProcess:
    def __init__(self, peer, thin, cython_dir, quick, ours_dir=None, cpu=None, base_dir=None, host_dir=None, prefix=()):
        # The base peer is ours, loaded from another build.
        cmd = list(prefix) + [
            sys.executable,
            os.path.join(HERE, "bench_worker.py"),
            "--peer",
            "ours" if peer == "base" else peer,
            "--thin",
            thin,
        ]
        if host_dir:
            cmd += ["--host-dir", host_dir]
        if cpu is not None:
            cmd += ["--cpu", str(cpu)]
        if cython_dir:
            cmd += ["--cython-dir", cython_dir]
        if ours_dir and peer == "ours":
            cmd += ["--ours-dir", ours_dir]
        if peer == "base":
            cmd += ["--ours-dir", base_dir]
        if quick:
            cmd.append("--quick")
        self.peer = peer
        env = dict(os.environ)
        # numpy's BLAS threads would spin beside the timed code.
        for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
            env.setdefault(name, "1")
        self.proc = subprocess.Popen(
            cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True, bufsize=1, env=env
        )

    def ask(self, **request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the {} peer's process ended (exit code {})".format(self.peer, self.proc.wait()))
        reply = json.loads(line)
        if "error" in reply:
            raise PeerError(self.peer, reply["error"])
        return reply

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class PeerError(Exception):
    def __init__(self, peer, text):
        super().__init__("{} peer: {}".format(peer, text.strip().splitlines()[-1] if text.strip() else "?"))
        self.peer = peer
        self.text = text


# ---------------------------------------------------------------------------
# Formatting.


def fmt_time(seconds):
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale or unit == "ns":
            value = seconds / scale
            return "{:.3g} {}".format(value, unit) if value < 1000 else "{:.0f} {}".format(value, unit)
    return str(seconds)


def fmt_speedup(ratio):
    """ratio: the other peer's time over ours."""
    if ratio is None or ratio <= 0:
        return "-"
    if ratio >= 1:
        return "{:.2f}x faster".format(ratio)
    return "{:.2f}x slower".format(1 / ratio)


def fmt_bytes(n):
    if n is None:
        return "-"
    for unit, scale in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if abs(n) >= scale:
            return "{:.2f} {}".format(n / scale, unit)
    return "{} B".format(n)


def table(headers, rows, aligns):
    widths = [max(len(str(h)), *(len(str(r[i])) for r in rows)) if rows else len(str(h)) for i, h in enumerate(headers)]
    out = []

    def line(cells):
        parts = []
        for cell, width, align in zip(cells, widths, aligns):
            cell = str(cell)
            parts.append(cell.ljust(width) if align == "<" else cell.rjust(width))
        return "| " + " | ".join(parts) + " |"

    out.append(line(headers))
    out.append(
        "|" + "|".join(("-" * (w + 1) + ":") if a == ">" else ("-" * (w + 2)) for w, a in zip(widths, aligns)) + "|"
    )
    for r in rows:
        out.append(line(r))
    return "\n".join(out)


# ---------------------------------------------------------------------------


def run_case(case, procs, peers, repeats, target, floor_proc=None):
    result = {"key": case.key, "section": case.section, "name": case.name, "entries": case.entries}
    alive = {}
    for peer in peers:
        try:
            procs[peer].ask(op="setup", case=case.key)
            alive[peer] = procs[peer]
        except PeerError as err:
            result.setdefault("errors", {})[peer] = err.text
    counts = {}
    for peer, proc in list(alive.items()):
        try:
            counts[peer] = proc.ask(op="calibrate", case=case.key, target=target)["n"]
        except PeerError as err:
            result.setdefault("errors", {})[peer] = err.text
            del alive[peer]
    # The floors are timed in a process of their own: their allocations
    # would otherwise change the heap of the peer they ran in.
    floor_n = {}
    if case.has_floor and "ours" in alive and floor_proc is not None:
        floor_proc.ask(op="setup", case=case.key)
        for variant in case.floors:
            floor_n[variant] = floor_proc.ask(op="calibrate", case=case.key, variant=variant, target=target)["n"]
    times = {peer: [] for peer in alive}
    faults = {peer: [] for peer in alive}
    floor_times = {variant: [] for variant in floor_n}
    floor_faults = {variant: [] for variant in floor_n}
    order = list(alive)
    for r in range(repeats):
        shift = r % len(order) if order else 0
        for peer in order[shift:] + order[:shift]:
            try:
                reply = alive[peer].ask(op="time", case=case.key, n=counts[peer])
                times[peer].append(reply["per_op"])
                faults[peer].append(reply["faults"])
            except PeerError as err:
                result.setdefault("errors", {})[peer] = err.text
                order.remove(peer)
                break
        for variant, n in floor_n.items():
            reply = floor_proc.ask(op="time", case=case.key, variant=variant, n=n)
            floor_times[variant].append(reply["per_op"])
            floor_faults[variant].append(reply["faults"])
    result["times"] = {peer: t for peer, t in times.items() if t}
    # Speed-ups as the median of the ratios within each round: a burst of
    # load on the machine slows the peers of one round alike.
    ours = times.get("ours") or []
    result["speedup"] = {}
    for peer, t in times.items():
        pairs = [b / a for a, b in zip(ours, t) if a > 0]
        if peer != "ours" and pairs:
            result["speedup"][peer] = statistics.median(pairs)
    for variant, ft in floor_times.items():
        if ft and ours:
            result["over_" + variant] = statistics.median(a / b for a, b in zip(ours, ft) if b > 0)
    result["faults"] = {peer: statistics.median(f) for peer, f in faults.items() if f}
    result["median"] = {peer: statistics.median(t) for peer, t in times.items() if t}
    result["batch"] = counts
    for variant, ft in floor_times.items():
        if ft:
            result[variant] = statistics.median(ft)
            result[variant + "_times"] = ft
            result[variant + "_faults"] = statistics.median(floor_faults[variant])
    checks = {}
    for peer in order:
        checks[peer] = alive[peer].ask(op="check", case=case.key)["check"]
    result["checks"] = checks
    if results_differ(checks):
        result["mismatch"] = True
    if case.has_memory:
        result["memory"] = {peer: alive[peer].ask(op="memory", case=case.key) for peer in order}
    for peer in alive:
        alive[peer].ask(op="teardown", case=case.key)
    if floor_n:
        floor_proc.ask(op="teardown", case=case.key)
    return result


def results_differ(checks):
    """Whether the peers' checks of one case ({peer: check}) are not all the same."""
    return len({json.dumps(v, sort_keys=True) for v in checks.values()}) > 1


def differing_cases(results):
    """The lines that name the cases whose peers computed different results
    and those where a peer failed, or None when every peer agreed."""
    lines = []
    differ = [r["key"] for r in results if r.get("mismatch")]
    if differ:
        lines.append("results differ between the peers in {} case(s): {}".format(len(differ), ", ".join(differ)))
    failed = [r["key"] for r in results if r.get("errors")]
    if failed:
        lines.append("a peer failed in {} case(s): {}".format(len(failed), ", ".join(failed)))
    return "\n".join(lines) or None


def report(results, peers, meta):
    out = []
    out.append(
        "Python {python}, Cython {cython}; {where}; {repeats} interleaved round(s) per case. Times: the median "
        "time per operation; speed-ups: the median over the rounds of the other peer's time over ours "
        "in the same round. Garbage collector on, a collection before each timed run; results kept "
        "alive until the clock stops (their freeing is counted for no peer).".format(
            where="every peer on CPU {}".format(meta["cpu"]) if meta.get("cpu") is not None else "peers on any CPU",
            **meta,
        )
    )
    titles = [PEER_TITLES[p] for p in peers]
    for section, heading in bench_cases.SECTIONS:
        rows_in = [r for r in results if r["section"] == section]
        if not rows_in:
            continue
        out.append("")
        out.append("### " + heading)
        out.append("")
        headers = ["case"] + titles
        aligns = ["<"] + [">"] * len(peers)
        others = [p for p in peers if p != "ours"]
        if "ours" in peers:
            headers += ["ours vs " + PEER_TITLES[p] for p in others]
            aligns += [">"] * len(others)
        if section == "coeff":
            headers += [
                "ours ns/entry",
                "floor ns/entry",
                "ours/floor",
                "objects floor ns/entry",
                "ours/objects floor",
                "page faults/op ours, floor, objects floor",
            ]
            aligns += [">"] * 6
        if section == "host":
            headers += ["host share (ours)"]
            aligns += [">"]
        if section == "cmodel":
            headers += ["ours: Python host / compiled host"]
            aligns += [">"]
        rows = []
        thin = {r["name"]: r for r in results if r["section"] == "thin"}
        pure = {r["name"]: r for r in results if r["section"] == "model"}
        for r in rows_in:
            med = r.get("median", {})
            name = r["name"] + (" (results differ!)" if r.get("mismatch") else "")
            if r.get("errors"):
                name += " (failed: {})".format(", ".join(sorted(r["errors"])))
            row = [name] + [fmt_time(med.get(p)) for p in peers]
            if "ours" in peers:
                row += [fmt_speedup(r.get("speedup", {}).get(p)) for p in others]
            if section == "coeff":
                if r.get("entries") and "ours" in med:
                    per_entry = med["ours"] / r["entries"] * 1e9
                    row.append("{:.1f}".format(per_entry))
                    for variant in ("floor", "objects"):
                        if variant in r:
                            floor = r[variant] / r["entries"] * 1e9
                            row += ["{:.1f}".format(floor), "{:.2f}".format(r["over_" + variant])]
                        else:
                            row += ["-", "-"]
                else:
                    row += ["-"] * 5
                f = r.get("faults", {}).get("ours")
                row.append(
                    "-"
                    if f is None
                    else ", ".join(
                        ["{:.0f}".format(f)]
                        + ["{:.0f}".format(r[v + "_faults"]) for v in ("floor", "objects") if v + "_faults" in r]
                    )
                )
            if section == "host":
                t = thin.get(r["name"], {}).get("median", {}).get("ours")
                h = med.get("ours")
                row.append("{:.0f}%".format(100 * (1 - t / h)) if t and h else "-")
            if section == "cmodel":
                p = pure.get(r["name"], {}).get("median", {}).get("ours")
                c = med.get("ours")
                row.append("{:.2f}".format(p / c) if p and c else "-")
            rows.append(row)
        out.append(table(headers, rows, aligns))
        if section == "coeff":
            out.append("")
            out.append(
                "An operation is one call. ns/entry: per entry stored (add_coeff: per right entry; "
                "mul_coeff and mul_expr: per stored term, a + a*b + b). Floor: the same stores of the "
                "same keys and values by the interpreter's own C code from prebuilt lists "
                "(add_coeff: dict.update(zip(keys, values)) into a copy of the left map; "
                "mul_coeff: dict(zip(keys, values))). Objects floor (mul_coeff): the same entries made anew "
                "and stored, in C (bench/thin_host.c store_fresh: a copy of each key tuple and a float of each "
                "value, into a dict sized as ours is): what making and storing the result costs, less "
                "computing it. Page faults: minor faults per operation while timed "
                "(memory the allocator had to get afresh from the system)."
            )
        if section == "host":
            out.append("")
            out.append(
                "host share (ours): the part of ours' time on the stand-in host that the thin host does not spend."
            )
        if section == "cmodel":
            out.append("")
            out.append(
                "The host package's own modules compiled with Cython, as the twins are; the rules' share of "
                "each host's whole-model time is in the instruction counts (--callgrind)."
            )
    mem = [r for r in results if r.get("memory")]
    if mem:
        out.append("")
        out.append("### Peak memory of mul_coeff (tracemalloc)")
        out.append("")
        headers = (
            ["case", "result"]
            + ["peak " + PEER_TITLES[p] for p in peers]
            + ["peak/result " + PEER_TITLES[p] for p in peers]
        )
        rows = []
        for r in mem:
            m = r["memory"]
            size = m.get("ours", next(iter(m.values())))["result"]
            row = [r["name"], fmt_bytes(size)]
            row += [fmt_bytes(m[p]["peak"]) if p in m else "-" for p in peers]
            row += ["{:.2f}".format(m[p]["peak"] / m[p]["result"]) if p in m and m[p]["result"] else "-" for p in peers]
            rows.append(row)
        out.append(table(headers, rows, ["<"] + [">"] * (len(headers) - 1)))
        out.append("")
        out.append(
            "result: what the returned (map, constant) pair still holds after the call (the dict, its "
            "new keys and its values), as ours makes it; peak: the most memory held during the call, "
            "both above what was held before it."
        )
    bad = [r for r in results if r.get("mismatch")]
    if bad:
        out.append("")
        out.append("Peers disagree on: " + "; ".join("{} {}".format(r["key"], r["checks"]) for r in bad))
    return "\n".join(out)


def start_peers(peers, hosts, thin, cython_dir, args, cpu, with_floor, prefix=None):
    """{(peer, host): PeerProcess} for every peer on every host asked for,
    and the floor's process (or None). prefix(label) gives the command that
    runs a process (valgrind's, for instruction counts)."""
    procs = {}
    floor_proc = None
    pre = prefix or (lambda label: ())
    try:
        if with_floor:
            floor_proc = PeerProcess("python", thin, None, args.quick, cpu=cpu, prefix=pre("floor-python"))
        for host, host_dir in hosts.items():
            for peer in peers:
                procs[peer, host] = PeerProcess(
                    peer,
                    thin,
                    cython_dir,
                    args.quick,
                    args.ours_dir and os.path.abspath(args.ours_dir),
                    cpu,
                    args.base_dir and os.path.abspath(args.base_dir),
                    host_dir,
                    prefix=pre("{}-{}".format(peer, host)),
                )
    except BaseException:
        close_all(procs, floor_proc)
        raise
    return procs, floor_proc


def close_all(procs, floor_proc):
    for proc in list(procs.values()) + ([floor_proc] if floor_proc else []):
        proc.close()


def greet(procs):
    """Log what every process loaded; returns the interpreter's version."""
    python_version = None
    for (peer, host), proc in procs.items():
        hello = proc.ask(op="hello")
        python_version = hello["python"]
        label = peer if host == "python" else "{}@{}".format(peer, host)
        for short, path in sorted(hello["files"].items()):
            log("{:>15}: {:<11} {}".format(label, short, path))
        if host != "python":
            log("{:>15}: {:<11} {}".format(label, "host", hello["host"]))
        if peer == "ours" and any(str(p).endswith(".py") for p in hello["files"].values()):
            log("warning: the installed rule modules are Python files, not the compiled ones")
        proc.files = hello["files"]
    return python_version


def main(argv=None):
    parser = argparse.ArgumentParser(prog="./dev bench", description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="smoke run: tiny sizes, one repeat")
    parser.add_argument(
        "--case",
        action="append",
        default=[],
        metavar="SUBSTR",
        help="run only cases whose name holds SUBSTR (repeatable)",
    )
    parser.add_argument("--repeats", type=int, metavar="N", help="interleaved rounds per case (default 9, quick: 1)")
    parser.add_argument("--peers", default=",".join(PEERS), help="comma-separated subset of ours,cython,python")
    parser.add_argument(
        "--target", type=float, metavar="SECONDS", help="length of one timed run (default 0.05, quick: 0.005)"
    )
    parser.add_argument(
        "--ours-dir",
        metavar="DIR",
        help="take ours from the modules built in DIR (a CMake build directory) instead of the installed ones",
    )
    parser.add_argument(
        "--base-dir",
        metavar="DIR",
        help="add the peer 'base': the modules built in DIR (a CMake build directory of another revision)",
    )
    parser.add_argument(
        "--cpu",
        default="auto",
        help="run every peer on this one CPU (default: the last CPU this process may use; 'none': let the system choose)",
    )
    parser.add_argument("--callgrind", action="store_true", help="count instructions under valgrind instead of timing")
    parser.add_argument(
        "--callgrind-out",
        metavar="DIR",
        help="with --callgrind: keep callgrind's files in DIR (one per measured call, for callgrind_annotate)",
    )
    parser.add_argument("--list", action="store_true", help="list the cases and stop")
    parser.add_argument("--json", metavar="FILE", help="also write the raw results here")
    args = parser.parse_args(argv)

    cases = [c for c in bench_cases.all_cases(args.quick) if not args.case or any(s in c.key for s in args.case)]
    if args.list:
        for c in cases:
            print(c.key)
        return 0
    if not cases:
        log("no case matches", args.case)
        return 2
    repeats = args.repeats or (1 if args.quick else 9)
    target = args.target or (0.005 if args.quick else 0.05)
    peers = [p.strip() for p in args.peers.split(",") if p.strip()]
    for p in peers:
        if p not in PEERS:
            parser.error("unknown peer {!r}".format(p))
    if args.base_dir:
        peers.append("base")

    cpu = None
    if not args.callgrind and args.cpu != "none" and hasattr(os, "sched_getaffinity"):
        cpu = max(os.sched_getaffinity(0)) if args.cpu == "auto" else int(args.cpu)

    started = time.perf_counter()
    thin = bench_build.build_thin_host(log)
    cython_dir = None
    cython_version = "-"
    if "cython" in peers:
        try:
            built = bench_build.build_cython(log)
        except RuntimeError as err:
            log(err)
            log("the twins did not compile: no Cython peer")
            peers.remove("cython")
            built = False
        if built is None:
            log("Cython is not installed (the 'bench' extra installs it): no Cython peer")
            peers.remove("cython")
        elif built:
            cython_dir = os.path.dirname(next(iter(built.values())))
            import Cython

            cython_version = Cython.__version__
    hosts = {"python": None}
    if any(c.host == "compiled" for c in cases):
        try:
            host_dir = bench_build.build_compiled_host(log)
        except RuntimeError as err:
            log(err)
            host_dir = None
        if host_dir:
            hosts["compiled"] = host_dir
        else:
            log("no compiled host (Cython missing or the host did not compile): its cases are left out")
        cases = [c for c in cases if c.host in hosts]
    if not any(c.host == "python" for c in cases):
        del hosts["python"]
    with_floor = "ours" in peers and any(c.has_floor and c.host == "python" for c in cases)

    if args.callgrind:
        return bench_callgrind.run(
            cases,
            peers,
            hosts,
            args,
            meta={"cython": cython_version},
            start=lambda prefix: start_peers(peers, hosts, thin, cython_dir, args, None, with_floor, prefix),
            tools=sys.modules[__name__],
            started=started,
        )

    procs, floor_proc = start_peers(peers, hosts, thin, cython_dir, args, cpu, with_floor)
    try:
        python_version = greet(procs)
        results = []
        for index, case in enumerate(cases, 1):
            t0 = time.perf_counter()
            case_procs = {peer: procs[peer, case.host] for peer in peers}
            result = run_case(case, case_procs, peers, repeats, target, floor_proc)
            results.append(result)
            med = result.get("median", {})
            log(
                "[{}/{}] {}: {} ({:.1f} s){}".format(
                    index,
                    len(cases),
                    case.key,
                    ", ".join("{} {}".format(p, fmt_time(med.get(p))) for p in peers),
                    time.perf_counter() - t0,
                    ""
                    if not result.get("errors")
                    else " errors: "
                    + "; ".join("{}: {}".format(p, e.strip().splitlines()[-1]) for p, e in result["errors"].items()),
                )
            )
    finally:
        close_all(procs, floor_proc)

    meta = {"python": python_version, "cython": cython_version, "repeats": repeats, "cpu": cpu}
    print(report(results, peers, meta))
    # The whole table first; then, if any peer computed something else, the
    # run fails (CI runs the benchmark for this too).
    differ = differing_cases(results)
    if differ:
        print("\n" + differ)
    log("total {:.1f} s".format(time.perf_counter() - started))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"meta": meta, "peers": peers, "results": results}, f, indent=1)
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())

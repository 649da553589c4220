"""Benchmark of the rule modules against what a host would use instead.

    ./dev bench [--quick] [--case SUBSTR] [--repeats N] [--peers LIST] [--target SECONDS]
                [--cpu N|none] [--ours-dir DIR] [--base-dir DIR] [--list] [--json FILE]
                [--callgrind] [--report DIR [--from FILE] [--counts-from FILE] [--threads-from FILE]]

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

With --report DIR the figures also become a Markdown page and SVG charts
(report.py), of this run or, with --from, of an earlier run's --json file.

The run exits with status 1, after the whole table, when the peers' results
differ in any case (the rows marked "results differ!") or a peer failed one
(marked "failed: ..."); a line names them.
"""

import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench_build  # noqa: E402
import bench_callgrind  # noqa: E402
import bench_cases  # noqa: E402
from peers import PEER_TITLES, PEERS, PeerError, close_all, fmt_time, greet, log, machine, start_peers, table  # noqa: E402

# ---------------------------------------------------------------------------
# Formatting.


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


# ---------------------------------------------------------------------------
# Running one case.


def _prepare(case, procs, peers, target, floor_proc, result):
    """Set the case up in every peer and calibrate its batch: the peers
    still alive, their batch sizes and the floors' ({variant: n})."""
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
    return alive, counts, floor_n


def _rounds(case, alive, counts, floor_n, floor_proc, repeats, result):
    """The interleaved rounds: ({peer: times}, {peer: faults}, the floors'
    times and faults, the peers left in order)."""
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
    return times, faults, floor_times, floor_faults, order


def _summarise(result, times, faults, floor_times, floor_faults, counts):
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


def run_case(case, procs, peers, repeats, target, floor_proc=None):
    result = {"key": case.key, "section": case.section, "name": case.name, "entries": case.entries}
    alive, counts, floor_n = _prepare(case, procs, peers, target, floor_proc, result)
    times, faults, floor_times, floor_faults, order = _rounds(case, alive, counts, floor_n, floor_proc, repeats, result)
    _summarise(result, times, faults, floor_times, floor_faults, counts)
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


# ---------------------------------------------------------------------------
# The report: a table per section, with the columns every section has, and
# each section's own columns and footnote.


def _coeff_cells(r, med, results_by):
    if r.get("entries") and "ours" in med:
        per_entry = med["ours"] / r["entries"] * 1e9
        row = ["{:.1f}".format(per_entry)]
        for variant in ("floor", "objects"):
            if variant in r:
                floor = r[variant] / r["entries"] * 1e9
                row += ["{:.1f}".format(floor), "{:.2f}".format(r["over_" + variant])]
            else:
                row += ["-", "-"]
    else:
        row = ["-"] * 5
    f = r.get("faults", {}).get("ours")
    row.append(
        "-"
        if f is None
        else ", ".join(
            ["{:.0f}".format(f)]
            + ["{:.0f}".format(r[v + "_faults"]) for v in ("floor", "objects") if v + "_faults" in r]
        )
    )
    return row


def _host_cells(r, med, results_by):
    t = results_by.get(("thin", r["name"]), {}).get("median", {}).get("ours")
    h = med.get("ours")
    return ["{:.0f}%".format(100 * (1 - t / h)) if t and h else "-"]


def _cmodel_cells(r, med, results_by):
    p = results_by.get(("model", r["name"]), {}).get("median", {}).get("ours")
    c = med.get("ours")
    return ["{:.2f}".format(p / c) if p and c else "-"]


class Section:
    """A section's own columns: their headers, the cells of one result's row
    (cells(result, its medians, {(section, name): result})) and a footnote."""

    def __init__(self, headers=(), cells=None, note=None):
        self.headers = list(headers)
        self.cells = cells or (lambda r, med, results_by: [])
        self.note = note


SECTION_SPECS = {
    "coeff": Section(
        [
            "ours ns/entry",
            "floor ns/entry",
            "ours/floor",
            "objects floor ns/entry",
            "ours/objects floor",
            "page faults/op ours, floor, objects floor",
        ],
        _coeff_cells,
        "An operation is one call. ns/entry: per entry stored (add_coeff: per right entry; "
        "mul_coeff and mul_expr: per stored term, a + a*b + b). Floor: the same stores of the "
        "same keys and values by the interpreter's own C code from prebuilt lists "
        "(add_coeff: dict.update(zip(keys, values)) into a copy of the left map; "
        "mul_coeff: dict(zip(keys, values))). Objects floor (mul_coeff): the same entries made anew "
        "and stored, in C (bench/thin_host.c store_fresh: a copy of each key tuple and a float of each "
        "value, into a dict sized as ours is): what making and storing the result costs, less "
        "computing it. Page faults: minor faults per operation while timed "
        "(memory the allocator had to get afresh from the system).",
    ),
    "host": Section(
        ["host share (ours)"],
        _host_cells,
        "host share (ours): the part of ours' time on the stand-in host that the thin host does not spend.",
    ),
    "cmodel": Section(
        ["ours: Python host / compiled host"],
        _cmodel_cells,
        "The host package's own modules compiled with Cython, as the twins are; the rules' share of "
        "each host's whole-model time is in the instruction counts (--callgrind).",
    ),
}
PLAIN = Section()


def _row_name(r):
    name = r["name"] + (" (results differ!)" if r.get("mismatch") else "")
    if r.get("errors"):
        name += " (failed: {})".format(", ".join(sorted(r["errors"])))
    return name


def _section_table(rows_in, peers, spec, results_by):
    """One section's table: the case, every peer's time, ours against each
    other peer, then the section's own columns."""
    others = [p for p in peers if p != "ours"]
    headers = ["case"] + [PEER_TITLES[p] for p in peers]
    if "ours" in peers:
        headers += ["ours vs " + PEER_TITLES[p] for p in others]
    headers += spec.headers
    rows = []
    for r in rows_in:
        med = r.get("median", {})
        row = [_row_name(r)] + [fmt_time(med.get(p)) for p in peers]
        if "ours" in peers:
            row += [fmt_speedup(r.get("speedup", {}).get(p)) for p in others]
        rows.append(row + spec.cells(r, med, results_by))
    return table(headers, rows, ["<"] + [">"] * (len(headers) - 1))


def _memory_section(mem, peers):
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
    return [
        "",
        "### Peak memory of mul_coeff (tracemalloc)",
        "",
        table(headers, rows, ["<"] + [">"] * (len(headers) - 1)),
        "",
        "result: what the returned (map, constant) pair still holds after the call (the dict, its "
        "new keys and its values), as ours makes it; peak: the most memory held during the call, "
        "both above what was held before it.",
    ]


def report(results, peers, meta):
    out = [
        "Python {python}, Cython {cython}; {where}; {repeats} interleaved round(s) per case. Times: the median "
        "time per operation; speed-ups: the median over the rounds of the other peer's time over ours "
        "in the same round. Garbage collector on, a collection before each timed run; results kept "
        "alive until the clock stops (their freeing is counted for no peer).".format(
            where="every peer on CPU {}".format(meta["cpu"]) if meta.get("cpu") is not None else "peers on any CPU",
            **meta,
        )
    ]
    results_by = {(r["section"], r["name"]): r for r in results}
    for section, heading in bench_cases.SECTIONS:
        rows_in = [r for r in results if r["section"] == section]
        if not rows_in:
            continue
        spec = SECTION_SPECS.get(section, PLAIN)
        out += ["", "### " + heading, "", _section_table(rows_in, peers, spec, results_by)]
        if spec.note:
            out += ["", spec.note]
    mem = [r for r in results if r.get("memory")]
    if mem:
        out += _memory_section(mem, peers)
    bad = [r for r in results if r.get("mismatch")]
    if bad:
        out.append("")
        out.append("Peers disagree on: " + "; ".join("{} {}".format(r["key"], r["checks"]) for r in bad))
    return "\n".join(out)


# ---------------------------------------------------------------------------
# The run: its arguments, what it builds, and the cases run.


def parse_args(argv):
    """The arguments, with the peers asked for as args.peers (a list)."""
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
    parser.add_argument(
        "--report",
        metavar="DIR",
        help="write the figures as a Markdown page and SVG charts into DIR (bench/report.py): "
        "those of --from FILE, without a run, or else of this run",
    )
    parser.add_argument("--from", dest="from_json", metavar="FILE", help="with --report: a timed run's --json output")
    parser.add_argument(
        "--counts-from", metavar="FILE", help="with --report: a --callgrind run's --json output (the rules' share)"
    )
    parser.add_argument("--threads-from", metavar="FILE", help="with --report: bench/threads.py's --out output")
    args = parser.parse_args(argv)
    if not args.report and (args.from_json or args.counts_from or args.threads_from):
        parser.error("--from, --counts-from and --threads-from go with --report")
    if args.report and args.callgrind:
        parser.error("--report is made from a timed run (--counts-from takes a --callgrind run's --json output)")
    peers = [p.strip() for p in args.peers.split(",") if p.strip()]
    for p in peers:
        if p not in PEERS:
            parser.error("unknown peer {!r}".format(p))
    if args.base_dir:
        peers.append("base")
    args.peers = peers
    return args


def build_cython_peer(peers):
    """The Cython-compiled twins' directory and Cython's version ("-" and
    None when there is no Cython peer, which then leaves peers)."""
    if "cython" not in peers:
        return None, "-"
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
        import Cython

        return os.path.dirname(next(iter(built.values()))), Cython.__version__
    return None, "-"


def build_hosts(cases):
    """{host: its directory (None: the stand-in host as installed)} for the
    hosts the cases run on, and the cases left (those of a host that did
    not build are left out)."""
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
    return hosts, cases


def _case_line(index, cases, case, result, peers, seconds, elapsed):
    med = result.get("median", {})
    errors = result.get("errors")
    return "[{}/{}] {}: {} ({:.1f} s; {:.0f} s elapsed){}".format(
        index,
        len(cases),
        case.key,
        ", ".join("{} {}".format(p, fmt_time(med.get(p))) for p in peers),
        seconds,
        elapsed,
        ""
        if not errors
        else " errors: " + "; ".join("{}: {}".format(p, e.strip().splitlines()[-1]) for p, e in errors.items()),
    )


def timed_run(cases, peers, procs, floor_proc, repeats, target, started):
    """Every case in turn, in the processes started, a line on stderr after
    each (its position, its time and the run's since started): the
    interpreter's version and the results."""
    try:
        python_version = greet(procs)
        results = []
        for index, case in enumerate(cases, 1):
            t0 = time.perf_counter()
            case_procs = {peer: procs[peer, case.host] for peer in peers}
            result = run_case(case, case_procs, peers, repeats, target, floor_proc)
            results.append(result)
            now = time.perf_counter()
            log(_case_line(index, cases, case, result, peers, now - t0, now - started))
    finally:
        close_all(procs, floor_proc)
    return python_version, results


def write_report(args, data):
    """The page and charts of --report, from data (a timed run's results,
    as --json writes them) and the files --counts-from and --threads-from
    name."""
    import report

    counts = report.load(args.counts_from) if args.counts_from else None
    threads = report.load(args.threads_from) if args.threads_from else None
    for path in report.write(args.report, data, counts, threads):
        log("wrote", path)


def main(argv=None):
    args = parse_args(argv)
    if args.report and args.from_json:
        with open(args.from_json) as f:
            write_report(args, json.load(f))
        return 0
    peers = args.peers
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
    cpu = None
    if not args.callgrind and args.cpu != "none" and hasattr(os, "sched_getaffinity"):
        cpu = max(os.sched_getaffinity(0)) if args.cpu == "auto" else int(args.cpu)

    started = time.perf_counter()
    thin = bench_build.build_thin_host(log)
    cython_dir, cython_version = build_cython_peer(peers)
    hosts, cases = build_hosts(cases)
    with_floor = "ours" in peers and any(c.has_floor and c.host == "python" for c in cases)

    def start(cpu, prefix=None):
        return start_peers(peers, hosts, thin, cython_dir, args, cpu, with_floor, prefix)

    if args.callgrind:
        return bench_callgrind.run(
            cases,
            peers,
            hosts,
            args,
            meta=dict(machine(), cython=cython_version),
            start=lambda prefix: start(None, prefix),
            started=started,
        )

    python_version, results = timed_run(cases, peers, *start(cpu), repeats, target, started)
    meta = {"python": python_version, "cython": cython_version, "repeats": repeats, "cpu": cpu}
    meta.update(machine(), quick=args.quick)
    print(report(results, peers, meta))
    # The whole table first; then, if any peer computed something else, the
    # run fails (CI runs the benchmark for this too).
    differ = differing_cases(results)
    if differ:
        print("\n" + differ)
    log("total {:.1f} s".format(time.perf_counter() - started))
    data = {"meta": meta, "peers": peers, "results": results}
    if args.json:
        with open(args.json, "w") as f:
            json.dump(data, f, indent=1)
    if args.report:
        write_report(args, data)
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())

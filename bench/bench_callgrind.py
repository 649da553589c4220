"""Instruction counts of the benchmark's cases, under valgrind's callgrind tool.

Each peer's process runs under callgrind with collection off, except inside
``thin_host.measured``, and a dump of the counts after every call of it. A
case is set up, run once untimed, and then run ``count_ops`` operations, each
timed part of them through ``measured``; its instructions per operation are
the sum of its dumps over the operations. The counts include the call of the
part and, per operation, what the timing loop costs (the "timing loop alone"
row). Unlike times they repeat exactly from run to run, whatever else the
machine is doing, so they show a change of a few percent. The collector is
off while a case is counted: when it runs depends on the process's whole
history, and its cost is in the timed runs.

The rules' share of a whole model: every instruction is the rules' or the
host's, by the function that runs it. Functions of the rule modules' own
objects (ours, or the Cython-compiled twins) are the rules'; the
interpreter's frame evaluation (which runs all Python code: the host's, the
harness's, and the plain-Python twin's, so that peer has no share) and the
functions of the compiled host's objects are the host's; anything else (the
interpreter's C routines, the C library, numpy) belongs to the nearest caller
that is one of those, found in the chain of callers that callgrind keeps for
every function (--separate-callers). A chain too short to reach one counts as
unknown, shown when it matters.
"""

import collections
import concurrent.futures
import glob
import os
import re
import shutil
import tempfile
import time

import bench_cases
from peers import PEER_TITLES, PeerError, close_all, greet, log, table

CALLERS = 14  # depth of the caller chains callgrind keeps
# Callgrind counting nothing until a toggle says where. A fixed hash seed:
# with a random one every process probes its dicts of strings differently,
# and counts move by a percent from run to run.
CALLGRIND = ["env", "PYTHONHASHSEED=0", "valgrind", "--tool=callgrind", "-q", "--collect-atstart=no", "--dump-instr=no"]
VALGRIND = CALLGRIND + [
    "--toggle-collect=thin_host_measured",
    "--dump-after=thin_host_measured",
    "--separate-recs=1",
]
# Only the peers whose rules are compiled get a split of the whole models,
# and only they pay for callgrind keeping the chains of callers.
SPLIT_PEERS = ("ours", "base", "cython")
EVAL_LOOP = re.compile(r"^_PyEval_EvalFrame")
COMPRESSED = re.compile(r"^\((\d+)\)(?: (.*))?$")


# ---------------------------------------------------------------------------
# Reading callgrind's files.


class Dump:
    """One dump: its total and the self cost per (object, function context)."""

    def __init__(self, path):
        self.total = 0
        self.cost = collections.Counter()  # (object, context) -> instructions
        names = {"ob": {}, "fn": {}}
        ob = fn = None
        after_call = False
        with open(path, errors="replace") as f:
            for line in f:
                if not line or line == "\n":
                    continue
                head = line[0]
                if head.isdigit() or head in "+-*":
                    if after_call:
                        after_call = False
                        continue
                    parts = line.split()
                    if len(parts) > 1:
                        self.cost[ob, fn] += int(parts[-1])
                    continue
                key, _, value = line.rstrip("\n").partition("=")
                if key in ("ob", "fn", "cob", "cfn"):
                    kind = key[-2:]
                    m = COMPRESSED.match(value)
                    if m:
                        if m.group(2) is not None:
                            names[kind][m.group(1)] = m.group(2)
                        value = names[kind].get(m.group(1), value)
                    if key == "ob":
                        ob = value
                    elif key == "fn":
                        fn = value
                elif key == "calls":
                    after_call = True
                elif line.startswith("summary:") or line.startswith("totals:"):
                    self.total = max(self.total, int(line.split(":", 1)[1].split()[0] or 0))


def read_dumps(base):
    """The dumps written under the file name base (base.<pid>.<n>), in order."""
    found = []
    for path in glob.glob(base + ".*"):
        tail = path.rsplit(".", 1)[-1]
        if tail.isdigit() and path[len(base) + 1 :].count(".") == 1:
            found.append((int(tail), path))
    return [Dump(path) for _, path in sorted(found)]


# ---------------------------------------------------------------------------
# Rules and host.


class Owners:
    """Tells the rules' instructions from the host's, for one process."""

    def __init__(self, dumps, rule_objects, host_objects):
        self.rules = {os.path.realpath(p) for p in rule_objects}
        self.host = {os.path.realpath(p) for p in host_objects}
        # A function's object, from the contexts where it runs itself; a
        # name found in several objects (Cython's helpers) decides nothing.
        where = collections.defaultdict(set)
        for dump in dumps:
            for ob, fn in dump.cost:
                if ob and fn:
                    where[self._name(fn.split("'", 1)[0])].add(os.path.realpath(ob))
        self.where = where
        self.cache = {}

    @staticmethod
    def _name(text):
        return text.strip()

    def _of_object(self, obj):
        if obj in self.rules:
            return "rules"
        if obj in self.host:
            return "host"
        return None

    def _of_function(self, name):
        if EVAL_LOOP.match(name):
            return "host"
        objects = self.where.get(name)
        if not objects or len(objects) != 1:
            return None
        return self._of_object(next(iter(objects)))

    def owner(self, ob, fn):
        key = (ob, fn)
        found = self.cache.get(key)
        if found:
            return found
        chain = [self._name(n) for n in (fn or "").split("'") if n and not n.isdigit()]
        found = None
        if chain:
            found = "host" if EVAL_LOOP.match(chain[0]) else self._of_object(os.path.realpath(ob or ""))
        for name in chain[1:]:
            if found:
                break
            found = self._of_function(name)
        found = found or "unknown"
        self.cache[key] = found
        return found

    def split(self, dumps):
        out = collections.Counter()
        for dump in dumps:
            for (ob, fn), cost in dump.cost.items():
                out[self.owner(ob, fn)] += cost
        return out


# ---------------------------------------------------------------------------
# Running.


def _jobs(cases, peer, host, floor):
    if floor:
        return [(c, v) for c in cases if c.has_floor and c.host == host for v in c.floors]
    return [(c, "main") for c in cases if c.host == host]


def _drive(proc, jobs):
    """Count every job in one process; {case key: reply}."""
    out = {}
    for case, variant in jobs:
        key = case.key if variant == "main" else (case.key, variant)
        try:
            proc.ask(op="setup", case=case.key)
            out[key] = proc.ask(op="count", case=case.key, variant=variant, n=case.count_ops)
            proc.ask(op="teardown", case=case.key)
        except PeerError as err:
            out[key] = {"error": err.text, "calls": 0}
    return out


def _collect(replies, dumps, owners, split):
    """{case key: {"per_op", "shares"}} from the replies and the dumps in order."""
    results = {}
    at = 0
    for key, reply in replies.items():
        calls = reply.get("calls", 0)
        mine = dumps[at : at + calls]
        at += calls
        if reply.get("error") or reply.get("failed"):
            results[key] = {"error": reply.get("error") or reply["failed"]}
            continue
        if len(mine) != calls:
            results[key] = {"error": "{} dumps missing".format(calls - len(mine))}
            continue
        total = sum(d.total for d in mine)
        entry = {"per_op": total / reply["ops"], "total": total}
        if split and owners is not None and total:
            parts = owners.split(mine)
            entry["shares"] = {k: v / total for k, v in parts.items()}
        results[key] = entry
    return results


def run(cases, peers, hosts, args, meta, start, started):
    """The counting run. start(prefix) starts the processes, as
    peers.start_peers does."""
    if shutil.which("valgrind") is None:
        log("valgrind is not installed: no instruction counts")
        return 1
    keep = getattr(args, "callgrind_out", None)
    if keep:
        os.makedirs(keep, exist_ok=True)
    out_dir = os.path.abspath(keep) if keep else tempfile.mkdtemp(prefix="bench-callgrind-")
    bases = {}

    def prefix(label):
        bases[label] = os.path.join(out_dir, label)
        extra = ["--separate-callers={}".format(CALLERS)] if label.split("-")[0] in SPLIT_PEERS else []
        return VALGRIND + extra + ["--callgrind-out-file={}.%p".format(bases[label])]

    procs, floor_proc = start(prefix)
    try:
        python_version = greet(procs)
        tasks = {}
        for (peer, host), proc in procs.items():
            tasks[peer, host] = (proc, _jobs(cases, peer, host, False))
        if floor_proc is not None:
            tasks["floor", "python"] = (floor_proc, _jobs(cases, "python", "python", True))
        workers = max(1, len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1)
        replies = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            futures = {pool.submit(_drive, proc, jobs): label for label, (proc, jobs) in tasks.items()}
            for future in concurrent.futures.as_completed(futures):
                replies[futures[future]] = future.result()
                log("counted {}@{} ({:.0f} s)".format(*futures[future], time.perf_counter() - started))
    finally:
        close_all(procs, floor_proc)

    results = {}
    for (peer, host), reply in replies.items():
        label = "{}-{}".format(peer, host)
        dumps = read_dumps(bases[label])
        owners = None
        if peer in SPLIT_PEERS:
            files = procs[peer, host].files.values()
            host_objects = glob.glob(os.path.join(hosts[host], "**", "*.so"), recursive=True) if hosts.get(host) else []
            owners = Owners(dumps, [f for f in files if f and not f.endswith(".py")], host_objects)
        split = {c.key for c in cases if c.section in ("model", "cmodel")}
        for key, entry in _collect(reply, dumps, owners, True).items():
            if key not in split:
                entry.pop("shares", None)
            if isinstance(key, tuple):  # a floor's count: (case key, variant)
                key, label = key
            else:
                label = peer
            results.setdefault(key, {})[label] = entry
    if not keep:
        shutil.rmtree(out_dir, ignore_errors=True)
    meta = dict(meta, python=python_version)
    print(report(cases, peers, results, meta))
    log("total {:.1f} s".format(time.perf_counter() - started))
    if args.json:
        import json

        with open(args.json, "w") as f:
            json.dump({"meta": meta, "peers": peers, "counts": results}, f, indent=1)
    return 0


# ---------------------------------------------------------------------------
# The tables.


def fmt_count(n):
    if n is None:
        return "-"
    if n >= 1e6:
        return "{:.3g} M".format(n / 1e6)
    if n >= 1e4:
        return "{:.3g} k".format(n / 1e3)
    return "{:.0f}".format(n)


def fmt_ratio(other, ours):
    """How many times fewer instructions ours executes than the other peer."""
    if not other or not ours:
        return "-"
    r = other / ours
    return "{:.2f}x fewer".format(r) if r >= 1 else "{:.2f}x more".format(1 / r)


def report(cases, peers, results, meta):
    out = [
        "Python {python}, Cython {cython}; instructions per operation under valgrind's callgrind "
        "(they repeat exactly from run to run): each case once untimed, then counted.".format(**meta)
    ]
    titles = [PEER_TITLES[p] for p in peers]
    others = [p for p in peers if p != "ours"]
    rule_peers = [p for p in peers if p in ("ours", "base", "cython")]
    for section, heading in bench_cases.SECTIONS:
        rows_in = [c for c in cases if c.section == section]
        if not rows_in:
            continue
        headers = ["case"] + titles
        if "ours" in peers:
            headers += ["ours vs " + PEER_TITLES[p] for p in others]
        coeff = section == "coeff"
        model = section in ("model", "cmodel")
        if coeff:
            headers += ["floor", "ours/floor", "objects floor", "ours/objects floor"]
        if model:
            headers += ["rules' share " + PEER_TITLES[p] for p in rule_peers]
        rows = []
        unknown = 0.0
        for case in rows_in:
            got = results.get(case.key, {})
            per = {p: got.get(p, {}).get("per_op") for p in peers}
            name = case.name
            failed = sorted(p for p in peers if got.get(p, {}).get("error"))
            if failed:
                name += " (failed: {})".format(", ".join(failed))
            row = [name] + [fmt_count(per[p]) for p in peers]
            if "ours" in peers:
                row += [fmt_ratio(per[p], per["ours"]) for p in others]
            if coeff:
                for variant in ("floor", "objects"):
                    floor = got.get(variant, {}).get("per_op")
                    row += [
                        fmt_count(floor),
                        "{:.2f}".format(per["ours"] / floor) if floor and per.get("ours") else "-",
                    ]
            if model:
                for p in rule_peers:
                    shares = got.get(p, {}).get("shares")
                    row.append("{:.0f}%".format(100 * shares.get("rules", 0.0)) if shares else "-")
                    if shares:
                        unknown = max(unknown, shares.get("unknown", 0.0))
            rows.append(row)
        out += ["", "### " + heading, "", table(headers, rows, ["<"] + [">"] * (len(headers) - 1))]
        if coeff:
            out += [
                "",
                "floor, objects floor: as in the timed run (the stores from prebuilt lists; the same entries made anew and stored, in C).",
            ]
        if model:
            out += [
                "",
                "rules' share: the part of the instructions that the rule modules' own functions run, with the "
                "interpreter's routines they call themselves; the rest is the host's (and the harness's). "
                "None for the plain-Python twin, whose code runs in the interpreter's loop like the host's.",
            ]
            if unknown > 0.005:
                out.append(
                    "Up to {:.1%} of a model's instructions had no owner within {} callers.".format(unknown, CALLERS)
                )
    return "\n".join(out)

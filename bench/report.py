"""The benchmark's figures as a Markdown page and charts, from its JSON output.

    ./dev bench --report DIR --from RESULTS.json [--counts-from COUNTS.json]
                [--threads-from THREADS.json]

RESULTS.json is what ``./dev bench --json FILE`` writes (the timed run),
COUNTS.json what ``./dev bench --callgrind --json FILE`` writes (the rules'
share of the whole models' instructions) and THREADS.json what
``bench/threads.py --out FILE`` writes. DIR gets:

- ``bench.md``: where and when the run took place, a table of the key ratios
  (per section the median over its cases of how many times faster ours is
  than each other peer, and the range over the cases), the rules' share of
  the whole models where COUNTS.json is given, then every case: ours' time
  and each ratio with its range over the rounds;
- ``bench.svg``: every case's ratios, a dot at the median round and a line
  from the lowest to the highest;
- with THREADS.json, ``threads.svg`` and a section of ``bench.md``:
  substitutions per second against the number of threads.

A ratio is the other peer's time over ours in the same round: above 1, ours
is faster. The SVG files repeat byte for byte from the same JSON (no date or
random ids in them), so a new chart shows in a diff as the figures that
changed.
"""

import json
import os
import statistics

import bench_cases
from peers import PEER_TITLES, fmt_time, table

CHART = "bench.svg"
THREADS_CHART = "threads.svg"
PAGE = "bench.md"
MODEL_SECTIONS = {"model": "stand-in host", "cmodel": "compiled host"}
COLOURS = {"cython": "#4c72b0", "python": "#dd8452", "base": "#55a868"}


# ---------------------------------------------------------------------------
# The figures.


def round_ratios(result, peer):
    """The per-round ratios of a case: the other peer's time over ours in
    the same round."""
    times = result.get("times", {})
    return [b / a for a, b in zip(times.get("ours", []), times.get(peer, [])) if a > 0]


def ratio_spread(result, peer):
    """(median, lowest, highest) of a case's per-round ratios, or None."""
    ratios = round_ratios(result, peer)
    if not ratios:
        return None
    return statistics.median(ratios), min(ratios), max(ratios)


def other_peers(data):
    return [p for p in data["peers"] if p != "ours"]


def rule_cases(data, section):
    """The results of a section's cases that run rules (the timing loop
    alone, part of every handler row, is none)."""
    return [r for r in data["results"] if r["section"] == section and r["name"] != bench_cases.LOOP_ALONE]


def section_summary(data):
    """[(section heading, {peer: (median, lowest, highest) over the cases'
    median ratios}, number of cases)] for the sections that ran."""
    out = []
    for section, heading in bench_cases.SECTIONS:
        rows = rule_cases(data, section)
        if not rows:
            continue
        per_peer = {}
        for peer in other_peers(data):
            medians = [s[0] for s in (ratio_spread(r, peer) for r in rows) if s]
            if medians:
                per_peer[peer] = (statistics.median(medians), min(medians), max(medians))
        out.append((heading, per_peer, len(rows)))
    return out


def rules_shares(counts, data):
    """The rules' share of the whole models' instructions: [(model, {(host
    section, peer): share})], the models in the timed run's order, and the
    (section, peer) columns that have a share."""
    shares = {}
    for key, by_peer in counts.get("counts", {}).items():
        section, _, name = key.partition(": ")
        for peer, entry in by_peer.items():
            if isinstance(entry, dict) and entry.get("shares"):
                shares.setdefault(name, {})[section, peer] = entry["shares"]["rules"]
    order = [r["name"] for r in data["results"] if r["name"] in shares]
    names = list(dict.fromkeys(order + sorted(shares)))
    columns = [
        (section, peer)
        for section in MODEL_SECTIONS
        for peer in ("ours", "base", "cython")
        if any((section, peer) in shares[n] for n in names)
    ]
    return [(n, shares[n]) for n in names], columns


# ---------------------------------------------------------------------------
# The page.


def fmt_ratio(ratio):
    return "-" if ratio is None else "{:.2f}x".format(ratio)


def fmt_spread(spread):
    if spread is None:
        return "-"
    mid, low, high = spread
    if low == high:
        return fmt_ratio(mid)
    return "{} ({:.2f}-{:.2f})".format(fmt_ratio(mid), low, high)


def where(meta):
    """The machine of a run: its CPU, its cores, the CPUs the run had and
    the load average when the figures were taken (each where recorded: the
    JSON of an older run has none of them)."""
    if "cores" not in meta:
        return "machine not recorded"
    cpus = meta.get("allowed_cpus")
    pinned = ", the run on CPUs {}".format(",".join(map(str, cpus))) if cpus and len(cpus) < meta["cores"] else ""
    load = meta.get("load_average")
    return "{}, {} cores{}{}".format(
        meta.get("cpu_model", "?"), meta["cores"], pinned, "" if load is None else " (load average {:g})".format(load)
    )


def describe(meta):
    """The line that says where, when and how the figures were made."""
    return "Python {}, Cython {}; {}; {}; {}; {} interleaved round(s) per case{}.".format(
        meta.get("python", "?"),
        meta.get("cython", "?"),
        where(meta),
        meta.get("system", "?"),
        meta.get("date", "?"),
        meta.get("repeats", "?"),
        " (quick sizes)" if meta.get("quick") else "",
    )


def key_table(data, counts=None):
    """The key ratios: one row per section, and the rules' share of the
    whole models' instructions when the counts are given."""
    others = other_peers(data)
    headers = ["", "cases"] + ["ours vs " + PEER_TITLES[p] for p in others]
    rows = [[heading, str(n)] + [fmt_spread(per.get(p)) for p in others] for heading, per, n in section_summary(data)]
    out = [table(headers, rows, ["<"] + [">"] * (len(headers) - 1))]
    out += [
        "",
        "Per section: the median over its cases of how many times faster ours is (the other peer's time "
        "over ours, each case's median over its rounds), and in brackets the lowest and highest case "
        "(the timing loop alone, which runs no rule, left out).",
    ]
    shares, columns = rules_shares(counts, data) if counts else ([], [])
    if shares:
        meta = counts.get("meta", {})
        made = ["callgrind"]
        if "python" in meta:
            made.append("Python " + meta["python"])
        if "date" in meta:
            made.append(meta["date"])
        rows = [[name] + ["{:.0f}%".format(100 * s[c]) if c in s else "-" for c in columns] for name, s in shares]
        medians = [statistics.median(s[c] for _, s in shares if c in s) for c in columns]
        rows.append(["median"] + ["{:.0f}%".format(100 * m) for m in medians])
        out += [
            "",
            "Where the time of a whole model goes: the rule modules' share of its instructions "
            "({}), the rest being the host's:".format("; ".join(made)),
            "",
            table(
                ["model"] + ["{} ({})".format(PEER_TITLES[p], MODEL_SECTIONS[sec]) for sec, p in columns],
                rows,
                ["<"] + [">"] * len(columns),
            ),
        ]
    return "\n".join(out)


def case_tables(data):
    others = other_peers(data)
    headers = ["case", "ours"] + ["ours vs " + PEER_TITLES[p] for p in others]
    out = []
    for section, heading in bench_cases.SECTIONS:
        rows = [r for r in data["results"] if r["section"] == section]
        if not rows:
            continue
        body = []
        for r in rows:
            ours = r.get("median", {}).get("ours")
            body.append([r["name"], fmt_time(ours)] + [fmt_spread(ratio_spread(r, p)) for p in others])
        out += ["", "### " + heading, "", table(headers, body, ["<"] + [">"] * (len(headers) - 1))]
    out += [
        "",
        "ours: its median time per operation; ratios: the median over the rounds of the other peer's time "
        "over ours in the same round, in brackets the lowest and highest round.",
    ]
    return "\n".join(out)


def substitution_rows(threads):
    """The rows of whole substitutions (a run also times direct calls, in
    rows named by their function; a file from before them has only these)."""
    return [row for row in threads["rows"] if row.get("what", "substitutions") == "substitutions"]


def threads_table(threads):
    counts = threads["threads"]
    headers = ["peer", "build"] + ["T={}".format(t) for t in counts] + ["x T={}".format(t) for t in counts[1:]]
    rows = []
    for row in substitution_rows(threads):
        figures = row["figures"]
        rows.append(
            [row["peer"], row["build"]]
            + ["{:.1f}".format(f) for f in figures]
            + ["{:.2f}x".format(f / figures[0]) for f in figures[1:]]
        )
    return table(headers, rows, ["<", "<"] + [">"] * (len(headers) - 2))


def page(data, counts=None, threads=None):
    out = [
        "# Benchmark figures",
        "",
        describe(data["meta"]),
        "",
        "![ours against the other peers, per case]({})".format(CHART),
        "",
        "## Key ratios",
        "",
        key_table(data, counts),
        "",
        "## Every case",
        case_tables(data),
    ]
    if threads:
        m = threads["meta"]
        out += [
            "",
            "## Threads",
            "",
            "Substitutions per second in T threads at once (bench/threads.py: models {models}, size {size}, "
            "{rounds} rounds per thread, best of {repeats}); x: against one thread. {machine}; "
            "{date}.".format(machine=where(m), **m),
            "",
            "![substitutions per second against threads]({})".format(THREADS_CHART),
            "",
            threads_table(threads),
        ]
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------
# The charts.


def _pyplot():
    try:
        import matplotlib
    except ImportError:
        raise SystemExit(
            "bench/report.py: matplotlib is not installed (the dependency group 'bench' installs it)"
        ) from None
    matplotlib.use("svg")
    import matplotlib.pyplot as plt

    # No random ids, text kept as text: the same figures give the same file.
    plt.rcParams.update({"svg.hashsalt": "bench", "svg.fonttype": "none", "font.size": 9})
    return plt


def _save(fig, path):
    fig.savefig(path, format="svg", metadata={"Date": None}, bbox_inches="tight")


def case_chart(data, path):
    plt = _pyplot()
    others = other_peers(data)
    sections = [(h, rule_cases(data, s)) for s, h in bench_cases.SECTIONS]
    sections = [(h, rows) for h, rows in sections if rows]
    heights = [len(rows) + 1 for _, rows in sections]
    fig, axes = plt.subplots(
        len(sections),
        1,
        sharex=True,
        figsize=(9, 1.0 + 0.2 * sum(heights)),
        gridspec_kw={"height_ratios": heights},
        squeeze=False,
        layout="constrained",
    )
    step = 0.6 / max(1, len(others))
    ratios = []
    for ax, (heading, rows) in zip(axes[:, 0], sections):
        for j, peer in enumerate(others):
            ys, mids, lows, highs = [], [], [], []
            for i, r in enumerate(rows):
                spread = ratio_spread(r, peer)
                if spread:
                    ys.append(i - 0.3 + step * (j + 0.5))
                    mids.append(spread[0])
                    lows.append(spread[0] - spread[1])
                    highs.append(spread[2] - spread[0])
                    ratios += spread[1:]
            ax.errorbar(
                mids,
                ys,
                xerr=[lows, highs],
                fmt="o",
                markersize=3.5,
                elinewidth=1,
                capsize=2,
                color=COLOURS.get(peer, "#8172b3"),
                label="ours vs " + PEER_TITLES[peer],
            )
        ax.set_yticks(range(len(rows)))
        ax.set_yticklabels([r["name"] for r in rows], fontsize=7)
        ax.set_ylim(len(rows) - 0.5, -0.5)
        ax.axvline(1, color="black", linewidth=0.8)
        ax.set_title(heading, fontsize=8, loc="left")
        ax.grid(axis="x", linewidth=0.3)
    ax = axes[-1, 0]
    ax.set_xscale("log")
    low, high = min(ratios + [1.0]), max(ratios + [1.0])
    ticks = [t for t in (0.5, 0.75, 1, 1.25, 1.5, 2, 3, 4, 5, 7, 10, 15, 20) if low / 1.1 <= t <= high * 1.1]
    ax.set_xlim(low / 1.08, high * 1.08)
    ax.set_xticks(ticks)
    ax.set_xticklabels(["{:g}x".format(t) for t in ticks])
    ax.xaxis.set_minor_locator(plt.NullLocator())
    ax.set_xlabel(
        "how many times faster ours is: the other peer's time over ours (dot: median round; line: all rounds)"
    )
    axes[0, 0].legend(loc="lower right", fontsize=7)
    fig.suptitle(describe(data["meta"]), fontsize=7, wrap=True)
    _save(fig, path)
    plt.close(fig)


def threads_chart(threads, path):
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(6, 3.6))
    for row in substitution_rows(threads):
        ax.plot(threads["threads"], row["figures"], marker="o", label="{} ({})".format(row["peer"], row["build"]))
    ax.set_xscale("log", base=2)
    ax.set_xticks(threads["threads"])
    ax.set_xticklabels([str(t) for t in threads["threads"]])
    ax.set_xlabel("threads")
    ax.set_ylabel("substitutions per second")
    ax.set_ylim(bottom=0)
    ax.grid(linewidth=0.3)
    ax.legend(fontsize=7)
    m = threads["meta"]
    ax.set_title("{}; {}".format(where(m), m["date"]), fontsize=7)
    _save(fig, path)
    plt.close(fig)


# ---------------------------------------------------------------------------


def load(path):
    with open(path) as f:
        return json.load(f)


def write(out_dir, data, counts=None, threads=None):
    """Write the page and the charts into out_dir; their paths."""
    text = page(data, counts, threads)  # before any file is touched
    os.makedirs(out_dir, exist_ok=True)
    paths = [os.path.join(out_dir, PAGE), os.path.join(out_dir, CHART)]
    case_chart(data, paths[1])
    if threads:
        paths.append(os.path.join(out_dir, THREADS_CHART))
        threads_chart(threads, paths[2])
    with open(paths[0], "w") as f:
        f.write(text)
    return paths

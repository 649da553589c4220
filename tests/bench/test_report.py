"""The benchmark's report: a timed run's JSON output made into a Markdown page
and SVG charts (./dev bench --report DIR --from FILE).

Nothing here is timed: the report is made from figures made up for it.
"""

import importlib.util
import json
import pathlib
import sys
import xml.etree.ElementTree as ET

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"

# Three rounds of two cases. add_coeff: ours' times against each peer's in
# the same round give the ratios 2, 1.5 and 2.5 (Cython) and 4, 5 and 3
# (Python); tsp: 1.2 in every round (Cython) and 1.5, 2 and 2.5 (Python).
RESULTS = {
    "meta": {
        "python": "3.9.18",
        "cython": "3.3.2",
        "repeats": 3,
        "cpu": 13,
        "cpu_model": "Test CPU 9000",
        "cores": 15,
        "allowed_cpus": [12, 13],
        "system": "Linux-x86_64",
        "date": "2027-01-03 12:00 UTC",
        "quick": False,
    },
    "peers": ["ours", "cython", "python"],
    "results": [
        {
            "key": "coeff: add_coeff 2,000 + 2,000",
            "section": "coeff",
            "name": "add_coeff 2,000 + 2,000",
            "times": {"ours": [1e-4, 2e-4, 4e-4], "cython": [2e-4, 3e-4, 1e-3], "python": [4e-4, 1e-3, 1.2e-3]},
            "median": {"ours": 2e-4, "cython": 3e-4, "python": 1e-3},
        },
        {
            "key": "model: tsp n=10",
            "section": "model",
            "name": "tsp n=10",
            "times": {"ours": [0.01, 0.01, 0.01], "cython": [0.012, 0.012, 0.012], "python": [0.015, 0.02, 0.025]},
            "median": {"ours": 0.01, "cython": 0.012, "python": 0.02},
        },
    ],
}
COUNTS = {
    "meta": {"python": "3.9.18", "date": "2027-01-03 12:30 UTC"},
    "counts": {
        "model: tsp n=10": {
            "ours": {"per_op": 1e6, "shares": {"rules": 0.25, "host": 0.75}},
            "cython": {"per_op": 1.2e6, "shares": {"rules": 0.375, "host": 0.625}},
            "python": {"per_op": 2e6},
        },
        "cmodel: tsp n=10": {"ours": {"per_op": 9e5, "shares": {"rules": 0.3, "host": 0.7}}},
        "model: qubo n=8": {  # a model the timed run has not
            "ours": {"per_op": 1e6, "shares": {"rules": 0.35, "host": 0.65}},
            "cython": {"per_op": 1.2e6, "shares": {"rules": 0.5, "host": 0.5}},
        },
        "coeff: add_coeff 2,000 + 2,000": {"ours": {"per_op": 5e4}},
    },
}
THREADS = {
    "meta": {
        "cpu_model": "Test CPU 9000",
        "cores": 15,
        "date": "2027-01-03 13:00 UTC",
        "load_average": 3.5,
        "models": "knapsack, maxcut",
        "size": 5,
        "rounds": 6,
        "repeats": 3,
    },
    "threads": [1, 2, 4],
    "rows": [
        {"peer": "ours", "build": "3.13t (lock off)", "figures": [100.0, 190.0, 350.0]},
        {"peer": "twins", "build": "3.13t (lock off)", "figures": [40.0, 78.0, 150.0]},
    ],
}


@pytest.fixture(scope="module")
def bench_run():
    if not (BENCH / "report.py").is_file():
        pytest.skip("no benchmark beside the tests (the suite runs from a copy)")
    saved = sys.path[:]
    sys.path.insert(0, str(BENCH))  # the report imports its neighbours, as run.py does
    try:
        spec = importlib.util.spec_from_file_location("bench_run_report", str(BENCH / "run.py"))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        yield module
    finally:
        sys.path[:] = saved


@pytest.fixture
def inputs(tmp_path):
    paths = {}
    for name, data in (("results", RESULTS), ("counts", COUNTS), ("threads", THREADS)):
        paths[name] = tmp_path / (name + ".json")
        paths[name].write_text(json.dumps(data))
    return paths


def report_page(bench_run):
    import report

    return report.page(RESULTS, COUNTS, THREADS)


def cells(markdown):
    """The rows of the Markdown tables in markdown (headers too, not the
    lines under them), each a list of its cells."""
    rows = [[c.strip() for c in line.strip("|").split("|")] for line in markdown.splitlines() if line.startswith("|")]
    return [row for row in rows if not all(set(c) <= set("-:") for c in row)]


def test_page_gives_each_ratio_with_its_spread_over_the_rounds(bench_run):
    rows = cells(report_page(bench_run).split("## Every case")[1])
    # add_coeff: the median ratio, then the lowest and highest round.
    assert ["add_coeff 2,000 + 2,000", "200 us", "2.00x (1.50-2.50)", "4.00x (3.00-5.00)"] in rows
    assert ["tsp n=10", "10 ms", "1.20x", "2.00x (1.50-2.50)"] in rows  # the same in every round: no range


def test_page_names_the_interpreter_the_machine_and_the_date(bench_run):
    first = report_page(bench_run).splitlines()[2]
    for word in ("Python 3.9.18", "Cython 3.3.2", "Test CPU 9000", "15 cores", "CPUs 12,13", "2027-01-03 12:00 UTC"):
        assert word in first


def test_a_run_recorded_before_the_machine_was_is_still_reported(bench_run):
    import report

    meta = {k: RESULTS["meta"][k] for k in ("python", "cython", "repeats", "cpu")}
    page = report.page(dict(RESULTS, meta=meta), dict(COUNTS, meta={}))
    assert (
        page.splitlines()[2]
        == "Python 3.9.18, Cython 3.3.2; machine not recorded; ?; ?; 3 interleaved round(s) per case."
    )
    assert "instructions (callgrind), the rest" in page


def test_key_table_summarises_each_section_and_the_rules_share(bench_run):
    page = report_page(bench_run)
    key = cells(page.split("## Key ratios")[1].split("## Every case")[0])
    assert key[1:3] == [
        ["Coefficient arithmetic and combinators", "1", "2.00x", "4.00x"],
        ["Whole models through the stand-in host (higher_substitute of the energy)", "1", "1.20x", "2.00x"],
    ]
    # Only the whole models are split, by ours and Cython on each host (the
    # plain twin has no share), the models in the timed run's order first.
    assert key[3:] == [
        ["model", "ours (stand-in host)", "Cython (stand-in host)", "ours (compiled host)"],
        ["tsp n=10", "25%", "38%", "30%"],
        ["qubo n=8", "35%", "50%", "-"],
        ["median", "30%", "44%", "30%"],
    ]


def test_threads_section_gives_throughput_and_its_scaling(bench_run):
    section = report_page(bench_run).split("## Threads")[1]
    assert ["ours", "3.13t (lock off)", "100.0", "190.0", "350.0", "1.90x", "3.50x"] in cells(section)
    assert "Test CPU 9000, 15 cores (load average 3.5); 2027-01-03 13:00 UTC." in section


def test_the_report_command_writes_the_page_and_the_charts(bench_run, inputs, tmp_path):
    pytest.importorskip("matplotlib", reason="the charts need matplotlib (the dependency group 'bench')")
    out = tmp_path / "report"
    args = ["--report", str(out), "--from", str(inputs["results"])]
    args += ["--counts-from", str(inputs["counts"]), "--threads-from", str(inputs["threads"])]
    assert bench_run.main(args) == 0
    assert (out / "bench.md").read_text() == report_page(bench_run)
    for chart, words in (("bench.svg", ["add_coeff 2,000 + 2,000", "tsp n=10"]), ("threads.svg", ["3.13t (lock off)"])):
        svg = (out / chart).read_text()
        ET.fromstring(svg)  # well formed
        for word in words:
            assert word in svg  # text kept as text
    # The same figures make the same files, byte for byte.
    again = tmp_path / "again"
    assert bench_run.main(args[:1] + [str(again)] + args[2:]) == 0
    for name in ("bench.svg", "threads.svg"):
        assert (again / name).read_bytes() == (out / name).read_bytes()


@pytest.mark.parametrize(
    "argv",
    [["--from", "x.json"], ["--threads-from", "x.json"], ["--report", "d", "--callgrind"]],
)
def test_report_options_out_of_place_are_refused(bench_run, argv):
    with pytest.raises(SystemExit) as exc:
        bench_run.parse_args(argv)
    assert exc.value.code == 2

"""The demo command: figures per model, option handling and progress output."""

import io
import json
import math
import re
import subprocess
import sys
import time

import numpy as np
import pytest

from calvora import demo, models
from calvora.transpiler import VariableMap

HEADER = re.compile(
    r"^(?P<name>\w+) \(size (?P<size>\d+), seed (?P<seed>-?\d+)\): (?P<variables>\d+) variables, "
    r"(?P<terms>\d+) terms, constant (?P<constant>\S+), [\d.]+ (ms|s)$"
)


def run_demo(tmp_path, *args):
    return subprocess.run(
        [sys.executable, "-m", "calvora.demo"] + list(args),
        cwd=str(tmp_path),
        capture_output=True,
        text=True,
        timeout=120,
    )


def headers(stdout):
    return [m.groupdict() for m in map(HEADER.match, stdout.splitlines()) if m]


def expected_figures(name, size=None, seed=None):
    model = models.build(name)
    terms, constant, var_map = model.substitute(model.random_instance(size, seed))
    return len(var_map), len(terms), constant


def test_default_run_reports_every_model(tmp_path):
    proc = run_demo(tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""  # a quick run shows no progress
    found = headers(proc.stdout)
    assert [h["name"] for h in found] == list(models.NAMES)
    for h in found:
        model = models.build(h["name"])
        assert (int(h["size"]), int(h["seed"])) == (model.default_size, model.default_seed)
        variables, terms, constant = expected_figures(h["name"])
        assert (int(h["variables"]), int(h["terms"])) == (variables, terms)
        assert float(h["constant"]) == pytest.approx(constant, rel=1e-9)
    assert re.search(r"^7 models: \d+ variables, \d+ terms, ", proc.stdout, re.M)


def test_chosen_models_size_and_seed(tmp_path):
    proc = run_demo(tmp_path, "--model", "tsp", "-m", "maxcut", "--size", "4", "--seed", "3")
    assert proc.returncode == 0, proc.stderr
    found = headers(proc.stdout)
    assert [h["name"] for h in found] == ["tsp", "maxcut"]
    for h in found:
        assert (h["size"], h["seed"]) == ("4", "3")
        assert (int(h["variables"]), int(h["terms"])) == expected_figures(h["name"], 4, 3)[:2]


def test_a_model_named_twice_runs_once():
    out = io.StringIO()
    assert demo.main(["-m", "qubo", "-m", "qubo", "--size", "3"], out=out, err=io.StringIO()) == 0
    assert [h["name"] for h in headers(out.getvalue())] == ["qubo"]


@pytest.mark.parametrize("shown", [0, 2, 1000])
def test_terms_shown(shown):
    out = io.StringIO()
    demo.main(["-m", "knapsack", "--size", "3", "--terms", str(shown)], out=out, err=io.StringIO())
    lines = out.getvalue().splitlines()
    total = int(headers(out.getvalue())[0]["terms"])
    term_lines = [line for line in lines[1:] if not line.strip().startswith("...")]
    assert len(term_lines) == min(shown, total)
    more = [line for line in lines if line.strip().startswith("...")]
    assert more == ([] if shown in (0, 1000) else ["    ... {} more".format(total - shown)])


def test_shown_terms_are_the_lowest_degree_first():
    out = io.StringIO()
    demo.main(["-m", "scheduling", "--size", "3", "--terms", "1000"], out=out, err=io.StringIO())
    model = models.build("scheduling")
    terms, _, var_map = model.substitute(model.random_instance(3, None))
    want = [demo.format_term(k, terms[k], var_map) for k in sorted(terms, key=lambda k: (len(k), k))]
    assert [line.strip() for line in out.getvalue().splitlines()[1:]] == want


@pytest.mark.parametrize(
    "key, coefficient, text",
    [
        ((0,), -1.5, "-1.5 x[0]"),
        ((0, 0), 2.0, "+2 x[0]^2"),
        ((0, 1, 1), 0.25, "+0.25 x[0]*y[1,2]^2"),
        ((2,), 11047.97, "+11047.97 n"),
    ],
)
def test_format_term(key, coefficient, text):
    var_map = VariableMap()
    var_map.add_variable("x", (0,))
    var_map.add_variable("y", (1, 2))
    var_map.add_variable("n", ())
    assert demo.format_term(key, coefficient, var_map) == text


def test_json_holds_every_term_exactly_and_leaves_the_text_as_it_is(tmp_path):
    args = ["-m", "tsp", "-m", "knapsack", "--size", "3", "--seed", "2"]
    plain = io.StringIO()
    demo.main(args, out=plain, err=io.StringIO())
    with_json = io.StringIO()
    target = tmp_path / "results.json"
    assert demo.main(args + ["--json", str(target)], out=with_json, err=io.StringIO()) == 0
    strip_time = re.compile(r"[\d.]+ (ms|s)\b")
    assert strip_time.sub("", with_json.getvalue()) == strip_time.sub("", plain.getvalue())
    records = json.loads(target.read_text(encoding="utf-8"))
    assert [r["model"] for r in records] == ["tsp", "knapsack"]
    for record in records:
        model = models.build(record["model"])
        terms, constant, var_map = model.substitute(model.random_instance(3, 2))
        assert (record["size"], record["seed"]) == (3, 2)
        assert record["variables"] == [demo._variable_name(var_map, i) for i in range(len(var_map))]
        assert record["constant"] == constant
        ordered = sorted(terms, key=lambda k: (len(k), k))
        assert [tuple(key) for key, _ in record["terms"]] == ordered
        # the coefficients read back bit for bit, not merely close
        assert [c for _, c in record["terms"]] == [terms[k] for k in ordered]
        assert all(
            type(c) is type(terms[k]) for (_, c), k in zip(record["terms"], ordered) if type(terms[k]) in (int, float)
        )


def test_json_of_equal_runs_is_byte_for_byte_equal(tmp_path):
    files = [tmp_path / "first.json", tmp_path / "second.json"]
    for target in files:
        proc = run_demo(tmp_path, "--size", "3", "--seed", "5", "--json", str(target))
        assert proc.returncode == 0, proc.stderr
    assert files[0].read_bytes() == files[1].read_bytes()
    assert [r["model"] for r in json.loads(files[0].read_text(encoding="utf-8"))] == list(models.NAMES)


@pytest.mark.parametrize(
    "value, expected, kind",
    [
        (3, 3, int),
        (-0.0, -0.0, float),
        (0.1 + 0.2, 0.30000000000000004, float),
        (True, 1.0, float),
        (np.float64(2.5e-310), 2.5e-310, float),
        (np.int64(2**62 + 1), 2**62 + 1, int),
    ],
)
def test_json_numbers(value, expected, kind):
    got = demo._json_number(value)
    assert type(got) is kind and got == expected
    assert json.loads(json.dumps(got)) == expected
    assert math.copysign(1.0, got) == math.copysign(1.0, expected)


def test_list_names_every_model(tmp_path):
    proc = run_demo(tmp_path, "--list")
    assert proc.returncode == 0
    assert [line.split()[0] for line in proc.stdout.splitlines()] == list(models.NAMES)


def test_progress_goes_to_stderr():
    out, err = io.StringIO(), io.StringIO()
    demo.main(["-m", "maxcut", "-m", "qubo", "--size", "3", "--progress-after", "0"], out=out, err=err)
    lines = err.getvalue().splitlines()
    assert lines[0] == "[1/2] maxcut (size 3) ..."
    assert re.fullmatch(r"\[1/2\] maxcut \(size 3\) done in [\d.]+ s", lines[1])
    assert lines[2] == "[2/2] qubo (size 3) ..."
    assert [h["name"] for h in headers(out.getvalue())] == ["maxcut", "qubo"]


def test_progress_says_a_long_step_is_still_running():
    err = io.StringIO()
    progress = demo.Progress(err, after=0.0, interval=0.0, tick=0.01)
    progress.begin("[1/1] slow")
    try:
        deadline = time.monotonic() + 10
        while "still running" not in err.getvalue() and time.monotonic() < deadline:
            time.sleep(0.01)
        progress.end(0.5)
    finally:
        progress.close()
    lines = err.getvalue().splitlines()
    assert lines[0] == "[1/1] slow ..."
    assert re.fullmatch(r"\[1/1\] slow still running \([\d.]+ s\)", lines[1])
    assert lines[-1] == "[1/1] slow done in 0.50 s"


@pytest.mark.parametrize(
    "args, message",
    [
        (["--size", "0"], "argument --size/-n: must be a positive whole number, got 0"),
        (["--size", "-3"], "argument --size/-n: must be a positive whole number, got -3"),
        (["--size", "ten"], "argument --size/-n: expected a whole number, got 'ten'"),
        (["--model", "nope"], "unknown model 'nope'; valid names: " + ", ".join(models.NAMES)),
        (["-m", "tsp", "--size", "1"], "the tsp model needs a size of at least 2"),
        (["--seed", "x"], "argument --seed/-s: invalid int value: 'x'"),
        (["--terms", "-1"], "argument --terms/-t: must not be negative, got -1"),
        (["--progress-after", "nan"], "argument --progress-after: must be zero or more seconds, got nan"),
        (["--bogus"], "unrecognized arguments: --bogus"),
        (["--model"], "argument --model/-m: expected one argument"),
    ],
)
def test_bad_options_exit_2_with_a_message(tmp_path, args, message):
    proc = run_demo(tmp_path, *args)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert message in proc.stderr
    assert proc.stderr.startswith("usage: python -m calvora.demo")

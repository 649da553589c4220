"""The benchmark's comparison of the peers' results, which sets its exit status.

Nothing here is timed: the comparison runs on results made up for it.
"""

import importlib.util
import pathlib
import sys

import pytest

import support

RUN = pathlib.Path(__file__).resolve().parents[2] / "bench" / "run.py"


@pytest.fixture(scope="module")
def bench_run():
    if not RUN.is_file():
        pytest.skip("no benchmark beside the tests (the suite runs from a copy)")
    saved = sys.path[:]  # the script puts its own folder first
    try:
        spec = importlib.util.spec_from_file_location("bench_run", str(RUN))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    finally:
        sys.path[:] = saved
    return module


@pytest.mark.parametrize(
    "checks, differ",
    [
        ({"ours": [1, 2.5], "cython": [1, 2.5], "python": [1, 2.5]}, False),
        ({"ours": {"a": 1, "b": 2}, "python": {"b": 2, "a": 1}}, False),  # key order does not count
        ({"ours": [1, 2.5]}, False),  # one peer left: nothing to compare
        ({"ours": [1, 2.5], "cython": [1, 2.5], "python": [1, 2.75]}, True),
        ({"ours": {"a": 1}, "python": {"a": 1, "b": 0}}, True),
        ({"ours": 1, "python": 1.0}, True),  # an int where the others give a float
        ({"ours": None, "python": 0}, True),
    ],
)
def test_results_differ(bench_run, checks, differ):
    assert bench_run.results_differ(checks) is differ


def test_differing_cases_names_each_case_that_differs(bench_run):
    results = [{"key": "model/tsp"}, {"key": "leaf/scalar", "mismatch": True}, {"key": "sum/flat", "mismatch": True}]
    assert bench_run.differing_cases(results) == "results differ between the peers in 2 case(s): leaf/scalar, sum/flat"
    assert bench_run.differing_cases(results[:1]) is None


def test_a_failed_peer_fails_the_run(bench_run):
    results = [{"key": "model/tsp"}, {"key": "leaf/scalar", "errors": {"cython": "Traceback ..."}}]
    assert bench_run.differing_cases(results) == "a peer failed in 1 case(s): leaf/scalar"


def test_the_benchmark_names_the_modules_as_the_tests_do():
    cases = RUN.parent / "bench_cases.py"
    if not cases.is_file():
        pytest.skip("no benchmark beside the tests (the suite runs from a copy)")
    spec = importlib.util.spec_from_file_location("bench_cases", str(cases))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    assert module.FULL_NAMES == support.FULL_NAMES
    assert {short: support.compiled(short).__name__ for short in support.SHORT_NAMES} == support.FULL_NAMES

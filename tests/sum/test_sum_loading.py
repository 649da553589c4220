"""Loading of the sum rule module: namespace, registration and failed loads.

Importing again and a refused registration, alike for the three modules, are
in tests/test_loading.py.
"""

import sys

import pytest

import calvora
import calvora.transpiler.core as core
import support
from calvora.transpiler.core.substitute import linear_substitute
from calvora.transpiler.core.substitute.higher_subsititute import arith_rules, sum_rules
from calvora.transpiler.core.substitute.higher_subsititute import substitute as host

pytestmark = pytest.mark.compiled_only

PKG = support.HIGHER


@pytest.mark.parametrize(
    "name, expected",
    [
        ("cv", calvora),
        ("VariableMap", core.VariableMap),
        ("InstanceData", core.InstanceData),
        ("sum_substitution", linear_substitute.sum_substitution),
        ("HigherSubstitutedExprTree", host.HigherSubstitutedExprTree),
        ("SubsExprNode", host.SubsExprNode),
        ("PolySubstitutedExpr", host.PolySubstitutedExpr),
        ("higher_substitute", host.higher_substitute),
        ("_higher_substitute", host._higher_substitute),
        ("add_expr", arith_rules.add_expr),
    ],
)
def test_namespace_binds_the_imported_names(name, expected):
    assert vars(sum_rules)[name] is expected


def test_the_handler_is_registered_for_sum_nodes():
    registry = host._higher_substitute.registry
    assert registry[calvora.expression.sum.SumOperator] is sum_rules._
    assert host._higher_substitute.dispatch(calvora.SumOperator) is sum_rules._

    class Derived(calvora.SumOperator):
        pass

    assert host._higher_substitute.dispatch(Derived) is sum_rules._


def test_arith_rules_is_loaded_and_registered_too():
    assert sys.modules[PKG + ".arith_rules"] is arith_rules
    assert host._higher_substitute.dispatch(calvora.Add) is arith_rules.binary_substitute


def _run(tmp_path, body, *args):
    """Run ``body`` in a fresh interpreter; it prints one JSON document last."""
    return support.run_json(tmp_path, body, *args)


# The host package loads both rule modules while it is imported. To watch one
# load on its own, the package is first imported with empty stand-ins for the
# two rule modules; the stand-ins are then dropped and the real extension
# modules imported by their full names.
FRESH_LOAD = (
    support.keep_out_source(support.ARITH, support.SUM)
    + """
import json

from calvora.transpiler.core.substitute import linear_substitute
from calvora.transpiler.core.substitute.higher_subsititute import substitute as host


class Refused(Exception):
    pass


registered = []
real_register = host._higher_substitute.register
refuse = set()


def register(function):
    if function.__module__ in refuse:
        raise Refused("refused " + function.__module__)
    result = real_register(function)
    registered.append(function.__module__)
    return result


host._higher_substitute.register = register
scenario = sys.argv[1]
saved = {}
if scenario == "arith-missing-name":
    saved["power"] = host.SubsExprPower
    del host.SubsExprPower
elif scenario == "arith-register-refused":
    refuse.add(ARITH)
elif scenario == "own-import-missing":
    saved["walk"] = linear_substitute.sum_substitution
    del linear_substitute.sum_substitution
elif scenario == "own-register-refused":
    refuse.add(SUM)
elif scenario != "ok":
    raise SystemExit("unknown scenario " + scenario)


def state():
    return {
        "arith_loaded": ARITH in sys.modules,
        "sum_loaded": SUM in sys.modules,
        "sum_registered": calvora.SumOperator in host._higher_substitute.registry,
        "registered": list(registered),
    }


out = {}
try:
    importlib.import_module(SUM)
except Exception as error:
    out["error"] = [type(error).__name__, str(error)]
out["first"] = state()

# repair whatever was broken, then import again
if "power" in saved:
    host.SubsExprPower = saved["power"]
if "walk" in saved:
    linear_substitute.sum_substitution = saved["walk"]
refuse.clear()
sum_rules = importlib.import_module(SUM)
arith_rules = sys.modules[ARITH]
out["retry"] = state()
out["add_expr_shared"] = sum_rules.add_expr is arith_rules.add_expr

n = calvora.Placeholder("n")
x = calvora.Binary("x", shape=(n,))
i = calvora.Element("i", n)
terms, constant, _ = calvora.substitute(calvora.sum(i, (i + 1) * x[i]) + 1, calvora.InstanceData({n: 3}))
out["terms"] = sorted([list(k), v] for k, v in terms.items())
out["constant"] = constant
print(json.dumps(out))
"""
)

WORKS_AFTER_RETRY = {
    "add_expr_shared": True,
    "terms": [[[0], 1.0], [[1], 2.0], [[2], 3.0]],
    "constant": 1.0,
}


def test_loading_sum_rules_loads_arith_rules_first(tmp_path):
    out = _run(tmp_path, FRESH_LOAD, "ok")
    assert "error" not in out
    assert out["first"] == {
        "arith_loaded": True,
        "sum_loaded": True,
        "sum_registered": True,
        "registered": [PKG + ".arith_rules", PKG + ".sum_rules"],
    }
    assert {k: out[k] for k in WORKS_AFTER_RETRY} == WORKS_AFTER_RETRY


@pytest.mark.parametrize(
    "scenario, error, first",
    [
        (
            "arith-missing-name",
            ["ImportError", "cannot import name 'SubsExprPower'"],
            {"arith_loaded": False, "registered": []},
        ),
        (
            "arith-register-refused",
            ["Refused", "refused " + PKG + ".arith_rules"],
            {"arith_loaded": False, "registered": []},
        ),
        (
            # the walk is imported before arith_rules is asked for
            "own-import-missing",
            ["ImportError", "cannot import name 'sum_substitution'"],
            {"arith_loaded": False, "registered": []},
        ),
        (
            "own-register-refused",
            ["Refused", "refused " + PKG + ".sum_rules"],
            {"arith_loaded": True, "registered": [PKG + ".arith_rules"]},
        ),
    ],
)
def test_a_failed_step_fails_the_import_and_a_retry_succeeds(tmp_path, scenario, error, first):
    out = _run(tmp_path, FRESH_LOAD, scenario)
    kind, message = out["error"]
    assert kind == error[0]
    assert message.startswith(error[1])
    # an import error says what the rules need of the host, once, though it
    # passed through the imports of both modules
    assert message.count("needs the host package calvora with its transpiler core") == (kind == "ImportError")
    assert out["first"] == dict(first, sum_loaded=False, sum_registered=False)
    retry = out["retry"]
    assert retry["arith_loaded"] and retry["sum_loaded"] and retry["sum_registered"]
    # arith_rules registers once per successful load only
    assert retry["registered"].count(PKG + ".arith_rules") == 1
    assert retry["registered"][-1] == PKG + ".sum_rules"
    assert {k: out[k] for k in WORKS_AFTER_RETRY} == WORKS_AFTER_RETRY

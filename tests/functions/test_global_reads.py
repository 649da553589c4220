"""Module globals are read at each use: every way of changing a module's
namespace is seen on the very next call, whether the modules could remember
their reads or not.

Each case runs in a fresh interpreter. From 3.12 the interpreter's dict
watchers can all be taken before the modules load (`_testcapi`), so that
none is left for them; every change must be seen all the same.
"""

import sys

import pytest

import support

# The compiled function type against plain functions: the twins are plain
# functions already.
pytestmark = pytest.mark.compiled_only

SCRIPT = r"""
import builtins, json, sys
if sys.argv[1] == "no-watchers":
    import _testcapi
    while True:
        try:
            _testcapi.add_dict_watcher(0)
        except RuntimeError:  # no more dict watcher IDs available
            break
import calvora
from calvora.transpiler.core.substitute.higher_subsititute import arith_rules, sum_rules
from calvora.transpiler.core.substitute.higher_subsititute.substitute import (
    PolySubstitutedExpr, SubsExprNode)

def leaf():
    return SubsExprNode(PolySubstitutedExpr({}, 1.0))

def constant():
    # add_expr of two leaves calls the module global add_coeff
    return arith_rules.add_expr(leaf(), leaf()).expr.constant

def fake(value):
    return lambda *args: ({}, value)

namespace = vars(arith_rules)
own = arith_rules.add_coeff
seen = [constant()]
arith_rules.add_coeff = fake(10.0); seen.append(constant())
namespace["add_coeff"] = fake(20.0); seen.append(constant())
namespace.update(add_coeff=fake(30.0)); seen.append(constant())
del namespace["add_coeff"]; builtins.add_coeff = fake(40.0); seen.append(constant())
del builtins.add_coeff; namespace.setdefault("add_coeff", fake(50.0)); seen.append(constant())
namespace.pop("add_coeff"); namespace["add_coeff"] = own; seen.append(constant())
try:
    del namespace["add_coeff"]; constant()
except NameError as exc:
    seen.append(str(exc))
namespace["add_coeff"] = own; seen.append(constant())
# the sum handler reads its globals from its own namespace, watched too
sum_rules.sum_substitution = lambda result, substitute, combine, *rest: combine
seen.append(sum_rules._(None, None, None) is arith_rules.add_expr)
sum_rules.add_expr = fake(60.0); seen.append(sum_rules._(None, None, None)()[1])
print(json.dumps(seen))
"""

EXPECTED = [2.0, 10.0, 20.0, 30.0, 40.0, 50.0, 2.0, "name 'add_coeff' is not defined", 2.0, True, 60.0]


def watchers_can_be_taken():
    try:
        import _testcapi
    except ImportError:
        return False
    return hasattr(_testcapi, "add_dict_watcher")


@pytest.mark.parametrize(
    "watchers",
    [
        "as-usual",
        pytest.param(
            "no-watchers",
            marks=pytest.mark.skipif(not watchers_can_be_taken(), reason="needs _testcapi.add_dict_watcher (3.12+)"),
        ),
    ],
)
def test_every_change_to_a_namespace_is_seen_on_the_next_call(tmp_path, watchers):
    assert support.run_json(tmp_path, SCRIPT, watchers) == EXPECTED


COUNT_WATCHERS = r"""
import sys, _testcapi
if sys.argv[1] == "load":
    import calvora
count = 0
while True:
    try:
        _testcapi.add_dict_watcher(0)
    except RuntimeError:
        break
    count += 1
print(count)
"""


@pytest.mark.skipif(
    sys.version_info < (3, 14) or not watchers_can_be_taken(),
    reason="the namespaces are watched from 3.14; needs _testcapi.add_dict_watcher",
)
def test_the_three_modules_share_one_dict_watcher(tmp_path):
    def free_watchers(load):
        return int(support.run_code(tmp_path, COUNT_WATCHERS, load))

    assert free_watchers("load") == free_watchers("bare") - 1

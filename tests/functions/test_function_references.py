"""Reference cycles through the objects a rule function holds, against plain
Python functions.
"""
import json
import subprocess
import sys

import pytest

from test_function_protocol import DEFERRED

# ---------------------------------------------------------------------------
# Reference cycles through what a function holds. The functions are module
# globals, so a process of its own takes some out of their modules and
# dispatchers (a different one for each case) to let them be freed.

FIELDS = ["__name__", "__qualname__", "__module__", "__doc__", "__annotations__"]
if DEFERRED:
    FIELDS.append("__annotate__")

FREEING = r"""
import gc, json, sys, weakref
import calvora
from calvora.transpiler.core.substitute.higher_subsititute import arith_rules, sum_rules
from calvora.transpiler.core.substitute.higher_subsititute.substitute import _higher_substitute
from calvora.transpiler.core.substitute.linear_substitute import leaf_rules

class Name(str):
    pass

class Annotate:
    def __call__(self, format):
        return {}

def taken_out(function):
    # Unbound from every module namespace; a registration is replaced.
    for module in list(sys.modules.values()):
        namespace = getattr(module, "__dict__", {})
        for key in [k for k, v in namespace.items() if v is function]:
            del namespace[key]
    for cls, registered in list(_higher_substitute.registry.items()):
        if registered is function:
            _higher_substitute.register(cls, lambda *args: None)
    return function

def plain():
    def plain():
        pass
    return plain

def cycle_collected(make, field):
    # A cycle function -> field value -> holder -> function, for the
    # function make() gives: whether the collector frees it.
    function = make()
    holder = Annotate() if field == "__annotate__" else Name("x")
    holder.function = function
    setattr(function, field, {"x": holder} if field == "__annotations__" else holder)
    holder_ref = weakref.ref(holder)
    del holder, function
    gc.collect()
    return holder_ref() is None

rules = [arith_rules.add_coeff, arith_rules.add_expr, arith_rules.mul_coeff, arith_rules.mul_expr,
         arith_rules.power_expr, leaf_rules._get_bound_value, sum_rules._, arith_rules.binary_substitute]
del arith_rules, leaf_rules, sum_rules
facts = {"cycles": {}}
for field in json.loads(sys.argv[1]):
    facts["cycles"][field] = {"rule": cycle_collected(lambda: taken_out(rules.pop()), field),
                              "plain": cycle_collected(plain, field)}
print(json.dumps(facts))
"""


@pytest.fixture(scope="module")
def freeing(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("freeing")
    done = subprocess.run([sys.executable, "-c", FREEING, json.dumps(FIELDS)],
                          cwd=str(cwd), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("field", FIELDS)
def test_a_cycle_through_a_field_is_collected(freeing, field):
    assert freeing["cycles"][field] == {"rule": True, "plain": True}


"""A global missing from the module namespace is read from the builtins of the
module, as a Python function of it reads them: from 3.10 those its
``__builtins__`` named when the function was made, on 3.9 those it names at
the call. Never those of the caller: code run with builtins of its own (an
``exec`` with a ``__builtins__`` of its own) does not lend them to add_expr.
"""

import builtins
import sys
import types

import pytest

from calvora.transpiler.core.substitute.higher_subsititute.substitute import PolySubstitutedExpr, SubsExprNode

# add_expr of two leaves calls the module global add_coeff
CALLER = "result = add_expr(leaf(), leaf()).expr.constant"


def leaf():
    return SubsExprNode(PolySubstitutedExpr({}, 1.0))


def fake(value):
    return lambda *args: ({}, value)


class MissingBuiltins(dict):
    """Builtins of another mapping type: absent names come from __missing__."""

    def __missing__(self, name):
        if name == "add_coeff":
            return fake(6.0)
        raise KeyError(name)


def as_module(**extra):
    module = types.ModuleType("other_builtins")
    vars(module).update(vars(builtins), **extra)
    return module


# (the builtins module's add_coeff, what the module's __builtins__ becomes
# after load (None: as loaded), the result on 3.9, the result from 3.10)
CASES = {
    "in-the-builtins": (9.0, None, 9.0, 9.0),
    "only-the-caller-has-it": (None, None, NameError, NameError),
    "namespace-rebound-to-a-dict": (9.0, lambda: dict(vars(builtins), add_coeff=fake(7.0)), 7.0, 9.0),
    "namespace-rebound-to-a-module": (9.0, lambda: as_module(add_coeff=fake(5.0)), 5.0, 9.0),
    "namespace-rebound-to-another-mapping": (9.0, lambda: MissingBuiltins(vars(builtins)), 6.0, 9.0),
    "namespace-rebound-to-one-without-it": (None, lambda: dict(vars(builtins)), NameError, NameError),
}


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.usefixtures("namespaces_kept")  # it deletes a module global
def test_a_missing_global_comes_from_the_modules_builtins_not_the_callers(impl, monkeypatch, case):
    in_builtins, rebound, on_39, from_310 = CASES[case]
    expected = on_39 if sys.version_info < (3, 10) else from_310
    namespace = vars(impl)
    monkeypatch.delitem(namespace, "add_coeff")
    # the rebound builtins are copied before the builtins module gets its own
    if rebound is not None:
        monkeypatch.setitem(namespace, "__builtins__", rebound())
    if in_builtins is not None:
        monkeypatch.setattr(builtins, "add_coeff", fake(in_builtins), raising=False)
    caller = {
        "__builtins__": dict(vars(builtins), add_coeff=fake(12.0)),
        "add_expr": impl.add_expr,
        "leaf": leaf,
    }
    if expected is NameError:
        with pytest.raises(NameError, match=r"^name 'add_coeff' is not defined$"):
            exec(CALLER, caller)
    else:
        exec(CALLER, caller)
        assert caller["result"] == expected


def test_the_module_names_its_builtins_as_a_python_module_does(impl):
    assert vars(impl)["__builtins__"] is vars(builtins)

"""The imports of the module bodies go where import statements go: to the
``__import__`` of the builtins, which a program may replace (an import
tracer, a lazy-import layer, a sandbox).

A replaced ``__import__`` must be in place before a module's body runs, and
the compiled modules run theirs once per process, so each case runs in a
fresh interpreter: the hook is installed, then the module (compiled, or the
twin) is loaded. On each side the hook sees the calls of the table below, and
whatever it returns or raises is what the body binds or fails with.
"""

import builtins
import inspect
import pathlib

import pytest

import support

TESTS = pathlib.Path(__file__).resolve().parent

CORE = "calvora.transpiler.core"
CORE_NAMES = ["VariableMap", "InstanceData"]

# Each module body's imports, in order: the name given to __import__, its
# from-list (None for a plain import) and its level.
IMPORTS = {
    "leaf_rules": [
        ("calvora", None, 0),
        ("substitute", ["LinearSubstitutedExpr", "_linear_substitute_dispatch"], 1),
        ("substitute_ph_expr", ["substitute_ph_expr"], 1),
        ("calvora.transpiler.exceptions", ["SubstituteException"], 0),
        (CORE, CORE_NAMES, 0),
    ],
    "arith_rules": [
        ("typing", None, 0),
        ("calvora", None, 0),
        (CORE, CORE_NAMES, 0),
        (support.LINEAR, ["linear_substitute"], 0),
        (
            "substitute",
            [
                "HigherSubstitutedExprTree",
                "SubsExprAdd",
                "SubsExprMul",
                "SubsExprNode",
                "SubsExprPower",
                "PolySubstitutedExpr",
                "higher_substitute",
                "_higher_substitute",
            ],
            1,
        ),
    ],
    "sum_rules": [
        ("calvora", None, 0),
        (CORE, CORE_NAMES, 0),
        (support.LINEAR, ["sum_substitution"], 0),
        (
            "substitute",
            [
                "HigherSubstitutedExprTree",
                "SubsExprNode",
                "PolySubstitutedExpr",
                "higher_substitute",
                "_higher_substitute",
            ],
            1,
        ),
        ("arith_rules", ["add_expr"], 1),
    ],
}

# What a twin imports beyond its module's table, for a tool that the compiled
# module has in C: (position in the calls, the call).
TWIN_ONLY = {"arith_rules": (1, ("math", ["ldexp"], 0))}

# How every call of a body is made: five positional arguments and no
# keywords, the level an int, the from-list a tuple or None, the module
# namespace as globals and the same dict as locals.
STATEMENT = {"positional": 5, "keywords": [], "level": "int", "fromlist": True, "globals": True, "locals": True}

# For the first load of a compiled module: it and the modules that load it
# are kept out while the host imports (support.keep_out_source).
KEPT_OUT = {"leaf_rules": [support.LEAF], "arith_rules": [support.ARITH, support.SUM], "sum_rules": [support.SUM]}

SCRIPT = r"""
import builtins, importlib, json, sys, types
tests, side, short, case = sys.argv[1:5]
sys.path.insert(0, tests)
import support

KEPT_OUT = {kept_out!r}
if side == "compiled":
    exec(support.keep_out_source(*KEPT_OUT[short]))
    name = support.FULL_NAMES[short]
else:
    import calvora
    arith = support.load_twin("arith_rules")[0] if short == "sum_rules" else None
    name = support.DISPATCHERS[short][0] + "._twin_" + short

real_import = builtins.__import__
calls = []
refused = {{"runtime": RuntimeError("refused substitute"), "import": ImportError("refused substitute")}}.get(case)


class StandIn(types.ModuleType):
    # a module of the hook's own: its attributes are those of `real`, but
    # for the ones given
    def __init__(self, real, **own):
        super().__init__(real.__name__)
        self.__dict__.update(own)
        self._real = real

    def __getattr__(self, attr):
        return getattr(self._real, attr)


stand_ins = {{}}
if case == "substitutes":
    core = importlib.import_module("calvora.transpiler.core")
    stand_ins["calvora"] = StandIn(importlib.import_module("calvora"))
    stand_ins["calvora.transpiler.core"] = StandIn(core, VariableMap=type("VariableMap", (core.VariableMap,), {{}}))


def hook(*args, **kwargs):
    given = dict(zip(("name", "globals", "locals", "fromlist", "level"), args), **kwargs)
    globals_ = given.get("globals")
    if not (isinstance(globals_, dict) and globals_.get("__name__") == name):
        return real_import(*args, **kwargs)
    fromlist, level = given.get("fromlist"), given.get("level")
    calls.append(dict(
        call=[given["name"], list(fromlist) if isinstance(fromlist, tuple) else fromlist, level],
        how=dict(positional=len(args), keywords=sorted(kwargs), level=type(level).__name__,
                 fromlist=fromlist is None or type(fromlist) is tuple,
                 locals=given.get("locals") is globals_),
        namespace=globals_,
    ))
    if refused is not None and given["name"] == "substitute":
        raise refused
    if given["name"] in stand_ins:
        return stand_ins[given["name"]]
    return real_import(*args, **kwargs)


if case == "missing" and side == "twin":
    # gone as the twin's body starts, once its code is read: reading a file
    # imports through __import__, and so does making a dispatcher
    from importlib.machinery import SourceFileLoader
    read = SourceFileLoader.get_code

    def get_code(self, fullname):
        code = read(self, fullname)
        if fullname == name:
            del builtins.__import__
        return code

    SourceFileLoader.get_code = get_code
elif case == "missing":
    # gone as the module's body starts, once it is found and made: finding
    # it may import through __import__ (an editable install's finder does)
    from importlib.machinery import ExtensionFileLoader
    run_body = ExtensionFileLoader.exec_module

    def exec_module(self, module):
        if module.__name__ == name:
            del builtins.__import__
        return run_body(self, module)

    ExtensionFileLoader.exec_module = exec_module
else:
    builtins.__import__ = hook
try:
    if side == "compiled":
        module = importlib.import_module(name)
    else:
        module = support.load_twin(short, arith=arith)[0]
except Exception as error:
    failure = [type(error).__name__, str(error), None if refused is None else error is refused]
    module = None
else:
    failure = None
finally:
    builtins.__import__ = real_import
facts = dict(failure=failure, calls=[])
for call in calls:
    namespace = call.pop("namespace")
    call["how"]["globals"] = module is not None and namespace is vars(module)
    facts["calls"].append(call)
if case == "substitutes":
    facts["bound"] = dict(
        cv=module.cv is stand_ins["calvora"],
        VariableMap=module.VariableMap is stand_ins["calvora.transpiler.core"].VariableMap,
        InstanceData=module.InstanceData is core.InstanceData,
    )
print(json.dumps(facts))
""".format(kept_out=KEPT_OUT)


def load(tmp_path, side, short, case):
    return support.run_json(tmp_path, SCRIPT, TESTS, side, short, case)


def expected_calls(side, short):
    calls = [list(call) for call in IMPORTS[short]]
    if side == "twin" and short in TWIN_ONLY:
        at, call = TWIN_ONLY[short]
        calls.insert(at, list(call))
    return calls


@pytest.mark.parametrize("short", support.SHORT_NAMES)
def test_a_recording_import_sees_each_import_of_the_body(tmp_path, implementation, short):
    facts = load(tmp_path, implementation.side, short, "records")
    assert facts["failure"] is None
    assert [call["call"] for call in facts["calls"]] == expected_calls(implementation.side, short)
    assert [call["how"] for call in facts["calls"]] == [STATEMENT] * len(facts["calls"])


@pytest.mark.parametrize("short", support.SHORT_NAMES)
def test_the_body_binds_what_the_import_returns(tmp_path, implementation, short):
    # the hook hands out modules of its own for calvora (bound as cv) and for
    # calvora.transpiler.core (whose VariableMap is its own, InstanceData the host's)
    facts = load(tmp_path, implementation.side, short, "substitutes")
    assert facts["failure"] is None
    assert facts["bound"] == {"cv": True, "VariableMap": True, "InstanceData": True}


HOST_NEEDED = " (the rule module {} needs the host package calvora with its transpiler core, "


@pytest.mark.parametrize("short", support.SHORT_NAMES)
@pytest.mark.parametrize(
    "case, failure",
    [
        # an error of the hook's own passes through unchanged
        ("runtime", ["RuntimeError", "refused substitute", True]),
        # an ImportError is the body's: the very error, with what the rules need
        ("import", ["ImportError", "refused substitute" + HOST_NEEDED, True]),
        # no __import__ in the builtins: the interpreter's error, the same way
        ("missing", ["ImportError", "__import__ not found" + HOST_NEEDED, None]),
    ],
)
def test_a_failing_import_fails_the_load(tmp_path, implementation, short, case, failure):
    facts = load(tmp_path, implementation.side, short, case)
    kind, message, same_error = facts["failure"]
    assert kind == failure[0]
    assert message.startswith(failure[1].format(short))
    assert message.count("needs the host package") == message.count(HOST_NEEDED.format(short))
    assert same_error is failure[2]
    if case != "missing":
        # the imports up to the refused one, which is the last called
        calls = [call["call"] for call in facts["calls"]]
        assert calls == expected_calls(implementation.side, short)[: len(calls)]
        assert calls[-1][0] == "substitute"


# The module functions that are no handler of a dispatcher.
FUNCTIONS = {
    "leaf_rules": ["_get_bound_value"],
    "arith_rules": ["add_coeff", "mul_coeff", "add_expr", "mul_expr", "power_expr"],
}


def test_taking_a_signature_imports_nothing_through_the_builtins(implementation, monkeypatch):
    # inspect computes a Python function's signature without an import; the
    # compiled functions' signatures are no different
    functions = [fn for registry in implementation.registries.values() for fn in registry.values()]
    functions += [getattr(implementation.modules[short], n) for short, names in FUNCTIONS.items() for n in names]
    real_import = builtins.__import__
    calls = []

    def hook(name, *args, **kwargs):
        calls.append(name)
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", hook)
    signatures = [inspect.signature(fn) for fn in functions]
    monkeypatch.undo()
    assert calls == []
    assert all(list(s.parameters) for s in signatures)

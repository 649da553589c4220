"""Loading the module: its namespace, its registrations and failed imports.

Importing again and a refused registration, alike for the three modules, are
in tests/test_loading.py.

What happens at the first load can only be seen in a fresh interpreter, so
most of these run a script in a subprocess. The host imports the module from
its package, so a script that needs the first load to itself keeps the module
out while it imports the host (a finder hands out an empty stand-in), then
loads the real one.
"""

import importlib
import sys
import textwrap

import pytest

import calvora as cv
import support
from calvora.transpiler.core import InstanceData, VariableMap
from calvora.transpiler.core.substitute.linear_substitute import substitute as host
from calvora.transpiler.exceptions import SubstituteException

pytestmark = pytest.mark.compiled_only

NAME = support.LEAF
ph_module = importlib.import_module(support.LINEAR + ".substitute_ph_expr")
CLASSES = [
    "calvora.expression.variables.variable.Subscripts",
    "calvora.expression.variables.variable.Element",
    "calvora.expression.expression.Number",
    "calvora.expression.variables.variable.ArrayShape",
    "calvora.expression.variables.variable.Placeholder",
    "calvora.expression.variables.deci_vars.DecisionVariable",
]

# Imports the host with the module kept out; leaves `dispatch`, `host` and
# helpers behind for the script.
PRELUDE = (
    support.keep_out_source(support.LEAF)
    + """
import json
NAME = LEAF
import calvora.transpiler.core.substitute.linear_substitute as linear
del linear.leaf_rules
from calvora.transpiler.core.substitute.linear_substitute import substitute as host
dispatch = host._linear_substitute_dispatch

def qualname(cls):
    return cls.__module__ + "." + cls.__qualname__

def added_since(before):
    return {qualname(k): v for k, v in dispatch.registry.items() if k not in before}

def emit(**facts):
    print(json.dumps(facts))
"""
)


def run(tmp_path, code, prelude=True):
    # the module names (LEAF, ...) are bound in every script
    head = PRELUDE if prelude else support.names_source()
    return support.run_json(tmp_path, head + textwrap.dedent(code))


def test_the_first_import_registers_six_handlers(tmp_path):
    facts = run(
        tmp_path,
        """
        before = dict(dispatch.registry)
        module = importlib.import_module(NAME)
        added = added_since(before)
        registered = list(added.values())
        emit(
            added=list(added),
            kept=all(dispatch.registry[k] is v for k, v in before.items()),
            modules=[f.__module__ for f in registered],
            annotations=[f.__annotations__["expression"] for f in registered],
            last_is_scalar_handler=module._ is dispatch.registry[calvora.DecisionVariable],
            bound_value_registered=any(f is module._get_bound_value for f in dispatch.registry.values()),
            globals_are_the_namespace=all(f.__globals__ is vars(module) for f in registered),
        )
    """,
    )
    assert facts["added"] == CLASSES
    assert facts["kept"]
    assert facts["modules"] == [NAME] * 6
    assert facts["annotations"] == [
        "cv.expression.variables.variable.Subscripts",
        "cv.expression.variables.variable.Element",
        "cv.expression.expression.Number",
        "cv.expression.variables.ArrayShape",
        "cv.expression.variables.Placeholder",
        "cv.expression.variables.DecisionVariable",
    ]
    assert facts["last_is_scalar_handler"]
    assert not facts["bound_value_registered"]
    assert facts["globals_are_the_namespace"]


def test_the_host_import_leaves_the_handlers_registered(leaf_rules):
    registry = host._linear_substitute_dispatch.registry
    ours = [
        (cls.__module__ + "." + cls.__qualname__, f)
        for cls, f in registry.items()
        if getattr(f, "__module__", None) == NAME
    ]
    assert [name for name, _ in ours] == CLASSES
    assert all(f.__globals__ is vars(leaf_rules) for _, f in ours)
    assert leaf_rules._get_bound_value not in list(registry.values())


def test_registration_calls_and_what_underscore_holds(tmp_path):
    # `register` is called once per handler with the function alone; `_` is
    # bound to what each call returns, and the dispatcher is looked up anew
    # for each registration.
    facts = run(
        tmp_path,
        """
        calls = []

        class Collector:
            def __init__(self, name):
                self.name = name
            def register(self, *args, **kwargs):
                calls.append((self.name, len(args), sorted(kwargs), args[0].__name__,
                              list(args[0].__annotations__.values())[0]))
                if len(calls) == 1:
                    # the module being loaded is in sys.modules while its body runs
                    sys.modules[NAME]._linear_substitute_dispatch = Collector("second")
                return ("token", len(calls))

        host._linear_substitute_dispatch = Collector("first")
        module = importlib.import_module(NAME)
        emit(calls=calls, underscore=list(module._),
             bound_value=module._get_bound_value.__name__)
    """,
    )
    assert facts["calls"] == [
        ["first", 1, [], "_", "cv.expression.variables.variable.Subscripts"],
        ["second", 1, [], "_", "cv.expression.variables.variable.Element"],
        ["second", 1, [], "_", "cv.expression.expression.Number"],
        ["second", 1, [], "_", "cv.expression.variables.ArrayShape"],
        ["second", 1, [], "_", "cv.expression.variables.Placeholder"],
        ["second", 1, [], "_", "cv.expression.variables.DecisionVariable"],
    ]
    assert facts["underscore"] == ["token", 6]
    assert facts["bound_value"] == "_get_bound_value"


NAMESPACE = [
    "cv",
    "LinearSubstitutedExpr",
    "_linear_substitute_dispatch",
    "substitute_ph_expr",
    "SubstituteException",
    "VariableMap",
    "InstanceData",
    "_",
    "_get_bound_value",
]


def test_namespace_names_in_binding_order(tmp_path):
    facts = run(
        tmp_path,
        """
        import json
        from calvora.transpiler.core.substitute.linear_substitute import leaf_rules
        print(json.dumps([k for k in vars(leaf_rules) if not (k.startswith("__") and k.endswith("__"))]))
    """,
        prelude=False,
    )
    assert facts == NAMESPACE


def test_namespace(leaf_rules):
    # (tests that rebind globals can change the order of the dict, not its names)
    assert {k for k in vars(leaf_rules) if not (k.startswith("__") and k.endswith("__"))} == set(NAMESPACE)
    assert leaf_rules.cv is cv and leaf_rules.cv is sys.modules["calvora"]
    assert leaf_rules.LinearSubstitutedExpr is host.LinearSubstitutedExpr
    assert leaf_rules._linear_substitute_dispatch is host._linear_substitute_dispatch
    assert leaf_rules.substitute_ph_expr is ph_module.substitute_ph_expr
    assert leaf_rules.SubstituteException is SubstituteException
    assert leaf_rules.VariableMap is VariableMap and leaf_rules.InstanceData is InstanceData
    assert leaf_rules._ is host._linear_substitute_dispatch.registry[cv.DecisionVariable]
    assert leaf_rules.__name__ == NAME


@pytest.mark.parametrize(
    "module, name",
    [
        ("calvora.transpiler.exceptions", "SubstituteException"),
        ("calvora.transpiler.core", "InstanceData"),
        ("calvora.transpiler.core.substitute.linear_substitute.substitute", "_linear_substitute_dispatch"),
        ("calvora.transpiler.core.substitute.linear_substitute.substitute_ph_expr", "substitute_ph_expr"),
    ],
)
def test_a_missing_name_fails_the_import_before_any_registration(tmp_path, module, name):
    facts = run(
        tmp_path,
        """
        source = importlib.import_module({module!r})
        saved = getattr(source, {name!r})
        delattr(source, {name!r})
        before = dict(dispatch.registry)
        try:
            importlib.import_module(NAME)
        except BaseException as error:
            failure = [type(error).__name__, str(error)]
        else:
            failure = None
        failed = dict(
            failure=failure,
            registered=list(added_since(before)),
            in_sys_modules=NAME in sys.modules,
        )
        setattr(source, {name!r}, saved)
        module = importlib.import_module(NAME)
        emit(failed=failed, retry=list(added_since(before)),
             retry_bound=getattr(module, {name!r}) is saved)
    """.format(module=module, name=name),
    )
    failed = facts["failed"]
    assert failed["failure"][0] == "ImportError"
    assert name in failed["failure"][1]
    # and what the rules need of the host, once
    assert failed["failure"][1].count("leaf_rules needs the host package calvora with its transpiler core") == 1
    assert failed["registered"] == []
    assert not failed["in_sys_modules"]
    assert facts["retry"] == CLASSES
    assert facts["retry_bound"]


def test_running_the_body_for_another_module_object_is_refused(tmp_path):
    facts = run(
        tmp_path,
        """
        import ctypes, json, sys, types
        import calvora
        from calvora.transpiler.core.substitute.linear_substitute import leaf_rules
        from calvora.transpiler.core.substitute.linear_substitute import substitute as host
        dispatch = host._linear_substitute_dispatch
        before = dict(dispatch.registry)
        library = ctypes.PyDLL(leaf_rules.__file__)
        library.PyInit_leaf_rules.restype = ctypes.c_void_p
        definition = library.PyInit_leaf_rules()
        exec_def = ctypes.pythonapi.PyModule_ExecDef
        exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
        exec_def.restype = ctypes.c_int
        try:
            exec_def(types.ModuleType("leaf_rules"), definition)
        except BaseException as error:
            failure = [type(error).__name__, str(error)]
        else:
            failure = None
        print(json.dumps(dict(
            failure=failure,
            unchanged=dict(dispatch.registry) == before,
            same=sys.modules[leaf_rules.__name__] is leaf_rules,
        )))
    """,
        prelude=False,
    )
    assert facts["failure"] == [
        "RuntimeError",
        "Module 'leaf_rules' has already been imported. Re-initialisation is not supported.",
    ]
    assert facts["unchanged"] and facts["same"]

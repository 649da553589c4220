"""What the tests share: the rule modules' names, their plain-Python twins,
putting either implementation in the host's dispatchers, and running a child
interpreter.

Every directory of tests/ can import this module as ``support`` (pytest puts
tests/ on ``sys.path`` for tests/conftest.py), and so can a child process
started with tests/ on its path.

A twin (twin/<name>.py beside tests/) runs as a module of its own in the
host package, ``<package>._twin_<name>``, so that its relative imports
resolve against the host. While its body runs, the dispatcher it registers on
is replaced by a fresh dispatcher of the same kind, which takes the twin's
handlers and leaves the host's own dispatcher as it was; the sum twin sees
the arith twin as its ``.arith_rules``. Twins are not put in ``sys.modules``.
"""

import functools
import importlib
import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import types

ROOT = pathlib.Path(__file__).resolve().parents[1]
TWIN_DIR = ROOT / "twin"

LINEAR = "calvora.transpiler.core.substitute.linear_substitute"
HIGHER = "calvora.transpiler.core.substitute.higher_subsititute"
LEAF = LINEAR + ".leaf_rules"
ARITH = HIGHER + ".arith_rules"
SUM = HIGHER + ".sum_rules"

# module short name: (package, the host module holding the dispatcher, its name)
DISPATCHERS = {
    "leaf_rules": (LINEAR, LINEAR + ".substitute", "_linear_substitute_dispatch"),
    "arith_rules": (HIGHER, HIGHER + ".substitute", "_higher_substitute"),
    "sum_rules": (HIGHER, HIGHER + ".substitute", "_higher_substitute"),
}
SHORT_NAMES = tuple(DISPATCHERS)
# module short name: its full name
FULL_NAMES = {short: package + "." + short for short, (package, _, _) in DISPATCHERS.items()}


def second_names(package, short):
    """Names other than its own under which a rule module's file can be
    loaded as an extension (whose last part names its entry): in another
    package, in the package above its own, and alone at the top (its folder
    on sys.path)."""
    return ["elsewhere." + short, package.rpartition(".")[0] + "." + short, short]


def another_name_refused(full_name, second_name):
    """What a compiled module loaded as ``full_name`` says to a load of its
    library under ``second_name`` (an ImportError)."""
    return (
        "Module '{}' is already loaded as {!r}; it cannot be loaded as {!r} too "
        "(its library holds one module per process).".format(full_name.rpartition(".")[2], full_name, second_name)
    )


def dispatcher(short):
    """The host dispatcher that the module ``short`` registers its handlers on."""
    _, host, name = DISPATCHERS[short]
    return getattr(importlib.import_module(host), name)


def compiled(short):
    """The compiled module ``short`` as the host imported it."""
    package = DISPATCHERS[short][0]
    return importlib.import_module(package + "." + short)


def fresh_dispatcher():
    """A fresh dispatcher of the host's kind, to take a twin's registrations."""

    @functools.singledispatch
    def collector(expression, data, var_map):
        raise NotImplementedError

    return collector


def load_twin(short, arith=None):
    """Run twin/<short>.py as ``<package>._twin_<short>``; returns (module, registry).

    ``registry`` maps each class the twin registered a handler for to the
    handler. ``arith``, given to the sum twin, stands for its ``.arith_rules``.
    """
    package, host_name, attr = DISPATCHERS[short]
    host = importlib.import_module(host_name)
    spec = importlib.util.spec_from_file_location(package + "._twin_" + short, str(TWIN_DIR / (short + ".py")))
    module = importlib.util.module_from_spec(spec)
    assert module.__package__ == package
    collector = fresh_dispatcher()
    saved = getattr(host, attr)
    sibling = package + ".arith_rules"
    saved_sibling = sys.modules.get(sibling)
    setattr(host, attr, collector)
    if arith is not None:
        sys.modules[sibling] = arith
    try:
        spec.loader.exec_module(module)
    finally:
        setattr(host, attr, saved)
        if arith is not None:
            sys.modules[sibling] = saved_sibling
    registry = {cls: fn for cls, fn in collector.registry.items() if cls is not object}
    return module, registry


def compiled_registry(short):
    """The handlers of the compiled module ``short`` in its host dispatcher, by class."""
    module = compiled(short)
    return {
        cls: fn for cls, fn in dispatcher(short).registry.items() if getattr(fn, "__module__", None) == module.__name__
    }


class Implementation:
    """One side: the three modules and the handlers each registers, by class.

    ``side`` is "compiled" or "twin"; ``modules[short]`` is the module and
    ``registries[short]`` its handlers; ``leaf``, ``arith`` and ``sum`` name
    the modules.
    """

    def __init__(self, side, modules, registries):
        self.side = side
        self.modules = modules
        self.registries = registries
        self.leaf = modules["leaf_rules"]
        self.arith = modules["arith_rules"]
        self.sum = modules["sum_rules"]

    def __repr__(self):
        return "<{} rules>".format(self.side)

    def install(self):
        """Put this side's handlers in the host's dispatchers; returns a function
        that puts back what was there."""
        saved = []
        for short, registry in self.registries.items():
            target = dispatcher(short)
            for cls, fn in registry.items():
                saved.append((target, cls, target.registry[cls]))
                target.register(cls, fn)

        def restore():
            for target, cls, fn in reversed(saved):
                target.register(cls, fn)

        return restore


@functools.cache
def implementation(side):
    """The "compiled" or the "twin" side, made once per process."""
    if side == "compiled":
        modules = {short: compiled(short) for short in SHORT_NAMES}
        registries = {short: compiled_registry(short) for short in SHORT_NAMES}
    elif side == "twin":
        modules, registries = {}, {}
        for short in SHORT_NAMES:
            modules[short], registries[short] = load_twin(short, arith=modules.get("arith_rules"))
    else:
        raise ValueError(side)
    return Implementation(side, types.MappingProxyType(modules), types.MappingProxyType(registries))


SIDES = ("compiled", "twin")


def keep_namespaces(modules):
    """Notes the modules' namespaces; returns a function that puts each back
    as it was, in its order. A global deleted and set again (monkeypatch's
    delattr, undone) would come last, and a later test in the same process
    would see the namespace in another order."""
    saved = [(vars(module), list(vars(module).items())) for module in modules]

    def restore():
        for namespace, items in saved:
            now = list(namespace.items())
            if len(now) != len(items) or any(a[0] != b[0] or a[1] is not b[1] for a, b in zip(now, items)):
                namespace.clear()
                namespace.update(items)

    return restore


def names_source():
    """Source that binds this module's names of the packages and the rule
    modules (LINEAR, HIGHER, LEAF, ARITH, SUM) in a child script."""
    names = ("LINEAR", "HIGHER", "LEAF", "ARITH", "SUM")
    return "".join("{} = {!r}\n".format(name, globals()[name]) for name in names)


_KEEP_OUT = """
import importlib, importlib.machinery, sys


class KeepOut:
    \"\"\"A finder that hands out an empty stand-in for each module named.\"\"\"

    def __init__(self, names):
        self.names = set(names)

    def find_spec(self, fullname, path=None, target=None):
        if fullname in self.names:
            return importlib.machinery.ModuleSpec(fullname, self)
        return None

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        pass


def import_host_without(*names):
    \"\"\"Imports the host package with the modules named kept out; their
    stand-ins leave sys.modules again (the package keeps them as attributes
    until the real modules are imported). Returns the package.\"\"\"
    keep_out = KeepOut(names)
    sys.meta_path.insert(0, keep_out)
    try:
        package = importlib.import_module("calvora")
    finally:
        sys.meta_path.remove(keep_out)
    for name in names:
        del sys.modules[name]
    return package
"""


def keep_out_source(*names):
    """Source for the start of a child script that needs the first load of the
    rule modules ``names`` to itself: the host package imports with empty
    stand-ins for them, which are then dropped. Binds ``calvora`` and the
    names of ``names_source``."""
    return names_source() + _KEEP_OUT + "calvora = import_host_without({})\n".format(", ".join(map(repr, names)))


def run_python(args, cwd, timeout=120, env=None):
    """Run this interpreter on ``args`` in ``cwd``, a folder outside the source
    tree (whose calvora/ lacks the compiled modules); the completed process,
    its output as text. ``env`` adds to this process's environment."""
    environ = dict(os.environ)
    environ.update(env or {})
    return subprocess.run(
        [sys.executable] + [str(a) for a in args],
        cwd=str(cwd),
        env=environ,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def run_code(cwd, code, *args):
    """Run ``code`` (dedented) in a fresh interpreter, which must succeed; its standard output."""
    done = run_python(["-c", textwrap.dedent(code)] + list(args), cwd)
    assert done.returncode == 0, done.stderr
    return done.stdout


def run_json(cwd, code, *args):
    """``run_code`` for code that prints one JSON document last; that document."""
    return json.loads(run_code(cwd, code, *args).strip().splitlines()[-1])


# --- spies of the leaf handlers --------------------------------------------
# The handlers read their module globals at call time: a test puts these in
# place of the module's ``LinearSubstitutedExpr`` and ``substitute_ph_expr``
# and hands them as the instance data and the variable map
# (tests/leaf/conftest.py makes them fixtures). What a spy sees goes into one
# ``trace`` list: attribute reads as strings ("data.get_value"), calls as
# tuples ("get_value", uuid, subscripts).


class SpyResult:
    """Stands in for ``LinearSubstitutedExpr``: keeps how it was called."""

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = kwargs

    @property
    def form(self):
        # (positional args, keyword items in order), for exact comparisons
        return self.args, list(self.kwargs.items())


class Val:
    """A subscript or bound expression: the spy evaluator returns ``value``.

    ``operatable`` is what ``is_operatable()`` answers; a bound that is not
    operatable is read from the data under ``uuid``.
    """

    def __init__(self, value=None, operatable=True, uuid=None):
        self.value = value
        self.operatable = operatable
        self.uuid = uuid

    def is_operatable(self):
        return self.operatable

    def __repr__(self):
        return "Val({!r})".format(self.value if self.uuid is None else self.uuid)


class Traced:
    """Mixin: logs every read of a public attribute as "<name>.<attr>"."""

    def __getattribute__(self, attr):
        if not attr.startswith("_"):
            log = object.__getattribute__(self, "_trace")
            log.append("{}.{}".format(object.__getattribute__(self, "_name"), attr))
        return object.__getattribute__(self, attr)


def traced(trace, name, base=object, **attrs):
    """An instance of a subclass of ``base`` whose attribute reads are traced.

    The attributes are set without running ``base.__init__``.
    """
    cls = type("Traced" + base.__name__, (Traced, base), {})
    obj = object.__new__(cls)
    object.__setattr__(obj, "_trace", trace)
    object.__setattr__(obj, "_name", name)
    for key, value in attrs.items():
        object.__setattr__(obj, key, value)
    return obj


class SpyData(Traced):
    """Instance data whose mappings are plain dicts and whose reads are traced.

    ``values`` maps (uuid, subscripts) to what ``get_value`` returns.
    """

    def __init__(self, trace, fixed_variables=None, indices=None, values=None, tensor_data=None, jagged_data=None):
        object.__setattr__(self, "_trace", trace)
        object.__setattr__(self, "_name", "data")
        self.fixed_variables = {} if fixed_variables is None else fixed_variables
        self.indices = {} if indices is None else indices
        self.values = {} if values is None else values
        self.tensor_data = {} if tensor_data is None else tensor_data
        self.jagged_data = {} if jagged_data is None else jagged_data

    def get_value(self, uuid, subscripts):
        object.__getattribute__(self, "_trace").append(("get_value", uuid, subscripts))
        return object.__getattribute__(self, "values")[uuid, subscripts]


class SpyVarMap:
    """Variable map that logs registrations and returns ``index`` for each."""

    def __init__(self, trace, index=7):
        self.trace = trace
        self.index = index

    def add_variable(self, label, subscripts):
        self.trace.append(("add_variable", label, subscripts))
        return self.index

    def add_int_variable(self, label, subscripts, lower, upper):
        self.trace.append(("add_int_variable", label, subscripts, lower, upper))
        return self.index


class Untouchable:
    """A variable map for handlers that must not use it: any attribute read fails."""

    def __getattribute__(self, attr):
        raise AssertionError("the variable map was read: {}".format(attr))


def calls(trace):
    """The calls in a trace, without the attribute reads."""
    return [entry for entry in trace if isinstance(entry, tuple)]


def build_record(module):
    """A compiled module's ``__build__`` as a dict: the project's CMake options
    as the compiler got them (``CALVORA_STACK_FALLBACK``: "ON" or "OFF", ...),
    ``sanitizers`` ("none", or those built with: "thread", "address,undefined"),
    ``config``, ``stack-bounds``, what its stack check reads as built:
    "interpreter" (no check of its own on this version), "none", or the
    platform's call (``pthread_getattr_np``, ...), and ``free-threaded``
    ("yes" for a build without the lock, else "no")."""
    return dict(item.split("=", 1) for item in module.__build__.split())


def stack_unbounded():
    """True where deep rule recursion on a small stack has no guard but the
    interpreter's C-level counter: 3.12 and 3.13 with compiled modules built
    to read no stack bounds (CALVORA_STACK_FALLBACK=ON, the way of a platform
    with none known), as the loaded modules' build record says. Before 3.12
    plain Python code overflows small stacks too; from 3.14 the interpreter's
    guard measures the stack itself."""
    if not (3, 12) <= sys.version_info < (3, 14):
        return False
    return build_record(compiled("leaf_rules"))["stack-bounds"] == "none"

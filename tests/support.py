"""What the tests share: the rule modules' names, their plain-Python twins,
and putting either implementation in the host's dispatchers.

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
import pathlib
import sys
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


def dispatcher(short):
    """The host dispatcher that the module ``short`` registers its handlers on."""
    _, host, name = DISPATCHERS[short]
    return getattr(importlib.import_module(host), name)


def compiled(short):
    """The compiled module ``short`` as the host imported it."""
    package = DISPATCHERS[short][0]
    return importlib.import_module(package + "." + short)


def _collector():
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
    collector = _collector()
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


@functools.lru_cache(maxsize=None)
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

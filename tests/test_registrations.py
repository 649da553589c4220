"""Each rule module is listed alike everywhere: the handlers it registers on
its host dispatcher, its public functions, its type stub, its twin and the
cases of the reliability sweeps (tests/reliability/reliability_cases.py).

A handler or function added to one place and missed in another fails here,
naming what is missing from where.
"""

import ast
import pathlib
import sys

import pytest

import support

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "reliability"))
import reliability_cases as rc


def functions(module):
    """The names of the functions a module defines itself (not the ones it imports)."""
    return {
        name
        for name, value in vars(module).items()
        if callable(value) and not isinstance(value, type) and getattr(value, "__module__", None) == module.__name__
    }


def stub_functions(module):
    """The names of the functions the module's installed type stub declares."""
    stub = pathlib.Path(module.__file__).parent / (module.__name__.rpartition(".")[2] + ".pyi")
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    return {node.name for node in tree.body if isinstance(node, ast.FunctionDef)}


def covered_functions():
    """The functions that the reliability cases call."""
    found = set()
    for case in rc.all_cases():
        function = case.build()[0]
        found.add(id(function))
    return found


def require_alike(places):
    """``places`` maps where to the set of what is there; fails naming each
    item that some place lacks."""
    everything = set().union(*places.values())
    lacking = [
        "{} is missing from {}".format(item, where)
        for where, present in places.items()
        for item in sorted(everything - present, key=str)
    ]
    if lacking:
        pytest.fail("\n".join(lacking), pytrace=False)


@pytest.mark.parametrize("short", support.SHORT_NAMES)
def test_registered_handlers_agree(short):
    compiled = support.implementation("compiled").registries[short]
    twin = support.implementation("twin").registries[short]
    places = {
        "the compiled module's registrations on " + support.DISPATCHERS[short][2]: {cls.__name__ for cls in compiled},
        "the twin's registrations": {cls.__name__ for cls in twin},
    }
    require_alike(places)


@pytest.mark.parametrize("short", support.SHORT_NAMES)
def test_public_functions_agree(short):
    compiled = support.compiled(short)
    ours = functions(compiled)
    # a twin may keep private helpers of its own
    twin = {
        name
        for name in functions(support.implementation("twin").modules[short])
        if name in ours or not name.startswith("_")
    }
    places = {
        "the compiled module " + compiled.__name__: ours,
        "its type stub": stub_functions(compiled),
        "its twin twin/{}.py".format(short): twin,
    }
    require_alike(places)


@pytest.mark.parametrize("short", support.SHORT_NAMES)
def test_the_reliability_cases_call_every_function_and_handler(short):
    compiled = support.compiled(short)
    covered = covered_functions()
    # by identity: the module's last handler is also its function `_`
    wanted = {id(value): name for name, value in vars(compiled).items() if name in functions(compiled)}
    for cls, fn in support.implementation("compiled").registries[short].items():
        wanted[id(fn)] = "the handler of " + cls.__name__
    lacking = sorted(name for key, name in wanted.items() if key not in covered)
    if lacking:
        pytest.fail(
            "\n".join(
                "{} of {} is missing from tests/reliability/reliability_cases.py".format(name, short)
                for name in lacking
            ),
            pytrace=False,
        )

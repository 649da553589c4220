"""What the host's packages export: ``__all__`` names what each one offers."""

import importlib
import types

import pytest

import calvora

PACKAGES = [
    "calvora",
    "calvora.expression",
    "calvora.expression.variables",
    "calvora.models",
    "calvora.transpiler",
    "calvora.transpiler.core",
    "calvora.transpiler.core.substitute",
    "calvora.transpiler.core.substitute.higher_subsititute",
    "calvora.transpiler.core.substitute.linear_substitute",
]


@pytest.mark.parametrize("name", PACKAGES)
def test_all_names_exactly_the_public_names(name):
    package = importlib.import_module(name)
    exported = package.__all__
    assert len(set(exported)) == len(exported), exported
    assert [n for n in exported if not hasattr(package, n)] == []
    # Modules are bound as attributes by any import of them, so only the
    # other public names must all be listed.
    public = {n for n, v in vars(package).items() if not n.startswith("_") and not isinstance(v, types.ModuleType)}
    assert sorted(public - set(exported)) == []


def test_star_import_gives_the_exports():
    names = {}
    exec("from calvora import *", names)
    assert {n for n in names if n != "__builtins__"} == set(calvora.__all__)

"""A rule module's file loaded under a name other than its own, on both
sides: the module loaded first keeps its spec, its name and its namespace,
and the second name gets a module of that name or an ImportError, never the
first module. (The compiled modules refuse it; their message, and a reload of
the first module after it, are in tests/test_loading.py.)
"""

import importlib
import importlib.util

import pytest

import support

KEPT = ("__spec__", "__name__", "__loader__", "__file__", "__package__")
# Each module with each second name: those an extension can be loaded under,
# and one beside it under another name, which the compiled modules' entry
# does not fit and under which the twin loads.
SECOND_NAMES = [
    (short, name)
    for short, (package, _, _) in support.DISPATCHERS.items()
    for name in support.second_names(package, short) + [package + "." + short + "_again"]
]


@pytest.mark.parametrize("short, name", SECOND_NAMES, ids=["{}-as-{}".format(*case) for case in SECOND_NAMES])
def test_a_second_name_leaves_the_first_module_whole(implementation, short, name, monkeypatch):
    first = implementation.modules[short]
    _, host, attr = support.DISPATCHERS[short]
    kept = {key: getattr(first, key) for key in KEPT}
    namespace = list(vars(first).items())
    # a body that runs again registers on a dispatcher of its own
    monkeypatch.setattr(importlib.import_module(host), attr, support.fresh_dispatcher())
    spec = importlib.util.spec_from_file_location(name, first.__file__)
    try:
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(second)
    except ImportError:
        second = None
    finally:
        taken = {key: getattr(first, key) for key in KEPT}
        for key, value in kept.items():  # for the tests after this one
            setattr(first, key, value)
    assert {key: value for key, value in taken.items() if value is not kept[key]} == {}
    now = list(vars(first).items())
    assert len(now) == len(namespace) and all(a[0] == b[0] and a[1] is b[1] for a, b in zip(now, namespace))
    if second is not None:
        assert second is not first
        assert (second.__name__, second.__spec__) == (name, spec)

"""The whole suite's fixtures: which implementation of the rule modules runs.

Each behaviour test of leaf_rules, arith_rules and sum_rules takes the
fixture ``implementation`` (directly or through the fixtures of its
directory) and so runs twice: on the compiled modules and on their
plain-Python twins (see support.py). A test that only makes sense for the
compiled modules (allocation failure, the function type's own protocol,
reference counts, loading the extension) carries ``@pytest.mark.compiled_only``
and runs once. ``--rules-side compiled`` (or ``twin``) runs one side alone,
as the memory checkers do; the header of the run says which.
"""

import importlib
import importlib.util
import pathlib

import pytest

import support

_SOURCE = pathlib.Path(__file__).resolve().parents[1] / "calvora"


def _check_host():
    # Run from the work tree, the source calvora/ comes first on sys.path and
    # lacks the compiled modules; its import then fails half-way through.
    try:
        for name in (support.LEAF, support.ARITH, support.SUM):
            importlib.import_module(name)
    except ImportError as error:
        found = importlib.util.find_spec("calvora")
        where = (found.origin if found else None) or "nowhere"
        shadowed = pathlib.Path(where).resolve().parent == _SOURCE
        pytest.exit(
            "the rule modules cannot be imported ({}: {}); calvora comes from {}{}. "
            "Run the suite with ./dev test, which builds the modules and runs the "
            "installed package.".format(
                type(error).__name__,
                error,
                where,
                " (the source tree, which has no compiled modules)" if shadowed else "",
            ),
            returncode=4,
        )


def pytest_configure(config):
    # registered here, not in pyproject.toml: the wheels' test run uses a copy
    # of tests/ alone
    config.addinivalue_line(
        "markers",
        "compiled_only: a test of the compiled rule modules alone (their function type, allocation "
        "failure, reference counts, loading); it does not run on the twins",
    )
    _check_host()


def pytest_addoption(parser):
    parser.addoption(
        "--rules-side",
        choices=("both",) + support.SIDES,
        default="both",
        help="run the behaviour tests of the rule modules on the compiled modules, the twins, or both",
    )


def _sides(config):
    chosen = config.getoption("--rules-side")
    return support.SIDES if chosen == "both" else (chosen,)


def pytest_report_header(config):
    return "rule modules under test: " + ", ".join(_sides(config))


def pytest_generate_tests(metafunc):
    if "implementation" not in metafunc.fixturenames:
        return
    sides = _sides(metafunc.config)
    if metafunc.definition.get_closest_marker("compiled_only") is not None:
        sides = [side for side in sides if side == "compiled"]
    metafunc.parametrize("implementation", sides, indirect=True, scope="session")


@pytest.fixture(scope="session")
def implementation(request):
    """The rule modules of one side: ``.leaf``, ``.arith``, ``.sum`` (support.Implementation)."""
    return support.implementation(request.param)


@pytest.fixture
def installed_rules(implementation):
    """``implementation`` with its handlers in the host's dispatchers for the test."""
    restore = implementation.install()
    yield implementation
    restore()


@pytest.fixture
def namespaces_kept(monkeypatch):
    """``monkeypatch``, undone when the test ends, after which the rule
    modules' namespaces of both sides are put back in their order (see
    support.keep_namespaces): for tests that delete a module global."""
    # the compiled modules as imported: support.implementation("compiled")
    # reads the dispatchers, which may hold the twin's handlers at this point
    modules = [support.compiled(short) for short in support.SHORT_NAMES]
    modules += support.implementation("twin").modules.values()
    restore = support.keep_namespaces(modules)
    yield monkeypatch
    monkeypatch.undo()
    restore()

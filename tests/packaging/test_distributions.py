"""The two distributions: the rules' wheel beside a host, and the modules' versions.

The rules' wheel (the project at the top of the repository) must install into
an environment that already holds a host package ``calvora`` without touching
any file of the host, and uninstalling it must give the host back as it was.
The wheel is $CALVORA_RULES_WHEEL where set (CI hands in the repaired one);
otherwise it is built from the source tree beside the tests, in
$CALVORA_RULES_WHEEL_BUILD_DIR where set (./dev names a folder of its own
beside its build directory, kept from run to run, so that little is
compiled again), never in the build directory of the modules under test.
"""

import collections
import fcntl
import functools
import hashlib
import importlib
import importlib.metadata
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import zipfile

import pytest

import calvora
import hostcopy
import support

ROOT = pathlib.Path(__file__).resolve().parents[2]
PACKAGES = {short: package for short, (package, _, _) in support.DISPATCHERS.items()}
# The files the rules add to the host, relative to the host package. No
# py.typed among them: the marker sits at the top of a package and speaks for
# all of it, and the top package is the host's, whose own marker (the
# stand-in ships one) is what lets type checkers read the rules' stubs.
RULE_FILES = sorted(
    "/".join(package.split(".")[1:] + [name + ext])
    for name, package in PACKAGES.items()
    for ext in (sysconfig.get_config_var("EXT_SUFFIX"), ".pyi")
)
DISTRIBUTIONS = ("calvora-rules", "calvora-rules-standin")


@functools.cache
def recorded_files():
    """{real path: names of the installed distributions whose records list it}."""
    found = collections.defaultdict(list)
    for dist in importlib.metadata.distributions():
        for f in dist.files or ():
            found[os.path.realpath(dist.locate_file(f))].append(dist.metadata["Name"])
    return found


@pytest.mark.parametrize("name", sorted(PACKAGES))
def test_version_is_that_of_the_distribution_holding_the_module(name):
    module = importlib.import_module(PACKAGES[name] + "." + name)
    found = recorded_files().get(os.path.realpath(module.__file__), [])
    assert len(found) == 1 and found[0] in DISTRIBUTIONS, (module.__file__, found)
    assert module.__version__ == importlib.metadata.version(found[0])


@pytest.fixture(scope="module")
def rules_wheel(tmp_path_factory):
    given = os.environ.get("CALVORA_RULES_WHEEL")
    if given:
        return pathlib.Path(given)
    if not (ROOT / "CMakeLists.txt").is_file():
        pytest.skip("no rules wheel in CALVORA_RULES_WHEEL and no source tree to build one from")
    pytest.importorskip("scikit_build_core")
    out = tmp_path_factory.mktemp("rules-wheel")
    build_dir = pathlib.Path(os.environ.get("CALVORA_RULES_WHEEL_BUILD_DIR") or tmp_path_factory.mktemp("rules-build"))
    build_dir.mkdir(parents=True, exist_ok=True)
    command = [
        sys.executable,
        "-m",
        "pip",
        "wheel",
        "-q",
        "--no-deps",
        "--no-build-isolation",
        "-w",
        str(out),
        "-C",
        "build-dir=" + str(build_dir),
        str(ROOT),
    ]
    # The workers of a parallel run take turns in one build directory.
    with open(str(build_dir / ".rules-wheel.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = subprocess.run(command, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    (wheel,) = out.glob("calvora_rules-*.whl")
    return wheel


def test_the_rules_wheel_holds_only_the_modules_and_their_stubs(rules_wheel):
    with zipfile.ZipFile(str(rules_wheel)) as wheel:
        names = [n for n in wheel.namelist() if not n.endswith("/")]  # auditwheel adds folders
    info = [n for n in names if n.split("/")[0].endswith(".dist-info")]
    assert sorted(set(names) - set(info)) == ["calvora/" + f for f in RULE_FILES]
    name, version = rules_wheel.name.split("-")[:2]
    assert name == "calvora_rules"
    assert {n.split("/")[0] for n in info} == {name + "-" + version + ".dist-info"}


def python_output(python, code):
    # Isolated (-I): neither the working directory nor PYTHON* variables count.
    done = subprocess.run(
        [str(python), "-I", "-B", "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()[-1]


def pip(python, *args):
    # This environment's pip acts on the other one, which has none of its own.
    done = subprocess.run(
        [sys.executable, "-m", "pip", "--python", str(python), "--disable-pip-version-check"] + list(args),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def snapshot(root):
    """Every file below ``root`` (bytecode caches aside) with the hash of its content."""
    return {
        str(p.relative_to(root)): hashlib.sha256(p.read_bytes()).hexdigest()
        for p in sorted(root.rglob("*"))
        if p.is_file() and "__pycache__" not in p.parts
    }


def fresh_env(tmp_path):
    """A fresh environment without pip; numpy, which the host imports, and
    setuptools, which builds an editable host, are reached through a .pth
    file. Returns (python, site)."""
    env = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(env)], check=True, timeout=120)
    python = env / "bin" / "python"
    site = pathlib.Path(python_output(python, "import sysconfig; print(sysconfig.get_paths()['platlib'])"))
    deps = tmp_path / "deps"
    deps.mkdir()
    for module in ("numpy", "setuptools", "_distutils_hack"):
        try:
            found = importlib.import_module(module)
        except ImportError:
            continue
        origin = pathlib.Path(found.__file__).resolve().parent
        # The metadata too: setuptools finds its commands by entry points.
        extra = [origin.parent / (origin.name + ".libs")] + sorted(origin.parent.glob(origin.name + "-*.dist-info"))
        for path in [origin] + extra:
            if path.exists() and not (deps / path.name).exists():
                (deps / path.name).symlink_to(path)
    (site / "host-deps.pth").write_text(str(deps) + "\n")
    return python, site


@pytest.fixture
def host_env(tmp_path):
    """A fresh environment whose site-packages holds a host: a copy of the
    stand-in without the rule modules, plus a marker file. Returns (python, site)."""
    python, site = fresh_env(tmp_path)
    # Under an editable install the package spans the source tree and site-packages.
    host = hostcopy.copy_host(calvora.__path__, site)
    (host / "HOST_MARKER").write_text("a file of the host\n")
    return python, site


EDITABLE_HOST_PROJECT = """
[build-system]
requires = ["setuptools>=70.1"]
build-backend = "setuptools.build_meta"

[project]
name = "calvora"
version = "0.0.1"

[tool.setuptools.packages.find]
include = ["calvora*"]
"""


# setuptools finds an editable host through a finder of its own where the
# package sits at the top of the project, through a path entry in a .pth
# file where it sits in src/.
EDITABLE_LAYOUTS = {"flat": ("", "."), "src": ("src", "src")}


@pytest.fixture(params=sorted(EDITABLE_LAYOUTS))
def editable_host(tmp_path, request):
    """A host maintainer's set-up: a fresh environment with a copy of the
    stand-in host (without the rule modules) installed from its own source
    tree in editable mode by setuptools. Returns (python, the source calvora/)."""
    pytest.importorskip("setuptools", minversion="70.1")
    folder, where = EDITABLE_LAYOUTS[request.param]
    python, _ = fresh_env(tmp_path)
    project = tmp_path / "host-project"
    (project / folder).mkdir(parents=True)
    (project / "pyproject.toml").write_text(EDITABLE_HOST_PROJECT + 'where = ["{}"]\n'.format(where))
    source = hostcopy.copy_host(calvora.__path__, project / folder)
    pip(python, "install", "--no-index", "--no-deps", "--no-build-isolation", "-e", str(project))
    # (Found, not imported: the host imports the rules, which it lacks yet.)
    found = python_output(python, "import importlib.util; print(importlib.util.find_spec('calvora').origin)")
    assert found == str(source / "__init__.py")
    return python, source


CHECK_HOST = """
import json
import calvora as cv
from calvora.transpiler.core.substitute.linear_substitute import leaf_rules, substitute as linear
from calvora.transpiler.core.substitute.higher_subsititute import arith_rules, sum_rules, substitute as higher
x = cv.Binary("x", shape=(2,))
print(json.dumps({
    "leaf": sorted(cls.__name__ for cls, handler in linear._linear_substitute_dispatch.registry.items()
                   if getattr(handler, "__module__", None) == leaf_rules.__name__),
    "binary": higher._higher_substitute.registry[cv.BinaryOperator] is arith_rules.binary_substitute,
    "sum": higher._higher_substitute.registry[cv.SumOperator] is sum_rules._,
    "files": [m.__file__ for m in (leaf_rules, arith_rules, sum_rules)],
    "terms": repr(cv.substitute(3 * x[1] + 1, cv.InstanceData())[:2]),
}))
"""


def test_the_rules_install_beside_a_host_and_uninstall_leaving_it_intact(rules_wheel, host_env):
    python, site = host_env
    host_before = snapshot(site / "calvora")
    site_before = set(os.listdir(str(site)))

    pip(python, "install", "--no-index", "--no-deps", str(rules_wheel))
    host_after = snapshot(site / "calvora")
    assert sorted(set(host_after) - set(host_before)) == RULE_FILES
    assert {k: host_after[k] for k in host_before} == host_before
    (info,) = set(os.listdir(str(site))) - site_before
    assert info.startswith("calvora_rules-") and info.endswith(".dist-info")

    facts = json.loads(python_output(python, CHECK_HOST))
    assert facts.pop("leaf") == sorted(
        ["Subscripts", "Element", "Number", "ArrayShape", "Placeholder", "DecisionVariable"]
    )
    assert all(f.startswith(str(site / "calvora") + os.sep) for f in facts.pop("files"))
    assert facts == {"binary": True, "sum": True, "terms": "({(0,): 3.0}, 1.0)"}

    pip(python, "uninstall", "-y", "calvora-rules")
    assert snapshot(site / "calvora") == host_before
    assert set(os.listdir(str(site))) == site_before


def test_the_rules_wheel_beside_an_editable_host_leaves_the_host_without_them(rules_wheel, editable_host):
    # The reason the wheel must never go beside such a host: its files make a
    # folder calvora/ in site-packages without an __init__.py, a namespace
    # package that either wins over the host's editable finder (an empty
    # calvora) or is never looked at (a host without the rules).
    python, _ = editable_host
    pip(python, "install", "--no-index", "--no-deps", str(rules_wheel))
    done = subprocess.run(
        [str(python), "-I", "-B", "-c", textwrap.dedent(CHECK_HOST)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode != 0
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith(("AttributeError", "ImportError", "ModuleNotFoundError")), done.stderr


# The README's recovery after the wheel was installed beside an editable host
# and uninstalled: pip leaves the wheel's empty folders, a calvora/ without
# an __init__.py that can still hide the host; this removes empty folders alone.
RECOVERY = 'find "$(python -c \'import sysconfig; print(sysconfig.get_paths()["platlib"])\')/calvora" -depth -type d -empty -delete'
FOUND_HOST = "import importlib.util; print(importlib.util.find_spec('calvora').origin)"


@pytest.mark.skipif(not (ROOT / "README.md").is_file(), reason="no source tree")
def test_the_readmes_recovery_from_the_wheel_beside_an_editable_host(rules_wheel, editable_host):
    python, source = editable_host
    assert RECOVERY in (ROOT / "README.md").read_text()
    pip(python, "install", "--no-index", "--no-deps", str(rules_wheel))
    pip(python, "uninstall", "-y", "calvora-rules")
    site = pathlib.Path(python_output(python, "import sysconfig; print(sysconfig.get_paths()['platlib'])"))
    env = dict(os.environ, PATH=str(python.parent) + os.pathsep + os.environ["PATH"])
    subprocess.run(["bash", "-c", RECOVERY], env=env, check=True, timeout=60)
    assert not (site / "calvora").exists()
    assert python_output(python, FOUND_HOST) == str(source / "__init__.py")


@pytest.mark.skipif(not (ROOT / "CMakeLists.txt").is_file(), reason="no source tree")
def test_importing_the_source_tree_says_that_it_holds_no_compiled_modules():
    # The README's example run from the top of a clone: Python finds the
    # source tree's calvora/ first (once a misleading "circular import").
    if any(pathlib.Path(folder).resolve() == (ROOT / "calvora").resolve() for folder in calvora.__path__):
        pytest.skip("an editable install: the source tree is the installed host")
    done = subprocess.run(
        [sys.executable, "-B", "-c", "import calvora"], cwd=str(ROOT), capture_output=True, text=True, timeout=120
    )
    assert done.returncode != 0
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: the compiled rule module leaf_rules is not in "), done.stderr
    assert "is the source tree of {}".format(ROOT) in last and "run Python from another folder" in last


@pytest.mark.skipif(not (ROOT / "dev").is_file(), reason="no source tree to build the modules from")
def test_the_rules_built_in_place_into_an_editable_host(editable_host, tmp_path):
    python, source = editable_host
    before = snapshot(source)
    env = dict(os.environ, PYTHON=str(python), BUILD_DIR=str(tmp_path / "build"))
    env.pop("VIRTUAL_ENV", None)
    done = subprocess.run(
        [str(ROOT / "dev"), "build-into", str(source)], env=env, capture_output=True, text=True, timeout=600
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout == ""
    after = snapshot(source)
    assert sorted(set(after) - set(before)) == RULE_FILES
    assert {k: after[k] for k in before} == before

    facts = json.loads(python_output(python, CHECK_HOST))
    assert len(facts.pop("leaf")) == 6
    assert all(f.startswith(str(source) + os.sep) for f in facts.pop("files"))
    assert facts == {"binary": True, "sum": True, "terms": "({(0,): 3.0}, 1.0)"}


# ./dev build-into into a plain copy of the host at `where` (below tmp_path),
# all such builds sharing one build folder, so that only the first compiles.
@pytest.fixture(scope="module")
def into_build_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("into-build") / "build"


def build_into(tmp_path, build_dir, where, **settings):
    host = hostcopy.copy_host(calvora.__path__, tmp_path / where)
    env = dict(os.environ, PYTHON=sys.executable, BUILD_DIR=str(build_dir), **settings)
    env.pop("VIRTUAL_ENV", None)
    before = snapshot(tmp_path)

    def run():
        return subprocess.run(
            [str(ROOT / "dev"), "build-into", str(host)], env=env, capture_output=True, text=True, timeout=600
        )

    return host, before, run


@pytest.mark.skipif(not (ROOT / "dev").is_file(), reason="no source tree to build the modules from")
def test_building_in_place_into_a_path_that_cmake_would_split(tmp_path, into_build_dir):
    # A ';' is CMake's list separator: the path is never handed to it.
    _, before, run = build_into(tmp_path, into_build_dir, "x/host;v2")
    done = run()
    assert done.returncode == 0, done.stderr
    after = snapshot(tmp_path)
    assert sorted(set(after) - set(before)) == ["x/host;v2/calvora/" + f for f in RULE_FILES]
    assert {k: after[k] for k in before} == before


@pytest.mark.skipif(not (ROOT / "dev").is_file(), reason="no source tree to build the modules from")
@pytest.mark.skipif(shutil.which("chattr") is None, reason="needs chattr")
def test_building_in_place_changes_all_six_files_or_none(tmp_path, into_build_dir):
    # A host with modules of an older build, one of which cannot be replaced.
    host, _, run = build_into(tmp_path, into_build_dir, "site")
    for f in RULE_FILES:
        (host / f).write_text("an older build's " + f)
    stuck = host / RULE_FILES[-2]  # the leaf module, placed after the four others
    if subprocess.run(["chattr", "+i", str(stuck)], capture_output=True).returncode != 0:
        pytest.skip("chattr +i is not permitted here")
    before = snapshot(tmp_path)
    try:
        done = run()
    finally:
        subprocess.run(["chattr", "-i", str(stuck)], check=True)
    assert done.returncode == 1, done.stderr
    assert "failed" in done.stderr and "the host is as it was" in done.stderr, done.stderr
    assert snapshot(tmp_path) == before


# What the installer of ./dev build-into runs in: a hook of some of its
# steps (STOP_STEPS, functions by module and name) that, right after step
# number STOP_AT of them has been taken, raises STOP_KIND or sends this
# process that signal, once. It reports on stderr when it has done so.
STOP_HOOK = """
import os, shutil, signal, sys

KIND, AT = os.environ["STOP_KIND"], int(os.environ["STOP_AT"])
taken = [0]


def hooked(module, name):
    real = getattr(module, name)

    def step(*args, **kwargs):
        result = real(*args, **kwargs)
        taken[0] += 1
        if taken[0] == AT:
            print("stopped after {}".format(name), file=sys.stderr)
            if KIND.startswith("SIG"):
                os.kill(os.getpid(), getattr(signal, KIND))
            else:
                raise {"KeyboardInterrupt": KeyboardInterrupt, "OSError": OSError}[KIND]("stopped here")
        return result

    setattr(module, name, step)


for where in os.environ["STOP_STEPS"].split(","):
    module, name = where.split(".")
    hooked({"os": os, "shutil": shutil}[module], name)
"""
EVERY_STEP = "os.mkdir,shutil.copy2,os.link,os.replace,os.remove"


def dev_installer():
    """The installer of ./dev build-into, the Python that it runs on the staged build."""
    text = (ROOT / "dev").read_text()
    return text.split("<<'PLACE'\n", 1)[1].split("\nPLACE\n", 1)[0]


def tree(root):
    """``snapshot`` and the folders below ``root``."""
    return snapshot(root), sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_dir())


@pytest.mark.skipif(not (ROOT / "dev").is_file(), reason="no source tree to build the modules from")
@pytest.mark.parametrize(
    "kind, steps, status",
    [
        ("KeyboardInterrupt", "os.replace", 130),
        ("OSError", "shutil.copy2,os.link,os.replace", 1),
        ("SIGINT", EVERY_STEP, 130),
        ("SIGTERM", EVERY_STEP, 143),
        ("SIGHUP", EVERY_STEP, 129),
    ],
)
@pytest.mark.parametrize("older", [True, False], ids=["over-an-older-build", "first"])
def test_building_in_place_stopped_at_any_step_leaves_the_host_as_it_was_or_wholly_new(
    tmp_path, into_build_dir, kind, steps, status, older
):
    host, _, run = build_into(tmp_path, into_build_dir, "site")
    done = run()  # the six files staged in the build folder, and a first install
    assert done.returncode == 0, done.stderr
    new = tree(tmp_path / "site")
    if older:
        for f in RULE_FILES:
            (host / f).write_text("an older build's " + f)
    else:
        for f in RULE_FILES:
            (host / f).unlink()
    before = tree(tmp_path / "site")
    pristine = tmp_path / "pristine"
    shutil.copytree(str(tmp_path / "site"), str(pristine))
    hook = tmp_path / "hook"
    hook.mkdir()
    (hook / "sitecustomize.py").write_text(STOP_HOOK)
    env = dict(os.environ, PYTHONPATH=str(hook), STOP_KIND=kind, STOP_STEPS=steps)
    command = [sys.executable, "-", str(into_build_dir / "stage" / "calvora"), str(host)]
    outcomes = []
    for at in range(1, 100):
        shutil.rmtree(str(tmp_path / "site"))
        shutil.copytree(str(pristine), str(tmp_path / "site"))
        env["STOP_AT"] = str(at)
        done = subprocess.run(command, input=dev_installer(), env=env, capture_output=True, text=True, timeout=60)
        stopped = "stopped after" in done.stderr
        after = tree(tmp_path / "site")
        if done.returncode == status and after == before:
            assert "the host is as it was" in done.stderr, done.stderr
            outcomes.append("as it was")
        elif after == new and done.returncode in (0, status):
            # a signal that comes once the six are in place is said, and ends the run as it would
            assert (done.returncode == status) == ("once the modules were in place" in done.stderr), done.stderr
            outcomes.append("new")
        else:
            pytest.fail("stopped after step {}: status {}, {}".format(at, done.returncode, done.stderr))
        if not stopped:
            break
    # stopped at each step until the last of those before the six are all in place
    assert outcomes[-1] == "new" and "as it was" in outcomes, outcomes
    assert outcomes.index("new") == outcomes.count("as it was"), outcomes


@pytest.mark.skipif(not (ROOT / "dev").is_file(), reason="no source tree to build the modules from")
def test_building_in_place_interrupted_puts_back_the_older_build(tmp_path, into_build_dir):
    # The whole job, a Ctrl-C coming right after the fifth module is renamed into place.
    hook = tmp_path / "hook"
    hook.mkdir()
    (hook / "sitecustomize.py").write_text(STOP_HOOK)
    stop = dict(PYTHONPATH=str(hook), STOP_KIND="SIGINT", STOP_STEPS="os.replace", STOP_AT="5")
    host, _, run = build_into(tmp_path, into_build_dir, "site", **stop)
    for f in RULE_FILES:
        (host / f).write_text("an older build's " + f)
    before = snapshot(tmp_path)
    done = run()
    assert done.returncode == 130, done.stderr
    assert "interrupted by SIGINT; the host is as it was" in done.stderr, done.stderr
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize(
    "argument, message",
    [
        ("no-such-folder", "no folder"),
        (".", "is not the host package calvora"),
    ],
)
@pytest.mark.skipif(not (ROOT / "dev").is_file(), reason="no source tree to build the modules from")
def test_building_in_place_refuses_what_is_not_a_host(tmp_path, argument, message):
    done = subprocess.run(
        [str(ROOT / "dev"), "build-into", argument], cwd=str(tmp_path), capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 1 and message in done.stderr, done.stderr


@pytest.mark.skipif(not (ROOT / "dev").is_file(), reason="no source tree to build the modules from")
@pytest.mark.parametrize("job", ["demo", "test", "env", "build-into"])
def test_dev_says_when_the_compiler_is_missing_before_making_anything(tmp_path, job):
    # Checked before any environment is made or touched (VENV points at a
    # folder that must stay absent).
    venv = tmp_path / "venv"
    env = dict(os.environ, CXX=str(tmp_path / "no-such-c++"), VENV=str(venv))
    done = subprocess.run([str(ROOT / "dev"), job, "."], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "no C++ compiler: CXX names" in done.stderr and done.stdout == ""
    assert not venv.exists()


@pytest.mark.skipif(not (ROOT / "dev").is_file(), reason="no source tree to build the modules from")
@pytest.mark.parametrize("job", ["test", "env", "tag"])
@pytest.mark.parametrize("asked", ["3.99", "3.1", "2.99.1", "no-such-python", "/no/such/python"])
def test_dev_stops_when_the_interpreter_asked_for_is_not_there(tmp_path, asked, job):
    # Nothing stands in for it (3.1 once took pyenv's 3.13), and nothing is made.
    venv = tmp_path / "venv"
    env = dict(os.environ, PYTHON=asked, VENV=str(venv))
    done = subprocess.run([str(ROOT / "dev"), job], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "no Python interpreter '{}' found".format(asked) in done.stderr and done.stdout == ""
    assert not venv.exists()


@pytest.mark.skipif(not (ROOT / "dev").is_file(), reason="no source tree to build the modules from")
def test_dev_refuses_a_job_it_does_not_know_by_name(tmp_path):
    done = subprocess.run([str(ROOT / "dev"), "tset"], cwd=str(tmp_path), capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and "unknown job 'tset'" in done.stderr, done.stderr


@pytest.mark.skipif(not (ROOT / "dev").is_file(), reason="no source tree to build the modules from")
def test_dev_tag_is_the_interpreters_own(tmp_path):
    # The suffix of every environment the scripts of .ci/ make: a
    # free-threaded build's differs, so that the two never share one.
    env = dict(os.environ, PYTHON=sys.executable)
    done = subprocess.run([str(ROOT / "dev"), "tag"], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    free_threaded = "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""
    assert done.stdout == "cp{}{}{}\n".format(*sys.version_info[:2], free_threaded)


DEFINES_ON_ONE_LINE = "CMAKE_DEFINES holds a line break, which ./dev cannot pass on"


@pytest.mark.skipif(not (ROOT / "dev").is_file(), reason="no source tree to build the modules from")
@pytest.mark.parametrize(
    "settings, message",
    [
        ({"BUILD_TYPE": "Fast"}, "BUILD_TYPE 'Fast' is not a CMake build type"),
        ({"CMAKE_DEFINES": "CALVORA_SANITIZE=ON -DX=1"}, "CMAKE_DEFINES holds '-DX=1', not NAME=VALUE"),
        ({"CMAKE_DEFINES": "CALVORA_SANITIZE"}, "CMAKE_DEFINES holds 'CALVORA_SANITIZE', not NAME=VALUE"),
        # An option of the table would escape ./dev test's record of the options.
        ({"CMAKE_DEFINES": "CALVORA_WERROR=OFF"}, "CMAKE_DEFINES names CALVORA_WERROR, an option of pyproject.toml's"),
        ({"ARGS": "extra"}, "./dev env takes no arguments"),
        # read as one line, the second line's defines were dropped unsaid
        ({"CMAKE_DEFINES": "CALVORA_SANITIZE=ON\nCMAKE_NO_SYSTEM_FROM_IMPORTED=ON"}, DEFINES_ON_ONE_LINE),
        ({"CMAKE_DEFINES": "CALVORA_SANITIZE=ON\r"}, DEFINES_ON_ONE_LINE),
        ({"CMAKE_DEFINES": "X=\x1b[0m"}, "CMAKE_DEFINES holds a control character, which ./dev cannot pass on"),
    ],
    ids=["build-type", "not-a-define", "no-value", "table-option", "arguments", "two-lines", "return", "escape"],
)
def test_dev_env_refuses_settings_it_cannot_pass_before_making_anything(tmp_path, settings, message):
    venv = tmp_path / "venv"
    env = dict(os.environ, VENV=str(venv))
    env.pop("BUILD_TYPE", None)
    env.pop("CMAKE_DEFINES", None)
    env.update(settings)
    args = [str(ROOT / "dev"), "env"] + env.pop("ARGS", "").split()
    done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and message in done.stderr, done.stderr
    assert done.stdout == "" and not venv.exists()


# An interpreter (and the environment's, which `-m venv` makes as a copy of
# it, without a cmake of its own) that only records what ./dev asks of it:
# pip prints to both streams (and fails where FAIL names the step), the demo
# prints its figures.
FAKE_PYTHON = """#!/bin/sh
echo "$*" >>"$0.calls"
case "$*" in
    "-c ") exit 0 ;;
    *Py_GIL_DISABLED*) echo cp39; exit 0 ;;
    "-m venv "*) mkdir -p "$3/bin" && cp "$0" "$3/bin/python" && exit 0 ;;
    *calvora.demo*) echo "demo figures"; exit 0 ;;
esac
echo "pip says on stdout"
echo "pip says on stderr" >&2
case "$*" in *"$FAIL"*) exit 1 ;; esac
exit 0
"""
FAKE_CMAKE = """#!/bin/sh
echo "cmake version $CMAKE_VERSION"
"""


def fake_tools(tmp_path, python, cmake_version, **settings):
    """The environment of a ./dev run with FAKE_PYTHON at `python` and a
    cmake of that version first on PATH, nothing of ./dev's own set but
    `settings`."""
    python.parent.mkdir(parents=True)
    python.write_text(FAKE_PYTHON)
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "cmake").write_text(FAKE_CMAKE)
    for script in (python, tools / "cmake"):
        script.chmod(0o755)
    env = dict(os.environ, CMAKE_VERSION=cmake_version, PATH=str(tools) + os.pathsep + os.environ["PATH"])
    for name in ("VERBOSE", "EDITABLE", "BUILD_TYPE", "CMAKE_DEFINES"):
        env.pop(name, None)
    env.update(settings)
    return env


@pytest.mark.skipif(not (ROOT / "dev").is_file(), reason="no source tree to build the modules from")
@pytest.mark.parametrize(
    "args, cmake_version, fail, pip_shown, cmake_group",
    [
        (["demo"], "3.18.0", "", False, False),
        (["-v", "demo"], "3.25.1", "", True, False),
        (["demo"], "3.17.5", "", False, True),
        (["demo"], "", "", False, True),  # a cmake that reports no version
        (["demo"], "4.0.0", "./standin", True, False),  # a failed build shows its log
        (["demo"], "3.18.0", "lock/build.txt", True, False),
    ],
)
def test_dev_keeps_stdout_for_the_job_and_fetches_cmake_where_needed(
    tmp_path, args, cmake_version, fail, pip_shown, cmake_group
):
    venv = tmp_path / "venv"
    env = fake_tools(tmp_path, venv / "bin" / "python", cmake_version, VENV=str(venv), FAIL=fail or "no step fails")
    done = subprocess.run([str(ROOT / "dev")] + args, env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == (1 if fail else 0), done.stderr
    assert done.stdout == ("" if fail else "demo figures\n")
    assert ("pip says on stdout" in done.stderr) == pip_shown, done.stderr
    assert ("pip says on stderr" in done.stderr) == pip_shown, done.stderr
    calls = (tmp_path / "venv" / "bin" / "python.calls").read_text()
    assert ("lock/cmake.txt" in calls) == cmake_group, calls


CMAKE_TOOLS = ("cmake", "ninja", "ctest", "cpack", "ccmake")


@pytest.fixture
def path_without_cmake(tmp_path):
    """A PATH of one folder that links every command of this PATH but CMake's and ninja."""
    folder = tmp_path / "path"
    folder.mkdir()
    for directory in os.environ["PATH"].split(os.pathsep):
        if not os.path.isdir(directory):
            continue
        for entry in os.scandir(directory):
            link = folder / entry.name
            if entry.name not in CMAKE_TOOLS and os.access(entry.path, os.X_OK) and not os.path.lexists(str(link)):
                link.symlink_to(entry.path)
    return str(folder)


@pytest.mark.skipif(not (ROOT / "dev").is_file(), reason="no source tree to build the modules from")
def test_dev_demo_installs_cmake_and_ninja_where_the_machine_has_none(tmp_path, path_without_cmake):
    # A new environment of this interpreter and no CMake or ninja on PATH: the
    # environment gets both, the build finds them, and the demo runs. (Once
    # `import cmake` was tried from the top of the clone, where the folder
    # cmake/ imports, and the build stopped for want of a CMake.)
    assert shutil.which("cmake", path=path_without_cmake) is None
    # a build folder of the clone's own, kept from run to run, for each interpreter
    venv = tmp_path / "no-cmake-{}".format(hashlib.sha256(sys.executable.encode()).hexdigest()[:12])
    env = dict(os.environ, PATH=path_without_cmake, PYTHON=sys.executable, VENV=str(venv))
    for name in ("VERBOSE", "EDITABLE", "BUILD_TYPE", "CMAKE_DEFINES", "VIRTUAL_ENV"):
        env.pop(name, None)
    done = subprocess.run([str(ROOT / "dev"), "demo"], env=env, capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr
    assert "installing the dependency group 'cmake'" in done.stderr
    assert done.stdout.strip(), done.stdout  # the figures
    for tool in ("cmake", "ninja"):
        assert subprocess.run([str(venv / "bin" / tool), "--version"], capture_output=True).returncode == 0


@pytest.mark.skipif(not (ROOT / "dev").is_file(), reason="no source tree to build the modules from")
@pytest.mark.parametrize(
    "settings, passed",
    [
        ({}, []),
        ({"BUILD_TYPE": "RelWithDebInfo"}, ["cmake.build-type=RelWithDebInfo"]),
        (
            {"CMAKE_DEFINES": " CALVORA_SANITIZE=ON  CMAKE_NO_SYSTEM_FROM_IMPORTED=ON "},
            ["cmake.define.CALVORA_SANITIZE=ON", "cmake.define.CMAKE_NO_SYSTEM_FROM_IMPORTED=ON"],
        ),
        (
            {"CMAKE_DEFINES": "CALVORA_SANITIZE=ON\tCMAKE_NO_SYSTEM_FROM_IMPORTED=ON"},
            ["cmake.define.CALVORA_SANITIZE=ON", "cmake.define.CMAKE_NO_SYSTEM_FROM_IMPORTED=ON"],
        ),
    ],
    ids=["defaults", "build-type", "defines", "tab-separated"],
)
def test_dev_env_makes_the_environment_and_prints_its_path_alone(tmp_path, settings, passed):
    # The environment of the scripts of .ci/: made with the interpreter
    # asked for, at VENV, with the groups of the tests and the stand-in built
    # with the settings given; stdout holds its path and nothing else.
    interpreter = tmp_path / "base" / "python"
    venv = tmp_path / "venv"
    env = fake_tools(
        tmp_path, interpreter, "3.25.0", PYTHON=str(interpreter), VENV=str(venv), FAIL="no step fails", **settings
    )
    done = subprocess.run([str(ROOT / "dev"), "env"], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == str(venv) + "\n"
    assert "-m venv {}".format(venv) in interpreter.with_name("python.calls").read_text()
    calls = (venv / "bin" / "python.calls").read_text().splitlines()
    # Each group from its lock, every file's hash checked; the stand-in then
    # with no dependency of its own (they are the group standin).
    installs = [c for c in calls if c.startswith("-m pip install ") and " -r " in c]
    assert [re.findall(r" -r lock/(\w+)\.txt", c) for c in installs if " -r lock/" in c] == [
        ["pip"],
        ["standin"],
        ["build"],
        ["test"],
    ]
    assert all("--require-hashes" in c for c in installs)
    assert not [c for c in calls if "--group" in c or "--upgrade" in c]
    (build,) = [c for c in calls if c.endswith("./standin")]
    assert build.startswith("-m pip install -v --no-build-isolation --no-deps -C build-dir={}/build/venv ".format(ROOT))
    assert re.findall(r"-C (cmake\.\S+)", build) == passed


@pytest.mark.skipif(not (ROOT / "standin").is_dir(), reason="no source tree")
def test_the_standin_makes_no_sdist_that_cannot_build(tmp_path):
    # Its CMake project and sources lie outside standin/, where no sdist of
    # it reaches: the backend refuses, saying why, and writes nothing.
    pytest.importorskip("build")
    pytest.importorskip("scikit_build_core")
    out = tmp_path / "dist"
    done = subprocess.run(
        [sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", str(out), str(ROOT / "standin")],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode != 0
    assert "calvora-rules-standin makes no sdist" in done.stdout + done.stderr, done.stdout + done.stderr
    assert not out.exists() or not list(out.iterdir())


def test_the_host_is_marked_as_typed():
    # Without the marker type checkers ignore the stubs of the rule modules.
    assert any((pathlib.Path(folder) / "py.typed").is_file() for folder in calvora.__path__), calvora.__path__


def test_the_stubs_agree_with_the_modules(tmp_path):
    # stubtest imports the installed modules and compares them with their
    # stubs; it runs from an empty folder, away from the source tree and with
    # a cache of its own, with a configuration of its own.
    modules = [package + "." + name for name, package in sorted(PACKAGES.items())]
    env = dict(os.environ)
    if len(calvora.__path__) > 1:
        # An editable install splits the package between the source tree and
        # site-packages (the modules and stubs), which mypy does not join: it
        # reads the stubs from a copy of both halves merged.
        merged = tmp_path / "merged" / "calvora"
        for folder in calvora.__path__:
            shutil.copytree(
                folder, str(merged), ignore=shutil.ignore_patterns("__pycache__", "*.so"), dirs_exist_ok=True
            )
        env["MYPYPATH"] = str(merged.parent)
    # Only the stubs are judged, not the host's code that they import (which
    # mypy reads as the user's own code when it comes from MYPYPATH).
    config = tmp_path / "mypy.ini"
    config.write_text(
        "[mypy]\n[mypy-calvora.*]\nignore_errors = True\n"
        + "".join("[mypy-{}]\nignore_errors = False\n".format(m) for m in modules)
    )
    run = tmp_path / "run"
    run.mkdir()
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(config)] + modules,
        cwd=str(run),
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr


# The operating systems of the classifiers, as the package page names them.
SYSTEMS = {"POSIX :: Linux": "Linux", "MacOS": "macOS", "Microsoft :: Windows": "Windows"}


@pytest.mark.skipif(not (ROOT / "docs" / "PYPI.md").is_file(), reason="no source tree")
def test_the_package_page_names_the_systems_of_the_classifiers():
    text = (ROOT / "pyproject.toml").read_text()
    classified = set(re.findall(r'"Operating System :: ([^"]+)"', text))
    assert classified and classified <= set(SYSTEMS), classified
    page = (ROOT / "docs" / "PYPI.md").read_text().split("\n\n")[1]  # the paragraph under the title
    named = {system for system in SYSTEMS.values() if re.search(r"\b{}\b".format(system), page)}
    assert named == {SYSTEMS[c] for c in classified}

"""Each build is the build it says: the project's CMake options reach CMake the
same way from both projects and from ./dev, and every module records in
``__build__`` what it was built with, read here from the loaded module.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

import support

try:
    import tomllib
except ImportError:  # before 3.11
    import tomli as tomllib

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROJECTS = ("pyproject.toml", "standin/pyproject.toml")
source_tree = pytest.mark.skipif(not (ROOT / "dev").is_file(), reason="no source tree")


def options_table(project):
    with open(str(ROOT / project), "rb") as f:
        return tomllib.load(f)["tool"]["scikit-build"]["cmake"]["define"]


def cmake_bool(value):
    """ON or OFF, as CMake's if() reads the value of an option."""
    false = ("", "0", "OFF", "NO", "FALSE", "N", "IGNORE", "NOTFOUND")
    return "OFF" if value.upper() in false or value.upper().endswith("-NOTFOUND") else "ON"


def parse(options):
    return dict(item.split("=", 1) for item in options.split())


@source_tree
def test_both_projects_pass_the_same_options_each_an_option_of_the_cmake_project():
    top, standin = (options_table(project) for project in PROJECTS)
    assert standin == top, "standin/pyproject.toml passes other CMake options than pyproject.toml"
    declared = re.findall(r"^option\((\w+)", (ROOT / "CMakeLists.txt").read_text(), re.MULTILINE)
    assert sorted(set(top) - set(declared)) == []
    assert "CALVORA_STACK_FALLBACK" in top and "CALVORA_WERROR" in top


# A cmake that records its arguments, passes for 3.25 and installs six empty
# files where the configure step named the package folder.
FAKE_CMAKE = """#!/bin/sh
echo "$*" >>"$0.calls"
for arg; do
    case "$arg" in -DCALVORA_PACKAGE_DIR=*) echo "${arg#-DCALVORA_PACKAGE_DIR=}" >"$0.package" ;; esac
done
if [ "$1" = --install ]; then
    package=$(cat "$0.package")/transpiler/core/substitute
    mkdir -p "$package/linear_substitute" "$package/higher_subsititute"
    for module in linear_substitute/leaf_rules higher_subsititute/arith_rules higher_subsititute/sum_rules; do
        : >"$package/$module.so"
        : >"$package/$module.pyi"
    done
fi
echo "cmake version 3.25.0"
"""


@source_tree
@pytest.mark.parametrize(
    "environment",
    [{}, {"CALVORA_STACK_FALLBACK": "ON"}, {"CALVORA_WERROR": "ON", "CALVORA_STACK_FALLBACK": "OFF"}],
    ids=["defaults", "fallback", "werror"],
)
def test_building_in_place_passes_the_options_of_the_table(tmp_path, environment):
    table = options_table(PROJECTS[0])
    host = tmp_path / "calvora"
    (host / "transpiler" / "core" / "substitute").mkdir(parents=True)
    (host / "__init__.py").write_text("")
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "cmake").write_text(FAKE_CMAKE)
    (tools / "cmake").chmod(0o755)
    env = dict(os.environ, PATH=str(tools) + os.pathsep + os.environ["PATH"], PYTHON=sys.executable)
    env["BUILD_DIR"] = str(tmp_path / "build")
    for entry in table.values():
        env.pop(entry["env"], None)
    env.update(environment)
    done = subprocess.run(
        [str(ROOT / "dev"), "build-into", str(host)], env=env, capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    (configure,) = [line for line in (tools / "cmake.calls").read_text().splitlines() if line.startswith("-S ")]
    passed = {
        arg[2:].split("=", 1)[0]: arg.split("=", 1)[1]
        for arg in configure.split()
        if arg.startswith("-D") and arg[2:].split("=", 1)[0] in table
    }
    assert passed == {name: environment.get(entry["env"], entry["default"]) for name, entry in table.items()}


@pytest.mark.parametrize("short", support.SHORT_NAMES)
def test_the_modules_are_the_build_that_was_asked_for(short):
    # ./dev test names the options it passed; a wheel's run has none to compare.
    asked = os.environ.get("CALVORA_RULES_OPTIONS")
    if not asked:
        pytest.skip("no options named in CALVORA_RULES_OPTIONS (./dev test names those it built with)")
    record = support.build_record(support.compiled(short))
    asked = parse(asked)
    assert {name: record.get(name) for name in asked} == {name: cmake_bool(v) for name, v in asked.items()}, (
        support.compiled(short).__file__
    )


def flag_sanitizers(flags):
    """The sanitizers that compiler flags ask for (-fsanitize=thread, ...)."""
    return {kind for word in flags.split() if word.startswith("-fsanitize=") for kind in word[11:].split(",")}


@pytest.mark.parametrize("short", support.SHORT_NAMES)
def test_the_record_names_the_free_threaded_build_and_the_sanitizers(short):
    record = support.build_record(support.compiled(short))
    free = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    assert record["free-threaded"] == ("yes" if free else "no")
    sanitizers = set(record["sanitizers"].split(",")) - {"none"}
    assert (record["sanitizers"] == "none") == (not sanitizers)
    asked = os.environ.get("CALVORA_RULES_OPTIONS")
    if asked:  # ./dev test: the flags of its environment made the build
        expected = (
            {"address", "undefined"} if cmake_bool(parse(asked).get("CALVORA_SANITIZE", "OFF")) == "ON" else set()
        )
        assert sanitizers == expected | flag_sanitizers(os.environ.get("CXXFLAGS", ""))


PLATFORM_BOUNDS = {
    "linux": "pthread_getattr_np",
    "darwin": "pthread_get_stackaddr_np",
    "win32": "GetCurrentThreadStackLimits",
}


@pytest.mark.parametrize("short", support.SHORT_NAMES)
def test_the_stack_bounds_read_are_those_the_build_chose(short):
    module = support.compiled(short)
    record = support.build_record(module)
    if not (3, 12) <= sys.version_info < (3, 14):
        expected = "interpreter"
    elif record["CALVORA_STACK_FALLBACK"] == "ON":
        expected = "none"
    else:
        expected = PLATFORM_BOUNDS.get(sys.platform, "none")
    assert record["stack-bounds"] == expected
    # What the library itself imports says the same (where nm can tell).
    if sys.platform.startswith("linux") and shutil.which("nm"):
        done = subprocess.run(["nm", "-D", "--undefined-only", module.__file__], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        imported = {line.split()[-1].split("@")[0] for line in done.stdout.splitlines() if line.strip()}
        if expected != "pthread_getattr_np":
            assert "pthread_getattr_np" not in imported
        elif short == "leaf_rules":  # the module whose rules recurse through the stack check
            assert "pthread_getattr_np" in imported

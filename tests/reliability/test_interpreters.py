"""The modules and interpreters other than the one they were loaded into.

The modules run their body once per process and keep what it made (interned
names, remembered global reads, the module objects) for the rest of the
process. Only the first interpreter that loads them may use them: a
subinterpreter, or the next interpreter of an embedding program that ends
one with Py_FinalizeEx and starts another with Py_Initialize, gets an
ImportError that says so, and the first interpreter keeps working. Each case
runs in a process of its own.

numpy cannot be set up again in a second interpreter of the process (it
warns in a subinterpreter and fails after Py_Initialize), so the probes run
with a stand-in for it: their substitution needs nothing of numpy.
"""

import json
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

import reliability_cases as rc
import support

MODULES = [rc.LEAF, rc.ARITH, rc.SUM]
REFUSED = "Module '{}' can only be loaded into one interpreter per process."

# Runs in each interpreter of a case: substitutes a small model through all
# three modules, then loads each module's file again under a name of its
# own. OUT (where the facts go) is bound in front of it.
PROBE = r"""
import importlib.util, json, sys, types
if "numpy" not in sys.modules:
    numpy = types.ModuleType("numpy")
    for name in ("number", "bool_", "ndarray", "generic"):
        setattr(numpy, name, type(name, (), {}))
    sys.modules["numpy"] = numpy

def error(exc):
    return [type(exc).__name__, str(exc)]

facts = {}
try:
    import calvora as cv
    x = cv.Binary("x", shape=(3,))
    i = cv.Element("i", 3)
    terms, constant, _ = cv.substitute(cv.sum(i, x[i] * 2) + (x[0] + 1) * x[1], cv.InstanceData({}))
    facts["substituted"] = [sorted(map(list, terms.items())), constant]
except Exception as exc:
    facts["substituted"] = error(exc)
loads = []
for name, path in FILES:
    spec = importlib.util.spec_from_file_location("again." + name, path)
    try:
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        loads.append("the loaded module" if module is sys.modules.get(name) else repr(module))
    except Exception as exc:
        loads.append(error(exc))
facts["loads"] = loads
with open(OUT, "w") as out:
    json.dump(facts, out)
"""

# What PROBE gives in the interpreter that has the modules: a load under
# another name is refused, and the loaded modules stay as they are
# (tests/test_loading.py).
WORKING = {
    "substituted": [[[[0], 2.0], [[0, 1], 1.0], [[1], 3.0], [[2], 2.0]], 0.0],
    "loads": [["ImportError", support.another_name_refused(name, "again." + name)] for name in MODULES],
}
# ... and in any other interpreter of the process.
REFUSED_FACTS = {
    "substituted": ["ImportError", REFUSED.format("leaf_rules")],
    "loads": [["ImportError", REFUSED.format(name.rsplit(".", 1)[1])] for name in MODULES],
}


# A free-threaded interpreter refuses, in a legacy subinterpreter too, every
# extension that does not declare it supports subinterpreters, before the
# module's own loading runs; the others leave that to the module.
REFUSED_BY_INTERPRETER = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
NOT_IN_SUBINTERPRETERS = "module {} does not support loading in subinterpreters"
# What PROBE gives in a subinterpreter that the modules are refused to.
SUBINTERPRETER_REFUSED_FACTS = (
    {
        "substituted": ["ImportError", NOT_IN_SUBINTERPRETERS.format(rc.LEAF)],
        "loads": [["ImportError", NOT_IN_SUBINTERPRETERS.format("again." + name)] for name in MODULES],
    }
    if REFUSED_BY_INTERPRETER
    else REFUSED_FACTS
)


def probe_source():
    files = [(name, sys.modules[name].__file__) for name in MODULES]
    return "FILES = {!r}\n".format(files) + PROBE


def read_facts(path):
    with open(str(path)) as f:
        return json.load(f)


# ---------------------------------------------------------------------------
# Subinterpreters, made as embedders make them: sharing the main
# interpreter's allocator and GIL ("legacy"), which lets an extension that
# declares it does not support subinterpreters be loaded all the same.

# What both the subinterpreter and the second-copy cases read of the main
# interpreter, bound in front of their scripts.
HOST_STATE = r"""
import importlib, sys

def host_state():
    # the host's two dispatchers, their registries now, the rule modules by name
    dispatchers = [
        sys.modules["calvora.transpiler.core.substitute.linear_substitute.substitute"]._linear_substitute_dispatch,
        sys.modules["calvora.transpiler.core.substitute.higher_subsititute.substitute"]._higher_substitute,
    ]
    return dispatchers, [dict(d.registry) for d in dispatchers], {name: sys.modules[name] for name in MODULES}

def reimported(modules):
    # importing each module again after removing its sys.modules entry gives it
    again = []
    for name, module in modules.items():
        del sys.modules[name]
        again.append(importlib.import_module(name) is module)
    return again
"""

SUBINTERPRETER = r"""
import importlib, json, sys
first, probe, out_main, out_sub = sys.argv[1:5]
try:
    import _interpreters as api
    def create():
        return api.create("legacy")
except ImportError:
    import _xxsubinterpreters as api
    def create():
        return api.create(isolated=False) if sys.version_info >= (3, 12) else api.create()

def in_subinterpreter():
    interp = create()
    try:
        api.run_string(interp, "OUT = {!r}\n".format(out_sub) + probe)
    finally:
        api.destroy(interp)
    with open(out_sub) as f:
        return json.load(f)

def in_main():
    exec(probe, {"__name__": "probe", "OUT": out_main})
    with open(out_main) as f:
        return json.load(f)

facts = {}
if first == "main":
    facts["main"] = in_main()
    dispatchers, registries, modules = host_state()
    facts["sub"] = in_subinterpreter()
    facts["main_after"] = in_main()
    # Importing again after removing the sys.modules entry still gives the
    # same module and registers nothing.
    facts["same_modules"] = reimported(modules)
    facts["registries_kept"] = [dict(d.registry) == r and all(d.registry[k] is v for k, v in r.items())
                                for d, r in zip(dispatchers, registries)]
else:
    facts["sub"] = in_subinterpreter()
    facts["main_after"] = in_main()
print(json.dumps(facts))
"""


def subinterpreters_missing():
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            __import__(name)
            return None
        except ImportError:
            pass
    return "this interpreter has neither _interpreters nor _xxsubinterpreters"


def run_subinterpreter_case(tmp_path, first):
    script = "MODULES = {!r}\n".format(MODULES) + HOST_STATE + SUBINTERPRETER
    proc = support.run_python(
        ["-W", "ignore", "-c", script, first, probe_source(), tmp_path / "main.json", tmp_path / "sub.json"],
        tmp_path,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


needs_subinterpreters = pytest.mark.skipif(subinterpreters_missing() is not None, reason=str(subinterpreters_missing()))


@needs_subinterpreters
def test_a_subinterpreter_is_refused_and_the_main_interpreter_keeps_working(tmp_path):
    facts = run_subinterpreter_case(tmp_path, "main")
    assert facts["main"] == WORKING
    assert facts["sub"] == SUBINTERPRETER_REFUSED_FACTS
    # Destroying the subinterpreter left the main interpreter's modules whole.
    assert facts["main_after"] == WORKING
    assert facts["same_modules"] == [True, True, True]
    assert facts["registries_kept"] == [True, True]


@needs_subinterpreters
def test_a_subinterpreter_that_loads_first_keeps_the_modules_to_itself(tmp_path):
    facts = run_subinterpreter_case(tmp_path, "sub")
    if REFUSED_BY_INTERPRETER:
        # the modules never loaded there, so the main interpreter may
        assert facts["sub"] == SUBINTERPRETER_REFUSED_FACTS
        assert facts["main_after"] == WORKING
    else:
        assert facts["sub"] == WORKING
        assert facts["main_after"] == REFUSED_FACTS


# ---------------------------------------------------------------------------
# An embedding program that ends its interpreter and starts another.

EMBED = r"""
#include <Python.h>

// Runs the script argv[1] in each of two interpreter lifetimes, with
// LIFETIME bound to 1, then 2.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    for (long lifetime = 1; lifetime <= 2; ++lifetime) {
        Py_Initialize();
        PyObject* main_module = PyImport_AddModule("__main__");
        PyObject* value = PyLong_FromLong(lifetime);
        if (!main_module || !value) return 3;
        if (PyDict_SetItemString(PyModule_GetDict(main_module), "LIFETIME", value) < 0) return 3;
        Py_DECREF(value);
        if (PyRun_SimpleString(argv[1]) != 0) return 4;
        if (Py_FinalizeEx() < 0) return 5;
    }
    return 0;
}
"""


def config_script():
    """The python3.X-config of this interpreter, or None."""
    bindir = sysconfig.get_config_var("BINDIR") or ""
    for version in (sysconfig.get_config_var("LDVERSION"), sysconfig.get_config_var("VERSION")):
        if version:
            path = os.path.join(bindir, "python{}-config".format(version))
            if os.access(path, os.X_OK):
                return path
    return None


def compiler():
    return shutil.which("g++") or shutil.which("c++")


def build_embedding_program(tmp_path):
    config = config_script()
    if config is None:
        pytest.skip(
            "no python{}-config beside this interpreter (its development files are not installed)".format(
                sysconfig.get_config_var("VERSION")
            )
        )
    cxx = compiler()
    if cxx is None:
        pytest.skip("no C++ compiler on PATH")
    # Under the sanitizer run the preloaded runtimes are for the program,
    # not for the compiler.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}

    def flags(*args):
        done = subprocess.run([config] + list(args), stdout=subprocess.PIPE, text=True, env=env, check=True)
        return done.stdout.split()

    source = tmp_path / "embed.cpp"
    source.write_text(EMBED)
    program = tmp_path / "embed"
    libdir = sysconfig.get_config_var("LIBDIR")
    rpath = ["-Wl,-rpath," + libdir] if libdir else []
    # A static libpython (an interpreter built without --enable-shared) is
    # linked into the program, which must then export its symbols to the
    # extensions it loads, as the interpreter's own program does.
    static = not sysconfig.get_config_var("Py_ENABLE_SHARED")
    exports = (sysconfig.get_config_var("LINKFORSHARED") or "").split() if static else []
    cmd = [cxx, "-o", str(program), str(source)] + flags("--includes") + flags("--ldflags", "--embed") + rpath
    cmd += exports
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    assert done.returncode == 0, " ".join(cmd) + "\n" + done.stdout
    return program


def test_a_new_interpreter_after_finalizing_gets_an_import_error(tmp_path):
    program = build_embedding_program(tmp_path)
    out = repr(str(tmp_path / "lifetime")) + " + str(LIFETIME) + '.json'"
    # The embedded interpreter finds the installed package where this one
    # does: this environment's site directories, their .pth files included
    # (an editable install maps the package through one).
    paths = sysconfig.get_paths()
    sites = "import site\n" + "".join(
        "site.addsitedir({!r})\n".format(d) for d in dict.fromkeys([paths["purelib"], paths["platlib"]])
    )
    script = sites + "OUT = {}\n".format(out) + probe_source()
    env = dict(os.environ)
    done = subprocess.run(
        [str(program), script],
        cwd=str(tmp_path),
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]
    assert read_facts(tmp_path / "lifetime1.json") == WORKING
    assert read_facts(tmp_path / "lifetime2.json") == REFUSED_FACTS


# ---------------------------------------------------------------------------
# A second copy of a module: the same library installed or vendored at
# another path, loaded beside the first in its interpreter. It works on state
# of its own (its handlers then take the host's dispatchers, as any module
# registering there would), and the first copy keeps working: a re-import
# still gives it, and its handlers, registered again, substitute as before.

SECOND_COPY = r"""
import importlib.util, json, os, shutil
folder = sys.argv[1]
import calvora as cv
dispatchers, registries, modules = host_state()

def substituted():
    x = cv.Binary("x", shape=(3,))
    i = cv.Element("i", 3)
    terms, constant, _ = cv.substitute(cv.sum(i, x[i] * 2) + (x[0] + 1) * x[1], cv.InstanceData({}))
    return [sorted(map(list, terms.items())), constant]

facts = {"copies": []}
for name, module in modules.items():
    path = os.path.join(folder, os.path.basename(module.__file__))
    shutil.copy(module.__file__, path)
    spec = importlib.util.spec_from_file_location(name, path)
    copy = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(copy)
    facts["copies"].append([copy is not module, copy.__file__ == path])
facts["through_the_copies"] = substituted()
facts["same_modules"] = reimported(modules)
for d, r in zip(dispatchers, registries):
    for cls, fn in r.items():
        d.register(cls, fn)
facts["through_the_first"] = substituted()
print(json.dumps(facts))
"""


@pytest.mark.compiled_only
def test_a_second_copy_of_a_module_works_on_its_own_and_the_first_keeps_working(tmp_path):
    copies = tmp_path / "copies"
    copies.mkdir()
    script = "MODULES = {!r}\n".format(MODULES) + HOST_STATE + SECOND_COPY
    facts = support.run_json(tmp_path, script, copies)
    assert facts["copies"] == [[True, True]] * 3
    assert facts["through_the_copies"] == WORKING["substituted"]
    assert facts["same_modules"] == [True, True, True]
    assert facts["through_the_first"] == WORKING["substituted"]

"""Builds what the benchmark runs besides the installed modules.

- The Cython peer: the three plain-Python twins compiled with Cython 3, each
  under its short name (``leaf_rules`` ...), so that the worker can load it
  under its full dotted name and its relative imports resolve.
- The thin host: ``thin_host.c``.
- The compiled host: the stand-in host package ``calvora`` with its own
  modules compiled with Cython the same way (the models' builders and the
  demo stay Python: they only make the inputs), in a tree of its own that a
  worker puts in front of ``sys.path``. The rule modules are not in it: each
  peer brings its own.

Both go into a cache directory under ``build/`` keyed by the interpreter, the
Cython version, the compiler flags and the hashes of the sources, so a second
run with unchanged sources reuses them. Everything is compiled with the
interpreter's own C compiler and include directory, at -O2.
"""

import hashlib
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TWIN_DIR = os.path.join(ROOT, "twin")
TWIN_MODULES = ("leaf_rules", "arith_rules", "sum_rules")
HOST_DIR = os.path.join(ROOT, "calvora")
# Parts of the host package left as Python in the compiled host (paths
# relative to the package): they build the models' inputs, untimed.
HOST_KEPT_AS_PYTHON = ("models", "demo.py")
THIN_HOST_SOURCE = os.path.join(HERE, "thin_host.c")
# The twins' annotations are strings meant for the host's dispatchers. Read as
# C types they change what the code computes: "float" inside
# "typ.Dict[typ.Tuple[int, ...], float]" makes the coefficients single-precision
# C floats, and the "float" return annotation of _get_bound_value turns int
# bounds into floats. So Cython compiles the twins as the Python they are.
CYTHON_DIRECTIVES = {"annotation_typing": False}
CFLAGS = ["-O2", "-DNDEBUG", "-fwrapv", "-fno-strict-aliasing", "-fPIC"]


def _ext_suffix():
    return sysconfig.get_config_var("EXT_SUFFIX") or ".so"


def _compiler():
    cc = sysconfig.get_config_var("CC") or "cc"
    return shlex.split(cc)


def _compile_command(source, target):
    include = sysconfig.get_paths()["include"]
    return _compiler() + CFLAGS + ["-shared", "-I", include, source, "-o", target]


def _digest(paths, extra):
    h = hashlib.sha256()
    for part in extra:
        h.update(part.encode())
        h.update(b"\0")
    for path in paths:
        with open(path, "rb") as f:
            h.update(hashlib.sha256(f.read()).digest())
    return h.hexdigest()[:16]


def _cython_version():
    try:
        import Cython
    except ImportError:
        return None
    return Cython.__version__


def cache_dir():
    tag = "{}-{}".format(sys.implementation.cache_tag, sysconfig.get_platform())
    return os.path.join(ROOT, "build", "bench", tag)


def _run_all(commands, log):
    """Run the commands side by side; raise with their output if one fails."""
    procs = [(cmd, subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)) for cmd in commands]
    failed = []
    for cmd, proc in procs:
        out, _ = proc.communicate()
        if proc.returncode != 0:
            failed.append((cmd, out.decode(errors="replace")))
    if failed:
        text = "\n".join("$ {}\n{}".format(" ".join(cmd), out[-4000:]) for cmd, out in failed)
        raise RuntimeError("build of benchmark peers failed:\n" + text)


def build_thin_host(log=print):
    """Path of the compiled thin host, built if needed."""
    key = _digest([THIN_HOST_SOURCE], [sys.version] + CFLAGS)
    out_dir = os.path.join(cache_dir(), "thin-" + key)
    target = os.path.join(out_dir, "thin_host" + _ext_suffix())
    if os.path.exists(target):
        return target
    os.makedirs(out_dir, exist_ok=True)
    start = time.perf_counter()
    partial = target + ".part"
    _run_all([_compile_command(THIN_HOST_SOURCE, partial)], log)
    os.replace(partial, target)
    log("built the thin host in {:.1f} s".format(time.perf_counter() - start))
    return target


def _cython_command(source, target):
    directives = ",".join("{}={}".format(k, v) for k, v in sorted(CYTHON_DIRECTIVES.items()))
    return [sys.executable, "-m", "cython", "-3", "-X", directives, source, "-o", target]


def _cython_key(sources, extra=()):
    """(Cython's version, the cache key of a build of sources with it), or
    (None, None) when Cython is not installed."""
    version = _cython_version()
    if version is None:
        return None, None
    extra = [sys.version, "cython " + version, repr(sorted(CYTHON_DIRECTIVES.items()))] + CFLAGS + list(extra)
    return version, _digest(sources, extra)


def _host_sources():
    """(relative path, compiled?) of every Python file of the host package."""
    found = []
    for folder, dirs, files in os.walk(HOST_DIR):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith(".py"):
                rel = os.path.relpath(os.path.join(folder, name), HOST_DIR)
                kept = any(rel == k or rel.startswith(k + os.sep) for k in HOST_KEPT_AS_PYTHON)
                found.append((rel, not kept))
    return found


def build_compiled_host(log=print):
    """The folder that holds the compiled ``calvora`` package, built if needed.

    Returns None when Cython is not installed.
    """
    sources = _host_sources()
    version, key = _cython_key([os.path.join(HOST_DIR, rel) for rel, _ in sources], [rel for rel, _ in sources])
    if version is None:
        return None
    out_dir = os.path.join(cache_dir(), "host-" + key)
    if os.path.exists(os.path.join(out_dir, "calvora")):
        return out_dir

    start = time.perf_counter()
    work = out_dir + ".work"
    shutil.rmtree(work, ignore_errors=True)
    compiled = []
    for rel, compile_it in sources:
        copy = os.path.join(work, "calvora", rel)
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        shutil.copyfile(os.path.join(HOST_DIR, rel), copy)
        if compile_it:
            compiled.append(copy[: -len(".py")])
    # The package's __init__.py files sit beside the copies, so each module
    # compiles under its full dotted name.
    _run_all([_cython_command(base + ".py", base + ".c") for base in compiled], log)
    _run_all([_compile_command(base + ".c", base + _ext_suffix()) for base in compiled], log)
    for base in compiled:
        os.remove(base + ".py")
        os.remove(base + ".c")
    os.replace(work, out_dir)
    log("compiled the host package with Cython {} in {:.1f} s".format(version, time.perf_counter() - start))
    return out_dir


def build_cython(log=print):
    """{short module name: path of its compiled extension}, built if needed.

    Returns None when Cython is not installed.
    """
    sources = [os.path.join(TWIN_DIR, name + ".py") for name in TWIN_MODULES]
    version, key = _cython_key(sources)
    if version is None:
        return None
    out_dir = os.path.join(cache_dir(), "cython-" + key)
    targets = {name: os.path.join(out_dir, name + _ext_suffix()) for name in TWIN_MODULES}
    if all(os.path.exists(path) for path in targets.values()):
        return targets

    start = time.perf_counter()
    work = out_dir + ".work"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    copies = []
    for name, source in zip(TWIN_MODULES, sources):
        copy = os.path.join(work, name + ".py")
        shutil.copyfile(source, copy)
        copies.append(copy)
    # No __init__.py beside the copies: each compiles as its short name.
    # Cython's own command, which needs no distutils (gone from 3.12 on); its
    # warnings are shown only on failure.
    _run_all([_cython_command(copy, copy[: -len(".py")] + ".c") for copy in copies], log)
    commands = [
        _compile_command(os.path.join(work, name + ".c"), os.path.join(work, name + _ext_suffix()))
        for name in TWIN_MODULES
    ]
    _run_all(commands, log)
    os.makedirs(out_dir, exist_ok=True)
    for name in TWIN_MODULES:
        os.replace(os.path.join(work, name + _ext_suffix()), targets[name])
    shutil.rmtree(work, ignore_errors=True)
    log("compiled the twins with Cython {} in {:.1f} s".format(version, time.perf_counter() - start))
    return targets

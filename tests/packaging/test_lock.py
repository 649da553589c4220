"""The lock of the dependency groups (lock/GROUP.txt): what it names agrees
with pyproject.toml's groups, each interpreter the project runs on finds a
wheel of every package it locks, and an install from it takes only the files
whose hashes it names. All of it is read from the files, offline.
"""

import hashlib
import importlib.metadata
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import zipfile

import pytest
from packaging.markers import default_environment
from packaging.requirements import Requirement
from packaging.tags import Tag, cpython_tags, platform_tags
from packaging.utils import canonicalize_name, parse_wheel_filename
from packaging.version import Version

try:
    import tomllib
except ImportError:  # before 3.11
    import tomli as tomllib

ROOT = pathlib.Path(__file__).resolve().parents[2]
LOCK = ROOT / "lock"
pytestmark = pytest.mark.skipif(not (LOCK / "install").is_file(), reason="no source tree with the lock")

# The groups resolved on their own (lock/apart.in), whose versions may
# differ from the others'.
APART = {
    line.split()[0]
    for line in ((LOCK / "apart.in").read_text().splitlines() if (LOCK / "apart.in").is_file() else [])
    if line.strip() and not line.startswith("#")
}

# The interpreters the project runs on and CI tests: 3.9 to 3.15, the
# free-threaded 3.13 (and its ThreadSanitizer build), the debug builds, which
# load the release builds' wheels.
INTERPRETERS = [((3, minor), "") for minor in range(9, 16)] + [((3, 13), "t")]
# The arm64 interpreter of .ci/aarch64's smoke run, and the platforms it asks
# for (its sysroot's glibc is 2.36).
AARCH64 = ((3, 11), "", ["manylinux_2_28_aarch64", "manylinux2014_aarch64"])


def environment(version, machine="x86_64"):
    return {
        "implementation_name": "cpython",
        "implementation_version": "{}.{}.0".format(*version),
        "os_name": "posix",
        "platform_machine": machine,
        "platform_python_implementation": "CPython",
        "platform_release": "",
        "platform_system": "Linux",
        "platform_version": "",
        "python_full_version": "{}.{}.0".format(*version),
        "python_version": "{}.{}".format(*version),
        "sys_platform": "linux",
    }


def interpreter_id(version, flags):
    return "cp{}{}{}".format(version[0], version[1], flags)


def read_lock(path):
    """The entries of a lock file: name, version, marker, and the file of
    each hash, as the file names them below the hashes."""
    entries, entry = [], None
    for line in path.read_text().splitlines():
        if not line.strip() or (line.startswith("#") and entry is None):
            continue
        if not line[0].isspace():
            requirement = Requirement(line.rstrip(" \\").replace(" ; ", ";", 1))
            (spec,) = requirement.specifier
            assert spec.operator == "==", line
            entry = {"req": requirement, "version": Version(spec.version), "hashes": [], "files": []}
            entries.append(entry)
        elif line.strip().startswith("--hash=sha256:"):
            entry["hashes"].append(line.strip().rstrip(" \\").split(":", 1)[1])
        elif line.strip().startswith("# "):
            entry["files"].append(line.strip()[2:])
    return entries


def applies(entry, env):
    marker = entry["req"].marker
    return marker is None or marker.evaluate(env)


GROUPS, LOCKS, FROM_SOURCE = {}, {}, {}
if (LOCK / "install").is_file():
    # {package: the packages its build needs} of lock/from-source.in
    for line in (LOCK / "from-source.in").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            package, *needs = line.split()
            FROM_SOURCE[package] = needs
    with open(str(ROOT / "pyproject.toml"), "rb") as f:
        GROUPS = tomllib.load(f)["dependency-groups"]
    LOCKS = {path.stem: read_lock(path) for path in sorted(LOCK.glob("*.txt"))}


def locked_for(group, env):
    """{name: entry} of a group's lock for one interpreter; one entry each."""
    found = {}
    for entry in LOCKS[group]:
        if applies(entry, env):
            name = canonicalize_name(entry["req"].name)
            assert name not in found, "{}: two versions of {} for one interpreter".format(group, name)
            found[name] = entry
    return found


def test_each_group_has_its_lock_and_each_lock_a_group():
    assert sorted(LOCKS) == sorted(GROUPS)


def test_the_standin_group_is_what_the_standin_depends_on():
    # ./dev installs the stand-in with no dependency: they come from the lock.
    with open(str(ROOT / "standin" / "pyproject.toml"), "rb") as f:
        dependencies = tomllib.load(f)["project"]["dependencies"]
    assert sorted(dependencies) == sorted(GROUPS["standin"])


def test_each_entry_names_one_file_per_hash():
    for group, entries in LOCKS.items():
        for entry in entries:
            name = canonicalize_name(entry["req"].name)
            assert entry["hashes"] and len(entry["files"]) == len(entry["hashes"]), (group, name)
            assert all(re.fullmatch("[0-9a-f]{64}", h) for h in entry["hashes"]), (group, name)
            for file in entry["files"]:
                if file.endswith(".whl"):
                    file_name, file_version = parse_wheel_filename(file)[:2]
                else:
                    stem = file[: -len(".tar.gz")] if file.endswith(".tar.gz") else file.rsplit(".", 1)[0]
                    file_name, file_version = stem.rsplit("-", 1)
                assert canonicalize_name(file_name) == name and Version(str(file_version)) == entry["version"], (
                    group,
                    file,
                )


@pytest.mark.parametrize("version, flags", INTERPRETERS, ids=[interpreter_id(*i) for i in INTERPRETERS])
def test_the_lock_holds_each_group_within_its_ranges(version, flags):
    # Each requirement of a group that holds for the interpreter is locked
    # at a version inside its range, and the groups share one resolution:
    # a package locked in two groups has one version in both.
    env = environment(version)
    seen = {}
    for group, requirements in GROUPS.items():
        locked = locked_for(group, env)
        for text in requirements:
            requirement = Requirement(text)
            if requirement.marker is not None and not requirement.marker.evaluate(env):
                continue
            name = canonicalize_name(requirement.name)
            assert name in locked, "{}: {} is not locked".format(group, name)
            assert requirement.specifier.contains(locked[name]["version"], prereleases=True), (
                group,
                text,
                str(locked[name]["version"]),
            )
        if group in APART:
            continue
        for name, entry in locked.items():
            assert seen.setdefault(name, entry["version"]) == entry["version"], (group, name)


def compatible_tags(version, flags, platforms):
    abis = ["cp{}{}{}".format(version[0], version[1], flags)]
    tags = set(cpython_tags(version, abis, platforms))
    if flags:
        # abi3 does not hold for a free-threaded build; pure wheels do.
        tags = {t for t in tags if t.abi != "abi3"}
    for minor in range(version[1], -1, -1):
        for interpreter in ("py{}{}".format(version[0], minor), "py{}".format(version[0])):
            tags |= {Tag(interpreter, "none", p) for p in list(platforms) + ["any"]}
    return tags


# The platform tags of this machine (manylinux up to its glibc), on which
# the environments are made; the chroot's newer glibc takes all of them too.
HOST_PLATFORMS = list(platform_tags())


def without_wheel(version, flags):
    """(group, name, entry) of each package locked for the interpreter that
    has no wheel it takes."""
    tags = compatible_tags(version, flags, HOST_PLATFORMS)
    return [
        (group, name, entry)
        for group in LOCKS
        for name, entry in locked_for(group, environment(version)).items()
        if not any(f.endswith(".whl") and parse_wheel_filename(f)[3] & tags for f in entry["files"])
    ]


linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the environments are made on Linux")


@linux_only
@pytest.mark.parametrize("version, flags", INTERPRETERS, ids=[interpreter_id(*i) for i in INTERPRETERS])
def test_every_locked_package_has_a_wheel_for_each_interpreter(version, flags):
    # The installs take wheels only (lock/install): a package locked with
    # only a source package, or with none of the interpreter's tags (3.13t
    # takes neither cp313 nor abi3 wheels), would stop them. The packages
    # of lock/from-source.in alone may build there, from their locked
    # source package, against what their build needs, locked beside them.
    missing = []
    for group, name, entry in without_wheel(version, flags):
        if name in FROM_SOURCE and any(f.endswith((".tar.gz", ".zip")) for f in entry["files"]):
            locked = locked_for(group, environment(version))
            assert set(FROM_SOURCE[name]) <= set(locked), (group, name, FROM_SOURCE[name])
        else:
            missing.append("{}: {}=={}".format(group, name, entry["version"]))
    assert sorted(missing) == [], "no wheel for {}".format(interpreter_id(version, flags))


@linux_only
def test_each_package_allowed_to_build_has_an_interpreter_that_needs_it():
    needed = {name for version, flags in INTERPRETERS for _, name, _ in without_wheel(version, flags)}
    assert sorted(set(FROM_SOURCE) - needed) == []


def test_the_aarch64_smoke_run_has_arm64_wheels():
    version, flags, platforms = AARCH64
    tags = compatible_tags(version, flags, platforms)
    locked = locked_for("aarch64", environment(version, "aarch64"))
    assert sorted(locked) and {"numpy", "pytest"} <= set(locked)
    for name, entry in locked.items():
        assert any(f.endswith(".whl") and parse_wheel_filename(f)[3] & tags for f in entry["files"]), name


def test_this_environment_holds_only_locked_versions():
    # The environment the suite runs in (./dev's, a CI script's) was made
    # from the lock: each distribution in it is locked, at that version, for
    # this interpreter, but for the project's own.
    env = default_environment()
    locked = {}
    for group in LOCKS:
        for name, entry in locked_for(group, env).items():
            locked.setdefault(name, set()).add(entry["version"])
    found = {}
    # What is installed in the environment's own folders: a package that
    # vendors others may put its copies on sys.path once imported (setuptools
    # does, with their metadata), and those were never installed.
    folders = sorted({sysconfig.get_paths()[key] for key in ("purelib", "platlib")})
    for dist in importlib.metadata.distributions(path=folders):
        found[canonicalize_name(dist.metadata["Name"])] = Version(dist.version)
    own = {"calvora-rules", "calvora-rules-standin"}
    # Debian's venv (Debian 11's, at least) puts a placeholder distribution,
    # pkg_resources 0.0.0, in every environment it makes: no package index
    # serves it.
    placeholders = {("pkg-resources", Version("0.0.0"))}
    unlocked = sorted(
        "{}=={}".format(name, version)
        for name, version in found.items()
        if name not in own and (name, version) not in placeholders and version not in locked.get(name, ())
    )
    assert unlocked == [], "not as locked (an environment made before the lock? remove it): {}".format(sys.prefix)


def probe_wheel(folder, filename):
    """A wheel named as a locked one, whose content is not that wheel's."""
    name, version = parse_wheel_filename(filename)[:2]
    info = "{}-{}.dist-info".format(name.replace("-", "_"), version)
    path = folder / filename
    with zipfile.ZipFile(str(path), "w") as wheel:
        wheel.writestr(info + "/METADATA", "Metadata-Version: 2.1\nName: {}\nVersion: {}\n".format(name, version))
        wheel.writestr(
            info + "/WHEEL", "Wheel-Version: 1.0\nGenerator: probe\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
        )
        wheel.writestr(info + "/RECORD", "")
    return path


def test_an_install_from_the_lock_takes_only_the_files_whose_hashes_it_names(tmp_path):
    # lock/install from a copy of the lock holding one entry: the real
    # entry refuses a file of the locked name that is not the locked file;
    # the entry with that file's hash takes it; and with one digit of that
    # hash altered it is refused again.
    (entry,) = [e for e in LOCKS["test"] if canonicalize_name(e["req"].name) == "sortedcontainers"]
    assert entry["req"].marker is None
    (filename,) = [f for f in entry["files"] if f.endswith("-none-any.whl")]
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    digest = hashlib.sha256(probe_wheel(wheels, filename).read_bytes()).hexdigest()
    altered = digest[:-1] + ("0" if digest[-1] != "0" else "1")
    copy = tmp_path / "lock"
    copy.mkdir()
    for name in ("install", "from-source.in"):
        shutil.copy2(str(LOCK / name), str(copy / name))
    env = dict(os.environ, PIP_CONFIG_FILE=os.devnull, PIP_NO_INPUT="1", PIP_DISABLE_PIP_VERSION_CHECK="1")

    def install(hashes):
        lines = ["{}=={}".format(entry["req"].name, entry["version"])] + ["    --hash=sha256:" + h for h in hashes]
        (copy / "probe.txt").write_text(" \\\n".join(lines) + "\n")
        target = tmp_path / "target"
        shutil.rmtree(str(target), ignore_errors=True)
        done = subprocess.run(
            [
                "bash",
                str(copy / "install"),
                sys.executable,
                "probe",
                "--",
                "--no-index",
                "--find-links",
                str(wheels),
                "--target",
                str(target),
                "--no-compile",
            ],
            env=env,
            capture_output=True,
            text=True,
            timeout=120,
        )
        return done.returncode, done.stdout + done.stderr

    status, output = install(entry["hashes"])
    assert status != 0 and "DO NOT MATCH THE HASHES" in output, output
    status, output = install([digest])
    assert status == 0, output
    status, output = install([altered])
    assert status != 0 and "DO NOT MATCH THE HASHES" in output and altered in output, output


def test_lock_install_refuses_a_group_without_a_lock(tmp_path):
    done = subprocess.run(
        ["bash", str(LOCK / "install"), sys.executable, "no-such-group"], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 1 and "no lock of the group 'no-such-group'" in done.stderr, done.stderr

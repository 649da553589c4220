"""The one way the scripts of .ci/ install Debian packages: debian_packages
of .ci/lib.sh, run here against a dpkg-query and an apt-get that only record
what they are asked."""

import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
LIB = ROOT / ".ci" / "lib.sh"

# dpkg-query reports the packages of $INSTALLED as installed and knows no
# other; apt-get records its arguments and fails where FAIL names them.
FAKE_DPKG_QUERY = """#!/bin/sh
for pkg in $INSTALLED; do
    [ "$pkg" = "$3" ] && { echo "install ok installed"; exit 0; }
done
echo "dpkg-query: no packages found matching $3" >&2
exit 1
"""
FAKE_APT_GET = """#!/bin/sh
echo "$*" >>"$0.calls"
case "$*" in *"$FAIL"*) exit 100 ;; esac
"""
LOCK = "-o DPkg::Lock::Timeout=900"


@pytest.mark.skipif(not LIB.is_file(), reason="no source tree")
@pytest.mark.parametrize(
    "installed, asked, fail, installs",
    [
        ("valgrind clang", "valgrind clang", "", None),  # nothing to do: apt-get is not run
        ("libc++-dev", "libc++-dev libc++abi-dev clang", "", "libc++abi-dev clang"),
        ("", "python3-dbg python3-venv", "", "python3-dbg python3-venv"),
        ("", "valgrind", "install", "valgrind"),  # apt-get's failure is the caller's
    ],
    ids=["all-installed", "some-missing", "none-installed", "install-fails"],
)
def test_only_the_missing_packages_are_installed_waiting_for_the_lock(tmp_path, installed, asked, fail, installs):
    tools = tmp_path / "tools"
    tools.mkdir()
    for name, text in (("dpkg-query", FAKE_DPKG_QUERY), ("apt-get", FAKE_APT_GET)):
        (tools / name).write_text(text)
        (tools / name).chmod(0o755)
    env = dict(os.environ, PATH=str(tools) + os.pathsep + os.environ["PATH"], INSTALLED=installed)
    env["FAIL"] = fail or "no call fails"
    script = 'set -euo pipefail; . "$1"; shift; debian_packages "$@"; echo done'
    done = subprocess.run(
        ["bash", "-c", script, "ci-step", str(LIB)] + asked.split(), env=env, capture_output=True, text=True, timeout=60
    )
    calls = (tools / "apt-get.calls").read_text().splitlines() if (tools / "apt-get.calls").exists() else []
    if installs is None:
        assert (done.returncode, done.stdout, done.stderr, calls) == (0, "done\n", "", [])
        return
    assert "ci-step: installing Debian packages: " + installs in done.stderr
    assert calls == [LOCK + " update -qq", LOCK + " install -y -qq --no-install-recommends " + installs]
    assert (done.returncode, done.stdout) == ((100, "") if fail else (0, "done\n"))

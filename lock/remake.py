"""Remakes the lock of the dependency groups: lock/GROUP.txt for each group of
pyproject.toml, and says what changed.

    python lock/remake.py UV [--upgrade]

UV is the resolver (the group `lock`, which ./dev lock installs). One
resolution of all the groups together, for every interpreter from the
oldest supported on (uv's universal mode), fixes each package's version;
each group's lock is then that resolution narrowed to the group, with the
hashes of all the files of each version. A lock file is pip's requirements
format (pip install --require-hashes -r lock/GROUP.txt); below each entry's
hashes it names, in the same order, the file each one belongs to, which the
tests read. lock/constraints.in narrows what the groups allow where a version
has no wheel for an interpreter the project runs on. Without --upgrade the versions already locked are kept wherever
the groups still allow them; with it every package takes the newest its
group allows.
"""

import concurrent.futures
import os
import pathlib
import subprocess
import sys
import tempfile

try:
    import tomllib
except ImportError:  # before 3.11
    import tomli as tomllib

ROOT = pathlib.Path(__file__).resolve().parents[1]
LOCK = ROOT / "lock"
OLDEST = "3.9"
HEADER = """\
# The lock of the dependency group '{group}' of pyproject.toml, for CPython {oldest}
# and newer: made by ./dev lock, not edited by hand. Install it with
# pip install --require-hashes -r lock/{group}.txt. Below its hashes each entry
# names the file of each hash, in the same order.
"""


def groups():
    with open(str(ROOT / "pyproject.toml"), "rb") as f:
        return sorted(tomllib.load(f)["dependency-groups"])


def apart():
    """The groups lock/apart.in names: each resolved on its own."""
    lines = (LOCK / "apart.in").read_text().splitlines()
    return {line.split()[0] for line in lines if line.strip() and not line.startswith("#")}


def entries(path):
    """{(name, version, marker)} of a lock file (empty when there is none)."""
    found = set()
    if not path.is_file():
        return found
    for line in path.read_text().splitlines():
        if line and not line[0].isspace() and not line.startswith("#"):
            spec = line.rstrip(" \\")
            requirement, _, marker = spec.partition(" ; ")
            name, _, version = requirement.partition("==")
            found.add((name, version, marker))
    return found


def compile_(uv, out, group_args, *options):
    command = [uv, "pip", "compile", "--quiet", "--universal", "--python-version", OLDEST, "--no-header"]
    command += list(options) + group_args + ["-o", str(out)]
    done = subprocess.run(command, cwd=str(ROOT), capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit("lock: uv could not resolve {}:\n{}".format(" ".join(group_args), done.stderr))


def lock_text(group, pylock):
    with open(str(pylock), "rb") as f:
        packages = tomllib.load(f)["packages"]
    lines = [HEADER.format(group=group, oldest=OLDEST)]
    for package in sorted(packages, key=lambda p: (p["name"], p.get("marker", ""))):
        files = ([package["sdist"]] if "sdist" in package else []) + package.get("wheels", [])
        if not files:
            sys.exit("lock: {} {} comes with no file".format(package["name"], package["version"]))
        spec = "{}=={}".format(package["name"], package["version"])
        if package.get("marker"):
            spec += " ; " + package["marker"]
        hashes = ["    --hash=sha256:" + f["hashes"]["sha256"] for f in files]
        lines.append(" \\\n".join([spec] + hashes))
        lines.extend("    # " + f["url"].rsplit("/", 1)[1] for f in files)
    return "\n".join(lines) + "\n"


def main():
    uv = sys.argv[1]
    upgrade = sys.argv[2:] == ["--upgrade"]
    if sys.argv[2:] not in ([], ["--upgrade"]):
        sys.exit("usage: remake.py UV [--upgrade]")
    names = groups()
    alone = apart()
    old = {path.stem: entries(path) for path in LOCK.glob("*.txt")}
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        # The resolution of all the groups at once; uv keeps what its output
        # file already pins, so the earlier lock goes there first.
        everything = tmp / "all.txt"
        if not upgrade:
            kept = sorted({"{}=={}{}".format(n, v, " ; " + m if m else "") for e in old.values() for n, v, m in e})
            everything.write_text("".join(line + "\n" for line in kept))
        compile_(
            uv,
            everything,
            [a for g in names if g not in alone for a in ("--group", "pyproject.toml:" + g)],
            "-c",
            str(LOCK / "constraints.in"),
        )

        # Then each group alone, within that resolution (side by side: uv
        # spends most of its time waiting for the index); a group resolved
        # apart within the constraints alone, its locked versions kept.
        def one(group):
            pylock = tmp / "pylock.{}.toml".format(group)
            within = everything
            if group in alone:
                within = tmp / "apart.{}.txt".format(group)
                kept = (
                    []
                    if upgrade
                    else sorted("{}=={}{}".format(n, v, " ; " + m if m else "") for n, v, m in old.get(group, ()))
                )
                within.write_text("".join(line + "\n" for line in kept) + (LOCK / "constraints.in").read_text())
            compile_(
                uv,
                pylock,
                ["--group", "pyproject.toml:" + group],
                "--generate-hashes",
                "--format",
                "pylock.toml",
                "-c",
                str(within),
            )
            return group, lock_text(group, pylock)

        with concurrent.futures.ThreadPoolExecutor(max_workers=len(names)) as pool:
            texts = dict(pool.map(one, names))
        for group in names:
            (LOCK / (group + ".txt")).write_text(texts[group])
    for stale in sorted(set(old) - set(names)):
        (LOCK / (stale + ".txt")).unlink()
    report(old, {group: entries(LOCK / (group + ".txt")) for group in names})


def report(old, new):
    """What changed, group by group: versions added, removed, or changed."""
    changed = False
    for group in sorted(set(old) | set(new)):
        before = {(n, m): v for n, v, m in old.get(group, ())}
        after = {(n, m): v for n, v, m in new.get(group, ())}
        lines = []
        for key in sorted(set(before) | set(after)):
            name, marker = key
            where = " ; " + marker if marker else ""
            if key not in before:
                lines.append("  + {}=={}{}".format(name, after[key], where))
            elif key not in after:
                lines.append("  - {}=={}{}".format(name, before[key], where))
            elif before[key] != after[key]:
                lines.append("  ~ {} {} -> {}{}".format(name, before[key], after[key], where))
        if lines:
            changed = True
            state = "new" if group not in old else "removed" if group not in new else "changed"
            print("lock/{}.txt ({}):".format(group, state))
            print("\n".join(lines))
    if not changed:
        print("lock: no version changed")
    size = sum(os.path.getsize(str(p)) for p in LOCK.glob("*.txt"))
    print(
        "lock: {} groups, {} entries, {} KiB".format(len(new), sum(len(e) for e in new.values()), (size + 1023) // 1024)
    )


if __name__ == "__main__":
    main()

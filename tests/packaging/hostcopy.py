"""Puts a copy of a host package ``calvora`` into an environment, without the
rule modules: the host beside which the rules' wheel is installed.

    python hostcopy.py FOLDER [FOLDER...]

copies the folders (the package's, or several where an editable install
splits it) into the site-packages of the interpreter that runs it. Compiled
modules, stubs and bytecode caches of the rules are left out.
"""

import shutil
import sys
import sysconfig
from pathlib import Path

RULE_MODULES = ("leaf_rules", "arith_rules", "sum_rules")


def _left_out(folder, names):
    return [n for n in names if n == "__pycache__" or n.split(".")[0] in RULE_MODULES]


def copy_host(folders, site):
    """Copy the host's files from ``folders`` to ``site``/calvora; returns that path."""
    target = Path(site) / "calvora"
    for folder in folders:
        shutil.copytree(str(folder), str(target), ignore=_left_out, dirs_exist_ok=True)
    return target


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    print(copy_host(sys.argv[1:], sysconfig.get_paths()["platlib"]))

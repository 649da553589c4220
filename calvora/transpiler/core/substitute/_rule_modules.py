"""What a rule module that does not import means, said at the import.

The compiled modules are built into the installed package (or a host's own
tree); the source tree's calvora/, which Python imports first when it runs
from the top of a clone, holds none of them.
"""

import importlib.util
import os
import sys


def raise_if_missing(package, names):
    """Raise an ImportError saying why, when a module of ``names`` is not in
    ``package`` at all; return where the modules are there (the import failed
    for a reason of its own, which the caller raises)."""
    missing = [name for name in names if importlib.util.find_spec(package + "." + name) is None]
    if not missing:
        return
    folder = os.path.dirname(sys.modules[package].__file__)
    top = os.path.dirname(os.path.dirname(sys.modules["calvora"].__file__))
    message = "the compiled rule module {} is not in {}".format(missing[0], folder)
    if os.path.isfile(os.path.join(top, "CMakeLists.txt")) and os.path.isdir(os.path.join(top, "src")):
        message += (
            ": this calvora is the source tree of {}, which holds no compiled modules; run Python from another "
            "folder, where the calvora installed with them is imported (./dev installs it into .venv-cpXY)".format(top)
        )
    else:
        message += (
            ": install calvora-rules into this environment, or build the modules into this tree (./dev build-into)"
        )
    raise ImportError(message, name=package + "." + missing[0])

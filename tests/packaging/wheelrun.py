"""Runs the suite against an installed rules' wheel, beside a copy of the
stand-in host, with no shell between: the same command on every platform.

    python wheelrun.py WHEEL HOST_FOLDER [pytest arguments]

copies the host from HOST_FOLDER into this interpreter's site-packages (see
hostcopy.py), then runs pytest with the arguments, CALVORA_RULES_WHEEL set to
WHEEL for the packaging tests. Exits with pytest's status.
"""

import os
import subprocess
import sys
import sysconfig
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from hostcopy import copy_host

if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    wheel, host = sys.argv[1], sys.argv[2]
    print(copy_host([host], sysconfig.get_paths()["platlib"]))
    env = dict(os.environ, CALVORA_RULES_WHEEL=str(Path(wheel).resolve()))
    sys.exit(subprocess.call([sys.executable, "-m", "pytest", *sys.argv[3:]], env=env))

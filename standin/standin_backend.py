"""The stand-in's build backend: scikit-build-core's, less the sdist.

The stand-in is built from the repository around this folder (the CMake
project and the sources are ``..``), which an sdist of this folder cannot
carry, so none is made: building one stops with a message instead of
producing an archive that cannot build.
"""

from scikit_build_core.build import *  # noqa: F403
from scikit_build_core.build import __all__  # noqa: F401

REFUSAL = (
    "calvora-rules-standin makes no sdist: it is built from the repository around standin/ "
    "(../CMakeLists.txt, ../src, ../calvora), which an sdist of standin/ cannot hold. "
    "Build its wheel from a clone instead (pip install ./standin, or python -m build --wheel standin); "
    "the distributable sdist is that of calvora-rules, at the top of the repository."
)


def build_sdist(sdist_directory, config_settings=None):
    raise SystemExit(REFUSAL)


def get_requires_for_build_sdist(config_settings=None):
    return []

"""Classic optimisation models written with calvora, with random instances.

Each module builds one model from placeholders (``build()``) and generates
the numeric data of random instances of a given size. ``build(name)`` gives
a fresh ``Model``; ``NAMES`` lists the bundled models in their usual order.
"""

from . import assignment, knapsack, maxcut, moments, qubo, scheduling, tsp
from .base import Data, Model

_MODULES = (knapsack, maxcut, qubo, tsp, assignment, scheduling, moments)
NAMES = tuple(module.NAME for module in _MODULES)
_BY_NAME = {module.NAME: module for module in _MODULES}


def build(name):
    """A fresh ``Model`` of the bundled model called ``name``."""
    try:
        module = _BY_NAME[name]
    except KeyError:
        raise KeyError("unknown model {!r}; valid names: {}".format(name, ", ".join(NAMES))) from None
    return module.build()


def build_all():
    return [module.build() for module in _MODULES]


__all__ = ["Data", "Model", "NAMES", "build", "build_all"]

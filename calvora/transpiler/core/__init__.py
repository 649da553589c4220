"""Transpiler core: instance data, variable map and substitution."""

from .instance_data import InstanceData
from .variable_map import VariableMap
from . import substitute
from .polynomial import normalize

__all__ = [
    "InstanceData",
    "VariableMap",
    "normalize",
    "substitute",
]

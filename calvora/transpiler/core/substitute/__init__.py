"""Substitution of model expressions: linear first, then polynomial."""

from . import linear_substitute
from . import higher_subsititute

__all__ = [
    "higher_subsititute",
    "linear_substitute",
]

"""Decision variables: the unknowns of a model."""

from ..expression import Expression, wrap
from .variable import Subscripts, _subscript_list


def _shape_tuple(shape):
    if not isinstance(shape, (tuple, list)):
        shape = (shape,)
    return tuple(shape)


class DecisionVariable(Expression):
    """Base of the variable kinds; ``label`` names it in data and variable maps."""

    def __init__(self, label, shape=()):
        self.label = label
        self.shape = _shape_tuple(shape)

    @property
    def name(self):
        return self.label

    @property
    def ndim(self):
        return len(self.shape)

    def is_operatable(self):
        return False

    def __getitem__(self, key):
        subscripts = _subscript_list(key)
        if len(subscripts) != self.ndim:
            raise IndexError(
                "variable {!r} has {} dimension(s), got {} subscript(s)".format(self.label, self.ndim, len(subscripts))
            )
        return Subscripts(self, subscripts)

    def __repr__(self):
        return str(self.label)


class Binary(DecisionVariable):
    """A 0/1 variable."""


class Integer(DecisionVariable):
    """An integer variable with bounds ``lower`` and ``upper`` (expression nodes).

    A bound may be a number, an expression of scalar placeholders (``n - 1``),
    or an array placeholder read per variable instance at its subscripts.
    """

    def __init__(self, label, lower, upper, shape=()):
        super().__init__(label, shape)
        self.lower = wrap(lower)
        self.upper = wrap(upper)


class Continuous(DecisionVariable):
    """A real-valued variable with bounds ``lower`` and ``upper``."""

    def __init__(self, label, lower, upper, shape=()):
        super().__init__(label, shape)
        self.lower = wrap(lower)
        self.upper = wrap(upper)

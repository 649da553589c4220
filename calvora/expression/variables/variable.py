"""Data-side nodes: placeholders, sum elements, subscripts and array shapes."""

import itertools
import operator

from ..expression import Expression, wrap

_ids = itertools.count()


def _new_uuid(name):
    return "{}#{}".format(name, next(_ids))


def _subscript_list(key):
    if not isinstance(key, tuple):
        key = (key,)
    if isinstance(key, slice) or any(isinstance(k, slice) for k in key):
        raise TypeError("slices are not supported as subscripts")
    return [wrap(k) for k in key]


class _ShapeView:
    """What ``array.shape`` returns: ``array.shape[k]`` is an ``ArrayShape`` node."""

    __slots__ = ("_array",)

    def __init__(self, array):
        self._array = array

    def __getitem__(self, dimension):
        return ArrayShape(self._array, dimension)

    def __len__(self):
        return self._array.ndim

    def __repr__(self):
        return "{!r}.shape".format(self._array)


class Placeholder(Expression):
    """A named input of the problem; its value comes from the instance data.

    ``ndim`` is the number of dimensions of the value (0 for a scalar).
    """

    def __init__(self, name, ndim=0):
        self.name = name
        self.ndim = operator.index(ndim)
        if self.ndim < 0:
            raise ValueError("ndim must not be negative")
        self.uuid = _new_uuid(name)

    def is_operatable(self):
        # An array used as a whole (an integer variable's bound) is read per
        # variable instance, so only a scalar counts as directly computable.
        return self.ndim == 0

    def __getitem__(self, key):
        subscripts = _subscript_list(key)
        if len(subscripts) > self.ndim:
            raise IndexError(
                "placeholder {!r} has {} dimension(s), got {} subscript(s)".format(
                    self.name, self.ndim, len(subscripts)
                )
            )
        return Subscripts(self, subscripts)

    @property
    def shape(self):
        return _ShapeView(self)

    def len_at(self, dimension):
        return ArrayShape(self, dimension)

    def __repr__(self):
        return self.name


class Element(Expression):
    """The running index of a sum.

    ``belong_to`` is either N (the index runs over range(N)) or a pair
    (start, end) (it runs over range(start, end)); numbers are wrapped.
    """

    def __init__(self, name, belong_to):
        self.name = name
        self.uuid = _new_uuid(name)
        if isinstance(belong_to, (tuple, list)):
            if len(belong_to) != 2:
                raise ValueError("belong_to must be N or a pair (start, end)")
            self.belong_to = (wrap(belong_to[0]), wrap(belong_to[1]))
        else:
            self.belong_to = wrap(belong_to)

    def is_operatable(self):
        return True

    def __repr__(self):
        return self.name


class Subscripts(Expression):
    """A decision variable or placeholder at a list of subscript expressions."""

    def __init__(self, variable, subscripts):
        self.variable = variable
        self.subscripts = [wrap(s) for s in subscripts]

    @property
    def ndim(self):
        return self.variable.ndim - len(self.subscripts)

    def is_operatable(self):
        if not isinstance(self.variable, Placeholder):
            return False
        return all(s.is_operatable() for s in self.subscripts)

    def __getitem__(self, key):
        # a[i][j] is the same as a[i, j]
        return self.variable[tuple(self.subscripts) + tuple(_subscript_list(key))]

    @property
    def shape(self):
        if not isinstance(self.variable, Placeholder):
            raise TypeError("only placeholder arrays have a shape")
        return _ShapeView(self)

    def len_at(self, dimension):
        return self.shape[dimension]

    def __repr__(self):
        return "{!r}[{}]".format(self.variable, ", ".join(repr(s) for s in self.subscripts))


class ArrayShape(Expression):
    """The size of one dimension of a placeholder array or sub-array."""

    def __init__(self, array, dimension):
        self.array = array
        self.dimension = operator.index(dimension)

    def is_operatable(self):
        return True

    def __repr__(self):
        return "{!r}.shape[{}]".format(self.array, self.dimension)

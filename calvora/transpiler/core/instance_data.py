"""The instance data of one problem."""

import operator
from collections.abc import Mapping

import numpy as np

from ..exceptions import MissingValueError


def _dense_shape(value):
    """Shape of a rectangular nesting of lists/tuples, or None if ragged."""
    if isinstance(value, np.ndarray):
        return value.shape
    if isinstance(value, (list, tuple)):
        if not value:
            return (0,)
        shapes = [_dense_shape(v) for v in value]
        first = shapes[0]
        if first is None or any(s != first for s in shapes[1:]):
            return None
        return (len(value),) + first
    return ()


def _plain(value):
    # numpy scalars (and 0-d arrays) come out as Python numbers
    if isinstance(value, np.generic) or (isinstance(value, np.ndarray) and value.ndim == 0):
        return value.item()
    return value


class InstanceData:
    """Values of placeholders, fixed decision variables and current sum indices.

    ``placeholder_values`` maps a ``Placeholder`` (or its ``uuid``) to its
    value: a scalar, a rectangular array (a numpy array or nested lists, kept
    in ``tensor_data`` as a numpy array) or ragged nested lists (kept as given
    in ``jagged_data``). Scalars are kept as 0-d arrays in ``tensor_data``.

    ``fixed_variables`` maps a ``DecisionVariable`` (or its label) to a mapping
    from subscripts tuples to values; an int key stands for a 1-tuple, and a
    bare value fixes a scalar variable (subscripts ``()``).

    The keyword arguments set the raw storages as given, keyed by uuid/label.
    """

    def __init__(
        self,
        placeholder_values=None,
        fixed_variables=None,
        *,
        tensor_data=None,
        jagged_data=None,
        indices=None,
    ):
        self.tensor_data = {} if tensor_data is None else tensor_data
        self.jagged_data = {} if jagged_data is None else jagged_data
        self.fixed_variables = {}
        self.indices = {} if indices is None else indices
        self.names = {}
        for key, value in (placeholder_values or {}).items():
            self.set_value(key, value)
        for key, values in (fixed_variables or {}).items():
            self.fix_variable(key, values)

    def set_value(self, placeholder, value):
        """Store the value of a placeholder (given as the node or its uuid)."""
        uuid = getattr(placeholder, "uuid", placeholder)
        name = getattr(placeholder, "name", None)
        if name is not None:
            self.names[uuid] = name
        self.tensor_data.pop(uuid, None)
        self.jagged_data.pop(uuid, None)
        if _dense_shape(value) is None:
            self.jagged_data[uuid] = value
        else:
            self.tensor_data[uuid] = np.asarray(value)

    def fix_variable(self, variable, values):
        """Fix instances of a decision variable (the node or its label)."""
        label = getattr(variable, "label", variable)
        if not isinstance(values, Mapping):
            values = {(): values}
        fixed = self.fixed_variables.setdefault(label, {})
        for subscripts, value in values.items():
            if not isinstance(subscripts, tuple):
                subscripts = (subscripts,)
            fixed[subscripts] = value

    def _missing(self, uuid, subscripts):
        name = self.names.get(uuid, uuid)
        return MissingValueError("no value for placeholder {!r} at subscripts {!r}".format(name, tuple(subscripts)))

    def get_value(self, uuid, subscripts):
        """The value of a placeholder at a tuple of ints (``()``: the whole value).

        Scalars come back as Python numbers, dense sub-arrays as numpy arrays,
        ragged parts as stored. Raises ``MissingValueError`` (a ``KeyError``
        and a ``SubstituteException``) when there is no such value.
        """
        try:
            index = tuple(operator.index(s) for s in subscripts)
        except TypeError:
            raise self._missing(uuid, subscripts) from None
        if any(i < 0 for i in index):
            raise self._missing(uuid, subscripts)
        if uuid in self.tensor_data:
            array = self.tensor_data[uuid]
            if len(index) > array.ndim or any(i >= n for i, n in zip(index, array.shape)):
                raise self._missing(uuid, subscripts)
            return _plain(array[index])
        if uuid in self.jagged_data:
            value = self.jagged_data[uuid]
            for i in index:
                try:
                    if i >= len(value):
                        raise self._missing(uuid, subscripts)
                    value = value[i]
                except TypeError:  # indexing into a scalar
                    raise self._missing(uuid, subscripts) from None
            return _plain(value)
        raise self._missing(uuid, subscripts)

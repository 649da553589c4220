"""Instance data storage, lookups and the variable map."""

import numpy as np
import pytest

import calvora as cv
from calvora.transpiler.core import InstanceData, VariableMap
from calvora.transpiler.exceptions import MissingValueError, SubstituteException


def test_values_are_sorted_into_dense_and_jagged_storage():
    s, v, m, j = (cv.Placeholder(n, ndim=d) for n, d in [("s", 0), ("v", 1), ("m", 2), ("j", 2)])
    rows = [[1, 2], [3]]
    data = InstanceData({s: 4, v: np.arange(3), m: [[1, 2], [3, 4]], j.uuid: rows})
    assert set(data.tensor_data) == {s.uuid, v.uuid, m.uuid}
    assert data.tensor_data[m.uuid].shape == (2, 2)
    assert isinstance(data.tensor_data[m.uuid], np.ndarray)
    assert data.jagged_data == {j.uuid: rows} and data.jagged_data[j.uuid] is rows
    assert data.indices == {} and data.fixed_variables == {}


@pytest.mark.parametrize(
    "value, subscripts, expected",
    [
        (3, (), 3),
        (2.5, (), 2.5),
        ([[1, 2], [3, 4]], (1, 0), 3),
        ([0.5, 1.5], (1,), 1.5),
        ([[1], [2, 3]], (1, 1), 3),
        ([[1], [2, 3]], (1,), [2, 3]),
        ([[1], [2, 3]], (), [[1], [2, 3]]),
    ],
)
def test_get_value(value, subscripts, expected):
    ph = cv.Placeholder("p", ndim=2)
    result = InstanceData({ph: value}).get_value(ph.uuid, subscripts)
    assert result == expected
    assert type(result) is type(expected)


def test_get_value_of_a_dense_sub_array_is_an_array():
    ph = cv.Placeholder("p", ndim=2)
    data = InstanceData({ph: [[1, 2], [3, 4]]})
    np.testing.assert_array_equal(data.get_value(ph.uuid, (1,)), [3, 4])
    assert data.get_value(ph.uuid, ()).shape == (2, 2)
    assert type(data.get_value(ph.uuid, (np.int64(0), 1))) is int


@pytest.mark.parametrize(
    "value, subscripts",
    [
        ([1, 2], (2,)),
        ([1, 2], (-1,)),
        ([1, 2], (0, 0)),
        ([[1], [2, 3]], (0, 1)),
        ([[1], [2, 3]], (-1,)),
        ([[1], [2, 3]], (1, 0, 0)),
        (5, (0,)),
    ],
)
def test_get_value_refuses_missing_entries(value, subscripts):
    ph = cv.Placeholder("weights", ndim=1)
    data = InstanceData({ph: value})
    with pytest.raises(MissingValueError) as info:
        data.get_value(ph.uuid, subscripts)
    message = str(info.value)
    assert "weights" in message and repr(subscripts) in message


def test_unknown_placeholder_is_missing_and_both_kinds_of_error():
    ph = cv.Placeholder("cost")
    with pytest.raises(KeyError):
        InstanceData().get_value(ph.uuid, ())
    with pytest.raises(SubstituteException):
        InstanceData().get_value(ph.uuid, ())
    data = InstanceData()
    data.set_value(ph, 1)
    assert data.get_value(ph.uuid, ()) == 1


def test_raw_storage_is_read_dense_first():
    ph = cv.Placeholder("p", ndim=1)
    indices = {"k": 1}
    data = InstanceData(tensor_data={ph.uuid: np.array([7, 8])}, jagged_data={ph.uuid: [[1]]}, indices=indices)
    assert data.get_value(ph.uuid, (1,)) == 8
    assert data.indices is indices


def test_set_value_moves_a_value_between_storages():
    ph = cv.Placeholder("p", ndim=2)
    data = InstanceData({ph: [[1], [2, 3]]})
    data.set_value(ph, [[1, 2]])
    assert ph.uuid in data.tensor_data and ph.uuid not in data.jagged_data


def test_fixed_variables_are_keyed_by_label_and_tuple():
    x, b = cv.Binary("x", shape=(3,)), cv.Binary("b")
    data = InstanceData(fixed_variables={x: {(0,): 1, 2: 0}, b: 1, "y": {(1, 1): 4}})
    assert data.fixed_variables == {"x": {(0,): 1, (2,): 0}, "b": {(): 1}, "y": {(1, 1): 4}}


def test_variable_map_indices_are_stable():
    vm = VariableMap()
    assert vm.add_variable("x", (0,)) == 0
    assert vm.add_int_variable("y", (0,), 1, 5) == 1
    assert vm.add_variable("x", (1,)) == 2
    assert vm.add_variable("x", (0,)) == 0
    assert vm.add_variable("x", [1]) == 2
    assert vm.add_int_variable("y", (0,), 1, 5) == 1
    assert vm.add_variable("y", ()) == 3
    assert len(vm) == 4
    assert vm[1] == ("y", (0,)) and vm[3] == ("y", ())
    assert vm.index_of("x", (1,)) == 2
    assert ("x", (1,)) in vm and ("x", (5,)) not in vm
    assert vm.bounds == {1: (1, 5)}
    with pytest.raises(KeyError):
        vm.index_of("z", ())

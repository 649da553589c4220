"""The bundled model library: building, instances, sizes and bounds."""

import numpy as np
import pytest

import calvora as cv
from calvora import models
from calvora.transpiler import InstanceData


@pytest.fixture(params=models.NAMES)
def model(request):
    return models.build(request.param)


def _as_plain(value):
    return value.tolist() if isinstance(value, np.ndarray) else value


def _stored(instance):
    """What an InstanceData holds, keyed by uuid, as plain values."""
    stored = {uuid: _as_plain(v) for uuid, v in instance.tensor_data.items()}
    stored.update(instance.jagged_data)
    return stored


def test_build_gives_a_model_with_an_energy(model):
    assert model.name in models.NAMES
    assert isinstance(model.energy, cv.Expression)
    assert model.energy is model.expressions["energy"]
    assert all(isinstance(p, cv.Placeholder) for p in model.placeholders.values())
    assert all(isinstance(v, cv.DecisionVariable) for v in model.variables.values())


def test_each_build_has_its_own_placeholders(model):
    again = models.build(model.name)
    assert all(again.placeholders[k].uuid != p.uuid for k, p in model.placeholders.items())


def test_random_instances_are_reproducible(model):
    first = model.random_data(4, 7)
    assert model.random_data(4, 7).values == first.values
    assert model.random_data(4, 7).fixed == first.fixed
    assert any(model.random_data(4, seed).values != first.values for seed in range(8, 12))


def test_random_instance_holds_the_data_under_the_placeholders(model):
    data = model.random_data(3, 1)
    instance = model.random_instance(3, 1)
    assert isinstance(instance, InstanceData)
    stored = _stored(instance)
    for name, value in data.values.items():
        assert stored[model.placeholders[name].uuid] == value


def test_default_instance_uses_the_default_size_and_seed(model):
    assert _stored(model.default_instance()) == _stored(model.random_instance(model.default_size, model.default_seed))


def test_sizes_below_the_minimum_are_refused(model):
    with pytest.raises(ValueError, match="at least {}".format(model.min_size)):
        model.random_data(model.min_size - 1, 0)


def test_unknown_names_are_refused():
    with pytest.raises(KeyError, match="valid names: knapsack, maxcut"):
        models.build("nope")
    model = models.build("qubo")
    with pytest.raises(KeyError, match="no placeholder named zz"):
        model.instance(models.Data({"zz": 1}))


VARIABLE_COUNT = {
    "knapsack": lambda v: len(v["w"]) + v["bits"],
    "maxcut": lambda v: len(v["W"]),
    "qubo": lambda v: len(v["Q"]),
    "tsp": lambda v: len(v["d"]) ** 2 - len(v["d"]),  # the first step is fixed
    "assignment": lambda v: sum(len(row) for row in v["c"]),
    "scheduling": lambda v: len(v["p"]),
    "moments": lambda v: len(v["a"]),
}


@pytest.mark.parametrize("size", [2, 6])
def test_energy_registers_one_variable_per_instance(model, size):
    data = model.random_data(size, 3)
    # A product whose data factor is zero never meets its variables, so the
    # matrices are made dense here.
    if model.name == "maxcut":
        data.values["W"] = [[0.0 if a == b else 1.5 for b in range(size)] for a in range(size)]
    if model.name == "qubo":
        data.values["Q"] = [[q or 0.5 for q in row] for row in data.values["Q"]]
    _, _, var_map = model.substitute(model.instance(data))
    assert len(var_map) == VARIABLE_COUNT[model.name](data.values)


def test_jagged_costs_stay_ragged_and_sums_follow_each_row():
    model = models.build("assignment")
    data = model.random_data(5, 0)
    lengths = [len(row) for row in data.values["c"]]
    assert len(set(lengths)) > 1
    instance = model.instance(data)
    assert model.placeholders["c"].uuid in instance.jagged_data
    terms, _, var_map = model.substitute(instance, "cost")
    assert sorted(var_map[index] for (index,) in terms) == sorted(
        ("x", (i, k)) for i, n in enumerate(lengths) for k in range(n)
    )


def test_scheduling_bounds_come_from_the_data():
    model = models.build("scheduling")
    data = model.random_data(6, 2)
    _, _, var_map = model.substitute(model.instance(data))
    for j in range(6):
        index = var_map.index_of("s", (j,))
        lower, upper = var_map.bounds[index]
        assert lower == data.values["r"][j]
        assert upper == data.values["H"] - 1


def test_tsp_fixes_the_first_step():
    model = models.build("tsp")
    data = model.random_data(4, 0)
    assert data.fixed == {"x": {(0, 0): 1, (0, 1): 0, (0, 2): 0, (0, 3): 0}}
    _, _, var_map = model.substitute(model.instance(data))
    assert not any((("x", (0, v)) in var_map) for v in range(4))


def test_models_share_a_variable_map_when_asked():
    model = models.build("knapsack")
    instance = model.random_instance(4, 0)
    _, _, var_map = model.substitute(instance, "value")
    _, _, same = model.substitute(instance, "energy", var_map)
    assert same is var_map
    assert [var_map[i] for i in range(4)] == [("x", (i,)) for i in range(4)]

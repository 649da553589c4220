"""The shape shared by the bundled models."""

import random

from calvora.transpiler import InstanceData, VariableMap, substitute


class Data:
    """Numeric data of one instance, as plain Python values.

    ``values`` maps placeholder names to numbers or (nested, possibly ragged)
    lists; ``fixed`` maps variable labels to {subscripts tuple: value}.
    """

    def __init__(self, values, fixed=None):
        self.values = dict(values)
        self.fixed = {label: dict(entries) for label, entries in (fixed or {}).items()}

    def __repr__(self):
        return "Data({!r}, fixed={!r})".format(self.values, self.fixed)


class Model:
    """A model's placeholders, decision variables and expressions.

    ``expressions`` maps a part's name to its expression; the part named
    ``energy`` is the whole model (objective plus weighted penalties), and
    it is what ``substitute`` works on by default. ``generator(size, rng)``
    returns the ``Data`` of a random instance of the given size.
    """

    def __init__(
        self,
        name,
        summary,
        placeholders,
        variables,
        expressions,
        generator,
        default_size,
        default_seed=0,
        min_size=1,
    ):
        if "energy" not in expressions:
            raise ValueError("a model needs an 'energy' expression")
        self.name = name
        self.summary = summary
        self.placeholders = dict(placeholders)
        self.variables = dict(variables)
        self.expressions = dict(expressions)
        self.generator = generator
        self.default_size = default_size
        self.default_seed = default_seed
        self.min_size = min_size

    @property
    def energy(self):
        return self.expressions["energy"]

    def random_data(self, size=None, seed=None):
        """The ``Data`` of a random instance (defaults: the model's own)."""
        size = self.default_size if size is None else size
        seed = self.default_seed if seed is None else seed
        if size < self.min_size:
            raise ValueError("the {} model needs a size of at least {}, got {}".format(self.name, self.min_size, size))
        return self.generator(size, random.Random(seed))

    def instance(self, data):
        """An ``InstanceData`` for this model's placeholders from a ``Data``."""
        unknown = set(data.values) - set(self.placeholders)
        if unknown:
            raise KeyError("no placeholder named {}".format(", ".join(sorted(unknown))))
        values = {self.placeholders[name]: value for name, value in data.values.items()}
        return InstanceData(values, data.fixed)

    def random_instance(self, size=None, seed=None):
        return self.instance(self.random_data(size, seed))

    def default_instance(self):
        return self.random_instance()

    def substitute(self, instance, part="energy", var_map=None):
        """Substitute one part: (terms, constant, var_map), normalised."""
        if var_map is None:
            var_map = VariableMap()
        return substitute(self.expressions[part], instance, var_map)

    def __repr__(self):
        return "<model {}>".format(self.name)


def rounded(rng, low, high, digits=2):
    """A random float in [low, high] with a few decimals, as data reads."""
    return round(rng.uniform(low, high), digits)

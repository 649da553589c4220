"""The registry of decision-variable instances met during substitution."""


class VariableMap:
    """Hands out an index per (label, subscripts) instance, counting from 0.

    The same instance always gets the same index. ``bounds`` maps the index
    of an integer variable to its (lower, upper) bounds.
    """

    def __init__(self):
        self.var_index = {}
        self.variables = []
        self.bounds = {}

    def add_variable(self, label, subscripts):
        key = (label, tuple(subscripts))
        index = self.var_index.get(key)
        if index is None:
            index = len(self.variables)
            self.var_index[key] = index
            self.variables.append(key)
        return index

    def add_int_variable(self, label, subscripts, lower, upper):
        index = self.add_variable(label, subscripts)
        self.bounds[index] = (lower, upper)
        return index

    def index_of(self, label, subscripts):
        """The index of a registered instance (KeyError if unknown)."""
        return self.var_index[(label, tuple(subscripts))]

    def __getitem__(self, index):
        """The (label, subscripts) of the instance with this index."""
        return self.variables[index]

    def __contains__(self, key):
        label, subscripts = key
        return (label, tuple(subscripts)) in self.var_index

    def __len__(self):
        return len(self.variables)

    def __repr__(self):
        return "VariableMap({!r})".format(self.variables)

"""Every bundled model against sympy's expansion of the same model on the same data.

The sympy side is written again from the model's description, with plain
loops over the numeric data, exact rationals for the numbers and one Symbol
per (label, subscripts); fixed variables are put in as their values. Its
monomials are mapped to variable indices through the host's VariableMap.
"""

import pytest
import sympy

from calvora import models


def exact(value):
    if isinstance(value, int):
        return sympy.Integer(value)
    return sympy.Rational(value)  # the float's exact binary value


class Symbols:
    """x(label, *subscripts): the Symbol of a variable instance, or its fixed value."""

    def __init__(self, fixed):
        self.fixed = fixed
        self.by_key = {}

    def __call__(self, label, *subscripts):
        fixed = self.fixed.get(label, {})
        if subscripts in fixed:
            return exact(fixed[subscripts])
        key = (label, subscripts)
        if key not in self.by_key:
            name = "{}_{}".format(label, "_".join(str(s) for s in subscripts))
            self.by_key[key] = sympy.Symbol(name)
        return self.by_key[key]


def knapsack(d, x):
    v, w = [exact(a) for a in d["v"]], [exact(a) for a in d["w"]]
    n = len(w)
    value = sum(v[i] * x("x", i) for i in range(n))
    weight = sum(w[i] * x("x", i) for i in range(n))
    slack = sum(sympy.Integer(2) ** k * x("y", k) for k in range(d["bits"]))
    penalty = (weight + slack - exact(d["C"])) ** 2
    return {"value": value, "weight": weight, "penalty": penalty, "energy": -value + exact(d["lam"]) * penalty}


def maxcut(d, x):
    W = d["W"]
    n = len(W)
    cut = 0
    for i in range(n):
        for j in range(i + 1, n):
            cut += exact(W[i][j]) * (x("x", i) + x("x", j) - 2 * x("x", i) * x("x", j))
    return {"cut": cut, "energy": -cut}


def qubo(d, x):
    Q, h = d["Q"], d["h"]
    quadratic = sum(exact(Q[i][j]) * x("x", i) * x("x", j) for i in range(len(Q)) for j in range(len(Q[i])))
    linear = sum(exact(h[k]) * x("x", k) for k in range(len(h)))
    return {"quadratic": quadratic, "linear": linear, "energy": quadratic + linear + exact(d["c"])}


def tsp(d, x):
    dist = [[exact(a) for a in row] for row in d["d"]]
    N = len(dist)
    penalty = sum((sum(x("x", t, v) for v in range(N)) - 1) ** 2 for t in range(N))
    penalty += sum((sum(x("x", t, v) for t in range(N)) - 1) ** 2 for v in range(N))
    length = 0
    for s in range(N - 1):
        for a in range(N):
            for b in range(N):
                length += dist[a][b] * x("x", s, a) * x("x", s + 1, b)
    for a in range(N):
        for b in range(N):
            length += dist[a][b] * x("x", N - 1, a) * x("x", 0, b)
    return {"length": length, "penalty": penalty, "energy": length + exact(d["A"]) * penalty}


def assignment(d, x):
    c = d["c"]
    cost = sum(exact(c[i][k]) * x("x", i, k) for i in range(len(c)) for k in range(len(c[i])))
    one_hot = sum((sum(x("x", i, k) for k in range(len(c[i]))) - 1) ** 2 for i in range(len(c)))
    return {"cost": cost, "one_hot": one_hot, "energy": cost + exact(d["A"]) * one_hot}


def scheduling(d, x):
    p, due, w, conflict = d["p"], d["due"], d["w"], d["conflict"]
    n = len(p)
    timing = sum(exact(w[j]) * (x("s", j) + exact(p[j]) - exact(due[j])) ** 2 for j in range(n))
    spread = 0
    for a in range(n):
        for b in range(a + 1, n):
            spread += exact(conflict[a][b]) * (x("s", a) - x("s", b)) ** 2
    return {"timing": timing, "spread": spread, "energy": timing - exact(d["lam"]) * spread}


def moments(d, x):
    a, c = [exact(v) for v in d["a"]], [exact(v) for v in d["c"]]
    n, k = len(a), d["k"]
    mean = sum(c[i] * x("x", i) for i in range(n)) / (n + 1)
    moment = (sum(a[j] * x("x", j) for j in range(n)) / exact(d["K"]) - exact(d["b"])) ** k
    discount = (1 + exact(d["rate"])) ** (-k) * sum(x("x", m) / (m + 1) for m in range(n))
    return {"mean": mean, "moment": moment, "discount": discount, "energy": mean + exact(d["lam"]) * moment + discount}


REFERENCES = {f.__name__: f for f in (knapsack, maxcut, qubo, tsp, assignment, scheduling, moments)}


def test_every_bundled_model_has_a_reference():
    assert sorted(REFERENCES) == sorted(models.NAMES)


def expanded(expr, symbols, var_map):
    """sympy's expansion as ({sorted index tuple: coefficient}, constant)."""
    expr = sympy.expand(sympy.sympify(expr))
    key_of = {symbol: key for key, symbol in symbols.by_key.items()}
    gens = sorted(expr.free_symbols, key=str)
    if not gens:
        return {}, expr
    indices = [var_map.index_of(*key_of[symbol]) for symbol in gens]
    terms, constant = {}, sympy.Integer(0)
    for monomial, coefficient in sympy.Poly(expr, *gens).terms():
        key = tuple(sorted(index for index, power in zip(indices, monomial) for _ in range(power)))
        if key:
            terms[key] = coefficient
        else:
            constant = coefficient
    return terms, constant


def assert_same_polynomial(got_terms, got_constant, want_terms, want_constant, where):
    want = {key: float(value) for key, value in want_terms.items()}
    want_constant = float(want_constant)
    scale = max([abs(v) for v in want.values()] + [abs(want_constant), 1.0])
    # a coefficient that cancels exactly in rationals may leave rounding dust
    dust = 1e-12 * scale
    for key in sorted(set(got_terms) | set(want)):
        assert got_terms.get(key, 0.0) == pytest.approx(want.get(key, 0.0), rel=1e-9, abs=dust), (where, key)
    assert got_constant == pytest.approx(want_constant, rel=1e-9, abs=dust), (where, "constant")


def assert_normalised(terms):
    for key, value in terms.items():
        assert type(key) is tuple and key and list(key) == sorted(key), key
        assert all(type(index) is int for index in key), key
        assert type(value) is float and value != 0.0, (key, value)


def check_model(name, size, seed):
    model = models.build(name)
    data = model.random_data(size, seed)
    instance = model.instance(data)
    symbols = Symbols(data.fixed)
    reference = REFERENCES[name](data.values, symbols)
    assert set(reference) == set(model.expressions)
    for part, expr in reference.items():
        terms, constant, var_map = model.substitute(instance, part)
        assert_normalised(terms)
        assert type(constant) is float
        # Only instances the model's loops meet are registered (a term whose
        # data factor is zero may register none); every instance that the
        # expansion keeps must be, or the index lookup below fails.
        assert set(var_map.variables) <= set(symbols.by_key)
        want_terms, want_constant = expanded(expr, symbols, var_map)
        assert_same_polynomial(terms, constant, want_terms, want_constant, (name, size, seed, part))


SIZES = {name: (models.build(name).min_size, 3, 5) for name in models.NAMES}


@pytest.mark.parametrize(
    "name, size, seed",
    [(name, size, seed) for name in models.NAMES for size in SIZES[name] for seed in (0, 1)],
)
def test_substitution_matches_sympy(name, size, seed):
    check_model(name, size, seed)

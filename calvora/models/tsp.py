"""Travelling salesman as a QUBO over x[t, v] (city v is visited at step t).

Energy: the tour length sum_t sum_u sum_v d[u, v] x[t, u] x[t+1, v] (the
last step returning to the first) plus A times the squared one-hot
penalties of every step and every city. The first step is fixed to city 0.
"""

import calvora as cv

from .base import Data, Model

NAME = "tsp"


def build():
    d = cv.Placeholder("d", ndim=2)  # distances, dense
    A = cv.Placeholder("A")  # penalty weight
    N = d.shape[0]
    x = cv.Binary("x", shape=(N, N))

    t, v = cv.Element("t", N), cv.Element("v", N)
    one_city_per_step = cv.sum(t, (cv.sum(v, x[t, v]) - 1) ** 2)
    v2, t2 = cv.Element("v2", N), cv.Element("t2", N)
    one_step_per_city = cv.sum(v2, (cv.sum(t2, x[t2, v2]) - 1) ** 2)

    s = cv.Element("s", N - 1)
    a, b = cv.Element("a", N), cv.Element("b", N)
    legs = cv.sum((s, a, b), d[a, b] * x[s, a] * x[s + 1, b])
    a2, b2 = cv.Element("a2", N), cv.Element("b2", N)
    back = cv.sum((a2, b2), d[a2, b2] * x[N - 1, a2] * x[0, b2])
    length = legs + back
    penalty = one_city_per_step + one_step_per_city
    return Model(
        NAME,
        "travelling salesman QUBO, one-hot penalties squared",
        {"d": d, "A": A},
        {"x": x},
        {"length": length, "penalty": penalty, "energy": length + A * penalty},
        random_data,
        default_size=8,
        min_size=2,
    )


def random_data(size, rng):
    points = [(rng.uniform(0, 10), rng.uniform(0, 10)) for _ in range(size)]
    d = [[round(((p[0] - q[0]) ** 2 + (p[1] - q[1]) ** 2) ** 0.5, 3) for q in points] for p in points]
    longest = max(max(row) for row in d)
    fixed = {(0, city): 1 if city == 0 else 0 for city in range(size)}
    return Data({"d": d, "A": round(2 * longest + 1, 3)}, {"x": fixed})

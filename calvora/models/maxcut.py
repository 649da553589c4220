"""Maximum cut of a weighted graph given by a dense symmetric weight matrix.

With x_i telling the side of vertex i, an edge (i, j) is cut when
x_i + x_j - 2 x_i x_j is 1; the model minimises the negated cut weight.
"""

import calvora as cv

from .base import Data, Model, rounded

NAME = "maxcut"


def build():
    W = cv.Placeholder("W", ndim=2)
    n = W.shape[0]
    x = cv.Binary("x", shape=(n,))
    i = cv.Element("i", n)
    j = cv.Element("j", (i + 1, n))  # each edge once
    cut = cv.sum((i, j), W[i, j] * (x[i] + x[j] - 2 * x[i] * x[j]))
    return Model(
        NAME,
        "maximum cut of a weighted graph (dense weight matrix)",
        {"W": W},
        {"x": x},
        {"cut": cut, "energy": -cut},
        random_data,
        default_size=16,
    )


def random_data(size, rng, density=0.5):
    W = [[0.0] * size for _ in range(size)]
    for a in range(size):
        for b in range(a + 1, size):
            if rng.random() < density:
                W[a][b] = W[b][a] = rounded(rng, 0.5, 5)
    return Data({"W": W})

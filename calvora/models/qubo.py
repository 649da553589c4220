"""A plain QUBO: x^T Q x + h^T x + c with a dense (not symmetric) Q."""

import calvora as cv

from .base import Data, Model, rounded

NAME = "qubo"


def build():
    Q = cv.Placeholder("Q", ndim=2)
    h = cv.Placeholder("h", ndim=1)
    c = cv.Placeholder("c")
    n = Q.shape[0]
    x = cv.Binary("x", shape=(n,))
    i = cv.Element("i", n)
    j = cv.Element("j", Q.shape[1])
    k = cv.Element("k", h.shape[0])
    quadratic = cv.sum((i, j), Q[i, j] * x[i] * x[j])
    linear = cv.sum(k, h[k] * x[k])
    return Model(
        NAME,
        "quadratic unconstrained binary problem from a dense matrix",
        {"Q": Q, "h": h, "c": c},
        {"x": x},
        {"quadratic": quadratic, "linear": linear, "energy": quadratic + linear + c},
        random_data,
        default_size=16,
    )


def random_data(size, rng):
    # about a third of the entries are zero
    Q = [[rounded(rng, -5, 5) if rng.random() < 0.65 else 0.0 for _ in range(size)] for _ in range(size)]
    h = [rounded(rng, -3, 3) for _ in range(size)]
    return Data({"Q": Q, "h": h, "c": rounded(rng, -10, 10)})

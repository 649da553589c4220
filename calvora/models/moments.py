"""Quotients and powers by data: a mean, a k-th moment and a discount.

Energy: sum_i c[i] x[i] / (n + 1)  +  lam * (sum_i a[i] x[i] / K - b)**k
+ (1 + rate)**(-k) * sum_i x[i] / (i + 1), where n is the number of items
and the exponent k is itself a placeholder.
"""

import calvora as cv

from .base import Data, Model, rounded

NAME = "moments"


def build():
    a = cv.Placeholder("a", ndim=1)
    c = cv.Placeholder("c", ndim=1)
    K = cv.Placeholder("K")  # scale of the moment's sum
    b = cv.Placeholder("b")  # its target
    k = cv.Placeholder("k")  # exponent, a whole number
    rate = cv.Placeholder("rate")
    lam = cv.Placeholder("lam")
    n = a.shape[0]
    x = cv.Binary("x", shape=(n,))

    i, j, m = cv.Element("i", n), cv.Element("j", n), cv.Element("m", n)
    mean = cv.sum(i, c[i] * x[i]) / (n + 1)
    moment = (cv.sum(j, a[j] * x[j]) / K - b) ** k
    discount = (1 + rate) ** (-k) * cv.sum(m, x[m] / (m + 1))
    return Model(
        NAME,
        "quotients and powers by placeholder expressions",
        {"a": a, "c": c, "K": K, "b": b, "k": k, "rate": rate, "lam": lam},
        {"x": x},
        {"mean": mean, "moment": moment, "discount": discount, "energy": mean + lam * moment + discount},
        random_data,
        default_size=10,
    )


def random_data(size, rng):
    a = [rounded(rng, 0.5, 4) for _ in range(size)]
    return Data(
        {
            "a": a,
            "c": [rounded(rng, -5, 5) for _ in range(size)],
            "K": rng.choice([2, 3, 4]),
            "b": rounded(rng, 0, sum(a) / 3),
            "k": rng.choice([2, 3]),
            "rate": rounded(rng, 0.01, 0.2),
            "lam": rounded(rng, 0.1, 2),
        }
    )

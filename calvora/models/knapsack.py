"""0-1 knapsack with the capacity as a squared penalty.

The capacity constraint sum_i w_i x_i <= C becomes the equality
sum_i w_i x_i + sum_k 2**k y_k = C with binary slack bits y, and the model
minimises  -sum_i v_i x_i + lam * (sum_i w_i x_i + sum_k 2**k y_k - C)**2.
"""

import calvora as cv

from .base import Data, Model, rounded

NAME = "knapsack"


def build():
    v = cv.Placeholder("v", ndim=1)  # item values
    w = cv.Placeholder("w", ndim=1)  # item weights (whole numbers)
    capacity = cv.Placeholder("C")
    bits = cv.Placeholder("bits")  # slack bits, enough to count up to C
    lam = cv.Placeholder("lam")  # penalty weight
    items = w.shape[0]
    x = cv.Binary("x", shape=(items,))
    y = cv.Binary("y", shape=(bits,))
    i = cv.Element("i", items)
    k = cv.Element("k", bits)

    value = cv.sum(i, v[i] * x[i])
    weight = cv.sum(i, w[i] * x[i])
    slack = cv.sum(k, 2**k * y[k])
    penalty = (weight + slack - capacity) ** 2
    return Model(
        NAME,
        "0-1 knapsack, capacity as a squared penalty with binary slack",
        {"v": v, "w": w, "C": capacity, "bits": bits, "lam": lam},
        {"x": x, "y": y},
        {"value": value, "weight": weight, "penalty": penalty, "energy": -value + lam * penalty},
        random_data,
        default_size=20,
    )


def random_data(size, rng):
    weights = [rng.randint(1, 9) for _ in range(size)]
    values = [rounded(rng, 1, 20) for _ in range(size)]
    capacity = max(1, sum(weights) // 2)
    return Data(
        {
            "v": values,
            "w": weights,
            "C": capacity,
            "bits": capacity.bit_length(),
            "lam": round(max(values) + 1, 2),
        }
    )

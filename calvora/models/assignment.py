"""Choose one option per task, the tasks having different numbers of options.

The costs c form a jagged array: row i holds the costs of the options of
task i, and the sums over options run up to that row's length. Energy:
sum_i sum_k c[i][k] x[i, k] + A * sum_i (sum_k x[i, k] - 1)**2.
"""

import calvora as cv

from .base import Data, Model, rounded

NAME = "assignment"


def build():
    c = cv.Placeholder("c", ndim=2)  # jagged: options per task
    width = cv.Placeholder("width")  # the longest row
    A = cv.Placeholder("A")
    tasks = c.shape[0]
    x = cv.Binary("x", shape=(tasks, width))

    i = cv.Element("i", tasks)
    k = cv.Element("k", c[i].shape[0])
    cost = cv.sum((i, k), c[i, k] * x[i, k])
    i2 = cv.Element("i2", tasks)
    k2 = cv.Element("k2", c[i2].shape[0])
    one_hot = cv.sum(i2, (cv.sum(k2, x[i2, k2]) - 1) ** 2)
    return Model(
        NAME,
        "one option per task over a jagged cost array",
        {"c": c, "width": width, "A": A},
        {"x": x},
        {"cost": cost, "one_hot": one_hot, "energy": cost + A * one_hot},
        random_data,
        default_size=12,
    )


def random_data(size, rng):
    lengths = [1 + (t % 3) + rng.randint(0, 2) for t in range(size)]
    if size > 1 and len(set(lengths)) == 1:
        lengths[-1] += 1  # keep the rows ragged
    c = [[rounded(rng, 1, 9) for _ in range(length)] for length in lengths]
    return Data({"c": c, "width": max(lengths), "A": round(max(max(row) for row in c) + 1, 2)})

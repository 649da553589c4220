"""Just-in-time scheduling with integer start times.

Job j starts at the integer s[j], between its release time r[j] (an array
bound, read per job) and H - 1 (a bound computed from a scalar). Energy:
sum_j w[j] (s[j] + p[j] - due[j])**2, the squared lateness or earliness,
minus lam * sum over conflicting pairs j < k of (s[j] - s[k])**2, which
pushes jobs that share a resource apart.
"""

import calvora as cv

from .base import Data, Model, rounded

NAME = "scheduling"


def build():
    p = cv.Placeholder("p", ndim=1)  # processing times
    due = cv.Placeholder("due", ndim=1)
    w = cv.Placeholder("w", ndim=1)  # weights
    r = cv.Placeholder("r", ndim=1)  # release times
    H = cv.Placeholder("H")  # horizon
    conflict = cv.Placeholder("conflict", ndim=2)  # 0/1, symmetric
    lam = cv.Placeholder("lam")
    n = p.shape[0]
    s = cv.Integer("s", lower=r, upper=H - 1, shape=(n,))

    j = cv.Element("j", n)
    timing = cv.sum(j, w[j] * (s[j] + p[j] - due[j]) ** 2)
    a = cv.Element("a", n)
    b = cv.Element("b", (a + 1, n))
    spread = cv.sum((a, b), conflict[a, b] * (s[a] - s[b]) ** 2)
    return Model(
        NAME,
        "just-in-time scheduling, integer start times bounded by placeholders",
        {"p": p, "due": due, "w": w, "r": r, "H": H, "conflict": conflict, "lam": lam},
        {"s": s},
        {"timing": timing, "spread": spread, "energy": timing - lam * spread},
        random_data,
        default_size=12,
    )


def random_data(size, rng):
    p = [rng.randint(1, 5) for _ in range(size)]
    H = sum(p) + 1
    r = [rng.randint(0, H // 2) for _ in range(size)]
    due = [min(H, r[j] + p[j] + rng.randint(0, 4)) for j in range(size)]
    w = [rounded(rng, 0.5, 3) for _ in range(size)]
    conflict = [[0] * size for _ in range(size)]
    for a in range(size):
        for b in range(a + 1, size):
            if rng.random() < 0.3:
                conflict[a][b] = conflict[b][a] = 1
    return Data({"p": p, "due": due, "w": w, "r": r, "H": H, "conflict": conflict, "lam": rounded(rng, 0.01, 0.1, 3)})

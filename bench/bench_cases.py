"""The benchmark cases.

A case is built inside a worker, after the rule modules of its peer have been
imported. ``chunks(n)`` yields, for ``n`` operations, functions that each run
a part of them and return what they produced; the inputs are made between the
yields, untimed. The worker times each function alone and drops its results
only after the clock has stopped, so freeing results is never counted, for
any peer; small parts (a thousand handler calls) keep the memory they use
warm, as it is in a running host, instead of counting fresh pages. ``enter``
and ``leave`` bracket each timed part: the thin-host cases rebind module
globals of the rule modules there and put the originals back afterwards.

This module imports nothing of calvora at import time: the parent process
reads the case list without loading any rule module.
"""

import itertools
import random
import sys

# The rule modules by short name (tests/bench checks these against the
# names the tests use).
FULL_NAMES = {
    "leaf_rules": "calvora.transpiler.core.substitute.linear_substitute.leaf_rules",
    "arith_rules": "calvora.transpiler.core.substitute.higher_subsititute.arith_rules",
    "sum_rules": "calvora.transpiler.core.substitute.higher_subsititute.sum_rules",
}
LEAF, ARITH, SUM = FULL_NAMES["leaf_rules"], FULL_NAMES["arith_rules"], FULL_NAMES["sum_rules"]

SECTIONS = (
    ("coeff", "Coefficient arithmetic and combinators"),
    ("thin", "Handlers, one call each, on the thin host (the rules' own cost)"),
    ("host", "The same handler calls on the stand-in host"),
    ("model", "Whole models through the stand-in host (higher_substitute of the energy)"),
    ("cmodel", "Whole models through the stand-in host compiled with Cython"),
)

repeat = itertools.repeat


class Case:
    section = ""
    floors = ()  # the variants of chunks() beside "main" (see MulCoeff)
    host = "python"  # the host package the case runs on: "python" or "compiled" (Cython)
    entries = None  # dict stores per operation, for the coefficient cases
    has_floor = False
    has_memory = False
    max_batch = 1_000_000

    def __init__(self, name):
        self.name = name

    @property
    def key(self):
        return "{}: {}".format(self.section, self.name)

    min_ops = 1
    chunk = None  # operations per timed part; None: all in one
    count_ops = 2  # operations per instruction count

    def ops_for(self, n):
        """The number of operations that chunks(n) really makes."""
        return n

    def chunks(self, n, floor=False):
        size = self.chunk or n
        done = 0
        while done < n:
            m = min(size, n - done)
            yield self.prepare_floor(m) if floor else self.prepare(m)
            done += m

    # Inside the worker only.
    def setup(self, env):
        pass

    def prepare(self, n):
        raise NotImplementedError

    def prepare_floor(self, n):
        raise NotImplementedError

    def enter(self):
        pass

    def leave(self):
        pass

    def check(self):
        """A small summary of one operation's result, compared across peers."""
        return None


def _sig_map(coeff):
    return [len(coeff), round(sum(float(v) for v in coeff.values()), 6)]


def _sig(obj):
    """A summary of a result of any of the host's or thin host's forms."""
    if isinstance(obj, dict):
        return _sig_map(obj)
    if isinstance(obj, (int, float)):
        return round(float(obj), 9)
    names = [n for n in ("coeff", "constant", "expr", "operands", "operand", "exponent") if hasattr(obj, n)]
    out = {}
    for n in names:
        value = getattr(obj, n)
        if isinstance(value, list):
            out[n] = [_sig(v) for v in value]
        else:
            out[n] = _sig(value)
    return out


# ---------------------------------------------------------------------------
# Environment: what a case may use in the worker.


class Env:
    def __init__(self, quick, thin):
        import calvora

        self.quick = quick
        self.thin = thin  # the thin_host module
        self.cv = calvora
        self.leaf = sys.modules[LEAF]
        self.arith = sys.modules[ARITH]
        self.sum = sys.modules[SUM]
        from calvora.transpiler.core.substitute.higher_subsititute.substitute import _higher_substitute
        from calvora.transpiler.core.substitute.linear_substitute.substitute import (
            _linear_substitute_dispatch,
        )

        self.linear_dispatch = _linear_substitute_dispatch
        self.higher_dispatch = _higher_substitute


class Rebind:
    """Module globals to swap in during timed runs, and back out after."""

    def __init__(self):
        self.items = []  # (module, name, new value)
        self.saved = []

    def set(self, module, name, value):
        self.items.append((module, name, value))

    def enter(self):
        self.saved = []
        for module, name, value in self.items:
            self.saved.append((module, name, module.__dict__.get(name, _MISSING)))
            setattr(module, name, value)

    def leave(self):
        for module, name, old in reversed(self.saved):
            if old is _MISSING:
                delattr(module, name)
            else:
                setattr(module, name, old)
        self.saved = []


_MISSING = object()


# ---------------------------------------------------------------------------
# Coefficient arithmetic.


def _floats(rng, count):
    return [round(rng.uniform(-5.0, 5.0), 3) for _ in range(count)]


def _mul_maps(a, b):
    """The operands of the product cases: a and b entries of distinct one-index keys."""
    rng = random.Random(2)
    left = {(i,): v for i, v in zip(range(a), _floats(rng, a))}
    right = {(a + j,): v for j, v in zip(range(b), _floats(rng, b))}
    return left, right


class AddCoeff(Case):
    """add_coeff of two maps, half of the right keys in the left map."""

    section = "coeff"
    has_floor = True
    floors = ("floor",)
    chunk = 1

    def __init__(self, size):
        super().__init__("add_coeff {:,} + {:,}".format(size, size))
        self.size = size
        self.entries = size
        self.max_batch = max(1, 4_000_000 // size)

    def setup(self, env):
        rng = random.Random(1)
        n = self.size
        self.fn = env.arith.add_coeff
        self.left = {(i,): v for i, v in zip(range(n), _floats(rng, n))}
        # Keys of the right map are tuples of their own, equal to the left's
        # where shared, as two separately substituted polynomials have them.
        self.right = {(i,): v for i, v in zip(range(n // 2, n // 2 + n), _floats(rng, n))}
        expected = dict(self.left)
        for k, v in self.right.items():
            expected[k] = expected.get(k, 0) + v
        self.expected_sig = _sig_map(expected)

    def prepare(self, n):
        lefts = [self.left.copy() for _ in range(n)]
        fn, right = self.fn, self.right
        return lambda: list(map(fn, lefts, repeat(1.0), repeat(right), repeat(2.0)))

    def chunks(self, n, floor=False):
        if not floor:
            yield from super().chunks(n)
            return
        # The same stores, same keys and values in the same order, into the
        # same starting map, by the interpreter's dict.update. The lists live
        # only while the floor is timed, so as not to change the memory the
        # peers' runs find.
        result, _ = self.fn(self.left.copy(), 1.0, self.right, 2.0)
        keys = list(self.right)
        values = [result[k] for k in keys]
        del result
        for _ in range(n):
            left = self.left.copy()

            def go(left=left):
                left.update(zip(keys, values))
                return left

            yield go

    def check(self):
        coeff, constant = self.fn(self.left.copy(), 1.0, self.right, 2.0)
        return [_sig_map(coeff), constant, self.expected_sig]


def _mul_expected(left, lc, right, rc):
    out = {}
    for lk, lv in left.items():
        out[lk] = out.get(lk, 0.0) + lv * rc
        for rk, rv in right.items():
            key = lk + rk
            out[key] = out.get(key, 0.0) + lv * rv
    for rk, rv in right.items():
        out[rk] = out.get(rk, 0.0) + rv * lc
    return out


class _Product(Case):
    """A product of an a-entry and a b-entry polynomial (see _mul_maps)."""

    section = "coeff"
    chunk = 1
    label = ""

    def __init__(self, a, b):
        super().__init__("{} {:,} x {:,}".format(self.label, a, b))
        self.a, self.b = a, b
        self.entries = a + a * b + b
        self.max_batch = max(1, 3_000_000 // self.entries)


class MulCoeff(_Product):
    """mul_coeff of an a-entry and a b-entry map of distinct one-index keys."""

    label = "mul_coeff"
    has_floor = True
    has_memory = True
    floors = ("floor", "objects")

    def setup(self, env):
        self.store_fresh = env.thin.store_fresh
        self.fn = env.arith.mul_coeff
        self.left, self.right = _mul_maps(self.a, self.b)
        self.lc, self.rc = 1.5, -2.0
        self.expected_sig = _sig_map(_mul_expected(self.left, self.lc, self.right, self.rc))

    def prepare(self, n):
        fn, left, right = self.fn, self.left, self.right
        return lambda: list(map(fn, repeat(left, n), repeat(self.lc), repeat(right), repeat(self.rc)))

    def chunks(self, n, floor=False):
        if not floor:
            yield from super().chunks(n)
            return
        # A new dict of the result's keys and values, stored one by one from
        # prebuilt lists; the key tuples and floats already exist. The lists
        # live only while the floor is timed. The objects floor makes a new
        # copy of every key and value as it stores them, in C: the entries
        # made and stored, not computed.
        result, _ = self.call_once()
        keys, values = list(result), list(result.values())
        del result
        store_fresh = self.store_fresh
        for _ in range(n):
            if floor == "objects":
                yield lambda: store_fresh(keys, values)
            else:
                yield lambda: dict(zip(keys, values))

    def call_once(self):
        return self.fn(self.left, self.lc, self.right, self.rc)

    def check(self):
        coeff, constant = self.call_once()
        return [_sig_map(coeff), constant, self.expected_sig]


class AddExpr(Case):
    """add_expr accumulating one-term leaves into one, from a zero leaf."""

    section = "coeff"

    def __init__(self, size, thin):
        super().__init__("add_expr, {:,} one-term leaves [{}]".format(size, "thin host" if thin else "stand-in host"))
        self.size = size
        self.thin = thin
        self.min_ops = self.count_ops = size
        self.max_batch = max(size, 2_000_000)

    def setup(self, env):
        from calvora.transpiler.core.substitute.higher_subsititute import substitute as hs

        self.fn = env.arith.add_expr
        self.rebind = Rebind()
        if self.thin:
            t = env.thin
            node, poly = t.Node, t.Poly
            for name, value in (
                ("SubsExprNode", t.Node),
                ("PolySubstitutedExpr", t.Poly),
                ("SubsExprAdd", t.Sum),
                ("SubsExprMul", t.Prod),
                ("SubsExprPower", t.Power),
            ):
                self.rebind.set(env.arith, name, value)
        else:
            node, poly = hs.SubsExprNode, hs.PolySubstitutedExpr
        self.node, self.poly = node, poly
        self.leaves = [node(poly({(i,): 1.0 + (i % 7)}, 0.5)) for i in range(self.size)]

    def enter(self):
        self.rebind.enter()

    def leave(self):
        self.rebind.leave()

    def chunks(self, n, floor=False):
        # One operation is one add_expr call; each run adds all the leaves,
        # a thousand calls per timed part, the running total carried over.
        fn = self.fn
        for _ in range(max(1, n // self.size)):
            last = [self.node(self.poly({}, 0.0))]
            for start in range(0, self.size, 1000):
                part = self.leaves[start : start + 1000]
                acc = last[0]

                def go(part=part, acc=acc, last=last):
                    out = list(itertools.accumulate(part, fn, initial=acc))
                    last[0] = out[-1]
                    return out

                yield go

    def ops_for(self, n):
        return max(1, n // self.size) * self.size

    def check(self):
        self.enter()
        try:
            acc = self.node(self.poly({}, 0.0))
            for leaf in self.leaves:
                acc = self.fn(acc, leaf)
            return _sig(acc)
        finally:
            self.leave()


class MulExpr(_Product):
    """mul_expr of two polynomial leaves of the stand-in host."""

    label = "mul_expr"

    def setup(self, env):
        from calvora.transpiler.core.substitute.higher_subsititute import substitute as hs

        left, right = _mul_maps(self.a, self.b)
        self.fn = env.arith.mul_expr
        self.left = hs.SubsExprNode(hs.PolySubstitutedExpr(left, 1.5))
        self.right = hs.SubsExprNode(hs.PolySubstitutedExpr(right, -2.0))

    def prepare(self, n):
        fn = self.fn
        return lambda: list(map(fn, repeat(self.left, n), repeat(self.right, n)))

    def check(self):
        return _sig(self.fn(self.left, self.right))


# ---------------------------------------------------------------------------
# Handlers, one call at a time.


class Bag:
    """A plain object with the attributes given (the thin data and variable map)."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Handler(Case):
    """One handler called on one node, on the thin host or the stand-in host.

    ``build(env, thin)`` returns (handler, expression, data, var_map, rebind).
    """

    max_batch = 1_000_000
    chunk = 1000
    count_ops = 200

    def __init__(self, label, build, thin):
        super().__init__(label)
        self.section = "thin" if thin else "host"
        self.build = build
        self.thin = thin

    def setup(self, env):
        self.fn, self.expr, self.data, self.var_map, self.rebind = self.build(env, self.thin)

    def enter(self):
        self.rebind.enter()

    def leave(self):
        self.rebind.leave()

    def prepare(self, n):
        fn, e, d, v = self.fn, self.expr, self.data, self.var_map
        return lambda: list(map(fn, repeat(e, n), repeat(d, n), repeat(v, n)))

    def check(self):
        self.enter()
        try:
            return _sig(self.fn(self.expr, self.data, self.var_map))
        finally:
            self.leave()


def _leaf_handler(env, cls):
    return env.linear_dispatch.registry[cls]


def _thin_leaf(env, data_attrs, var_map_attrs=None, ph_value=3):
    """Rebinding of leaf_rules' host names to the thin host."""
    t = env.thin
    rebind = Rebind()
    rebind.set(env.leaf, "LinearSubstitutedExpr", t.Linear)
    rebind.set(env.leaf, "substitute_ph_expr", t.Const(ph_value))
    attrs = dict(fixed_variables={}, indices={}, tensor_data={}, jagged_data={}, get_value=t.Const(None))
    attrs.update(data_attrs)
    vm = dict(add_variable=t.Const(7), add_int_variable=t.Const(8))
    vm.update(var_map_attrs or {})
    return Bag(**attrs), Bag(**vm), rebind


def _host_data(values=None, fixed=None, indices=None):
    from calvora.transpiler import InstanceData

    data = InstanceData(values or {}, fixed or {})
    data.indices.update(indices or {})
    return data


def _var_map():
    from calvora.transpiler import VariableMap

    return VariableMap()


def h_number(env, thin):
    cv = env.cv
    node = cv.Number(2.5)
    fn = _leaf_handler(env, cv.Number)
    if thin:
        data, vm, rebind = _thin_leaf(env, {})
        return fn, node, data, vm, rebind
    return fn, node, _host_data(), _var_map(), Rebind()


def h_element(env, thin):
    cv = env.cv
    i = cv.Element("i", 10)
    fn = _leaf_handler(env, cv.Element)
    if thin:
        data, vm, rebind = _thin_leaf(env, {"indices": {i.uuid: 3}})
        return fn, i, data, vm, rebind
    return fn, i, _host_data(indices={i.uuid: 3}), _var_map(), Rebind()


def h_placeholder(env, thin):
    cv = env.cv
    c = cv.Placeholder("c")
    fn = _leaf_handler(env, cv.Placeholder)
    if thin:
        data, vm, rebind = _thin_leaf(env, {"get_value": env.thin.Const(1.5)})
        return fn, c, data, vm, rebind
    return fn, c, _host_data({c: 1.5}), _var_map(), Rebind()


def _ij(cv):
    i, j = cv.Element("i", 10), cv.Element("j", 10)
    return i, j, {i.uuid: 3, j.uuid: 4}


def h_sub_placeholder(env, thin):
    cv = env.cv
    Q = cv.Placeholder("Q", ndim=2)
    i, j, indices = _ij(cv)
    node = Q[i, j]
    fn = _leaf_handler(env, cv.Subscripts)
    if thin:
        data, vm, rebind = _thin_leaf(env, {"get_value": env.thin.Const(0.25), "indices": indices})
        return fn, node, data, vm, rebind
    values = [[0.25 * (a + b) for b in range(10)] for a in range(10)]
    return fn, node, _host_data({Q: values}, indices=indices), _var_map(), Rebind()


def h_sub_binary(env, thin):
    cv = env.cv
    x = cv.Binary("x", shape=(10, 10))
    i, j, indices = _ij(cv)
    node = x[i, j]
    fn = _leaf_handler(env, cv.Subscripts)
    if thin:
        data, vm, rebind = _thin_leaf(env, {"indices": indices})
        return fn, node, data, vm, rebind
    return fn, node, _host_data(indices=indices), _var_map(), Rebind()


def h_sub_fixed(env, thin):
    cv = env.cv
    x = cv.Binary("x", shape=(10, 10))
    i, j, indices = _ij(cv)
    node = x[i, j]
    fn = _leaf_handler(env, cv.Subscripts)
    fixed = {"x": {(3, 3): 1, (0, 0): 1}}
    if thin:
        data, vm, rebind = _thin_leaf(env, {"fixed_variables": fixed, "indices": indices})
        return fn, node, data, vm, rebind
    return fn, node, _host_data(fixed=fixed, indices=indices), _var_map(), Rebind()


def h_sub_integer(env, thin):
    """s[j] of an integer variable with an array bound (lower) and a computed one (upper)."""
    cv = env.cv
    r = cv.Placeholder("r", ndim=1)
    H = cv.Placeholder("H")
    s = cv.Integer("s", lower=r, upper=H - 1, shape=(10,))
    j = cv.Element("j", 10)
    node = s[j]
    fn = _leaf_handler(env, cv.Subscripts)
    if thin:
        t = env.thin
        # Bound expressions whose is_operatable answers at once.
        s.lower = Bag(is_operatable=t.Const(False), uuid=r.uuid)
        s.upper = Bag(is_operatable=t.Const(True))
        data, vm, rebind = _thin_leaf(env, {"get_value": t.Const(2), "indices": {j.uuid: 3}})
        return fn, node, data, vm, rebind
    data = _host_data({r: list(range(10)), H: 20}, indices={j.uuid: 3})
    return fn, node, data, _var_map(), Rebind()


def h_scalar_binary(env, thin):
    cv = env.cv
    b = cv.Binary("b")
    fn = _leaf_handler(env, cv.DecisionVariable)
    if thin:
        data, vm, rebind = _thin_leaf(env, {})
        return fn, b, data, vm, rebind
    return fn, b, _host_data(), _var_map(), Rebind()


def h_scalar_fixed(env, thin):
    cv = env.cv
    b = cv.Binary("b")
    fn = _leaf_handler(env, cv.DecisionVariable)
    fixed = {"b": {(): 1}}
    if thin:
        data, vm, rebind = _thin_leaf(env, {"fixed_variables": fixed})
        return fn, b, data, vm, rebind
    return fn, b, _host_data(fixed=fixed), _var_map(), Rebind()


class _Shaped:
    """An array value with a shape and no numpy behind it."""

    def __init__(self, shape):
        self.shape = shape


def h_shape_dense(env, thin):
    cv = env.cv
    Q = cv.Placeholder("Q", ndim=2)
    node = Q.shape[1]
    fn = _leaf_handler(env, cv.ArrayShape)
    if thin:
        data, vm, rebind = _thin_leaf(env, {"tensor_data": {Q.uuid: _Shaped((4, 6))}})
        return fn, node, data, vm, rebind
    return fn, node, _host_data({Q: [[0.0] * 6] * 4}), _var_map(), Rebind()


_JAGGED = [[1.0], [1.0, 2.0, 3.0], [1.0, 2.0]]


def h_shape_jagged(env, thin):
    cv = env.cv
    c = cv.Placeholder("c", ndim=2)
    node = c.shape[0]
    fn = _leaf_handler(env, cv.ArrayShape)
    if thin:
        data, vm, rebind = _thin_leaf(env, {"jagged_data": {c.uuid: _JAGGED}})
        return fn, node, data, vm, rebind
    return fn, node, _host_data({c: _JAGGED}), _var_map(), Rebind()


def h_shape_sub(env, thin):
    cv = env.cv
    c = cv.Placeholder("c", ndim=2)
    i = cv.Element("i", 3)
    node = c[i].shape[0]
    fn = _leaf_handler(env, cv.ArrayShape)
    if thin:
        data, vm, rebind = _thin_leaf(
            env, {"get_value": env.thin.Const(_JAGGED[1]), "indices": {i.uuid: 1}}, ph_value=1
        )
        return fn, node, data, vm, rebind
    return fn, node, _host_data({c: _JAGGED}, indices={i.uuid: 1}), _var_map(), Rebind()


def _thin_arith(env, higher=None, linear=None):
    t = env.thin
    rebind = Rebind()
    for name, value in (
        ("SubsExprNode", t.Node),
        ("PolySubstitutedExpr", t.Poly),
        ("SubsExprAdd", t.Sum),
        ("SubsExprMul", t.Prod),
        ("SubsExprPower", t.Power),
        ("higher_substitute", t.Pick(higher or {})),
        ("linear_substitute", t.Pick(linear or {})),
    ):
        rebind.set(env.arith, name, value)
    return rebind


def _binary(env):
    return env.higher_dispatch.registry[env.cv.BinaryOperator]


def _thin_leaf_node(env, coeff, constant):
    return env.thin.Node(env.thin.Poly(coeff, constant))


def _host_binary(env, node):
    """The binary handler on node(x, i, j), x a vector of binaries."""
    cv = env.cv
    i, j, indices = _ij(cv)
    x = cv.Binary("x", shape=(10,))
    return _binary(env), node(x, i, j), _host_data(indices=indices), _var_map(), Rebind()


def h_bin_add(env, thin):
    cv = env.cv
    if thin:
        a, b = cv.Number(1), cv.Number(2)
        # add_expr adds the right map into the left one in place, call after
        # call: adding 0.0 leaves the left map as it is.
        left = _thin_leaf_node(env, {(0,): 1.0, (1,): 2.0}, 0.0)
        right = _thin_leaf_node(env, {(1,): 0.0}, 1.0)
        return _binary(env), cv.Add(a, b), Bag(), Bag(), _thin_arith(env, {a: left, b: right})
    return _host_binary(env, lambda x, i, j: x[i] + x[j])


def h_bin_mul(env, thin):
    cv = env.cv
    if thin:
        a, b = cv.Number(1), cv.Number(2)
        left = _thin_leaf_node(env, {(0,): 2.0}, 1.0)
        right = _thin_leaf_node(env, {(1,): 3.0}, 4.0)
        return _binary(env), cv.Mul(a, b), Bag(), Bag(), _thin_arith(env, {a: left, b: right})
    return _host_binary(env, lambda x, i, j: x[i] * x[j])


def h_bin_mul_zero(env, thin):
    cv = env.cv
    if thin:
        a, b = cv.Number(0), cv.Number(2)
        zero = _thin_leaf_node(env, {}, 0.0)
        return _binary(env), cv.Mul(a, b), Bag(), Bag(), _thin_arith(env, {a: zero})
    return _host_binary(env, lambda x, i, j: 0 * x[j])


def h_bin_power(env, thin):
    cv = env.cv
    if thin:
        a, b = cv.Number(1), cv.Number(2)
        left = _thin_leaf_node(env, {(0,): 2.0}, 1.0)
        rebind = _thin_arith(env, {a: left}, {b: env.thin.Linear({}, 2)})
        return _binary(env), cv.Power(a, b), Bag(), Bag(), rebind
    return _host_binary(env, lambda x, i, j: x[i] ** 2)


def h_bin_div(env, thin):
    cv = env.cv
    if thin:
        a, b, d = cv.Number(1), cv.Number(0.25), cv.Number(4)
        left = _thin_leaf_node(env, {(0,): 2.0}, 1.0)
        right = _thin_leaf_node(env, {}, 0.25)
        product = cv.Mul(a, b)
        node = cv.Div(a, d)
        # left * (1 / divisor) gives the prepared product node at once
        node.left = env.thin.Const(product)
        rebind = _thin_arith(env, {a: left, b: right}, {d: env.thin.Linear({}, 4.0)})
        return _binary(env), node, Bag(), Bag(), rebind
    return _host_binary(env, lambda x, i, j: x[i] / 4)


def h_sum(env, thin):
    cv = env.cv
    fn = env.higher_dispatch.registry[cv.SumOperator]
    if thin:
        t = env.thin
        i = cv.Element("i", 10)
        node = cv.sum(i, cv.Number(1))
        rebind = Rebind()
        rebind.set(env.sum, "SubsExprNode", t.Node)
        rebind.set(env.sum, "PolySubstitutedExpr", t.Poly)
        rebind.set(env.sum, "sum_substitution", t.Const(_thin_leaf_node(env, {}, 10.0)))
        return fn, node, Bag(), Bag(), rebind
    x = cv.Binary("x", shape=(10,))
    i = cv.Element("i", 10)
    return fn, cv.sum(i, x[i]), _host_data(), _var_map(), Rebind()


def h_loop(env, thin):
    """No handler at all: a C callable that returns at once, so the row shows
    what the timing loop itself costs per call."""
    cv = env.cv
    return env.thin.Const(None), cv.Number(1), Bag(), Bag(), Rebind()


# The first handler row runs no rule: the loop that every other row holds.
LOOP_ALONE = "timing loop alone (no handler)"
HANDLERS = (
    (LOOP_ALONE, h_loop),
    ("number", h_number),
    ("element", h_element),
    ("placeholder", h_placeholder),
    ("subscripted placeholder Q[i, j]", h_sub_placeholder),
    ("subscripted binary x[i, j]", h_sub_binary),
    ("subscripted integer s[j], bounds r[j] and H - 1", h_sub_integer),
    ("fixed variable x[i, j]", h_sub_fixed),
    ("scalar binary b", h_scalar_binary),
    ("scalar fixed b", h_scalar_fixed),
    ("array shape, dense Q.shape[1]", h_shape_dense),
    ("array shape, jagged c.shape[0]", h_shape_jagged),
    ("array shape, subscripted c[i].shape[0]", h_shape_sub),
    ("binary_substitute Add", h_bin_add),
    ("binary_substitute Mul", h_bin_mul),
    ("binary_substitute Mul, zero left", h_bin_mul_zero),
    ("binary_substitute Power", h_bin_power),
    ("binary_substitute Div", h_bin_div),
    ("sum", h_sum),
)


# ---------------------------------------------------------------------------
# Whole models.


class ModelCase(Case):
    section = "model"
    max_batch = 1000
    chunk = 1
    count_ops = 1

    def __init__(self, model, size, note="", compiled_host=False):
        super().__init__("{} n={}{}".format(model, size, note))
        if compiled_host:
            self.section = "cmodel"
            self.host = "compiled"
        self.model_name = model
        self.size = size

    def setup(self, env):
        from calvora import models
        from calvora.expression.expression import wrap
        from calvora.transpiler import VariableMap, higher_substitute

        model = models.build(self.model_name)
        self.instance = model.random_instance(self.size, seed=0)
        self.expr = wrap(model.energy)
        self.fn = higher_substitute
        self.var_map = VariableMap

    def prepare(self, n):
        maps = [self.var_map() for _ in range(n)]
        fn, expr, data = self.fn, self.expr, self.instance
        return lambda: [fn(expr, data, vm) for vm in maps]

    def check(self):
        from calvora.transpiler import normalize

        vm = self.var_map()
        terms, constant = normalize(self.fn(self.expr, self.instance, vm))
        return [len(vm), len(terms), round(sum(terms.values()), 4), round(constant, 6)]


MODELS = (
    # (model, what it exercises, sizes, quick size)
    ("qubo", "", (100, 300), 8),
    ("tsp", "", (10, 20), 4),
    ("knapsack", "", (200, 2000), 10),
    ("maxcut", "", (60, 200), 8),
    ("assignment", ", jagged", (200, 2000), 10),
    ("scheduling", ", integer", (20, 60), 6),
    ("moments", ", quotients and powers", (200, 2000), 10),
)


def all_cases(quick):
    cases = []
    if quick:
        cases += [
            AddCoeff(2000),
            AddExpr(2000, True),
            AddExpr(2000, False),
            MulCoeff(30, 30),
            MulCoeff(5, 200),
            MulExpr(30, 30),
        ]
    else:
        cases += [
            AddCoeff(100_000),
            AddExpr(100_000, True),
            AddExpr(100_000, False),
            MulCoeff(300, 300),
            MulCoeff(30, 3000),
            MulExpr(300, 300),
            MulExpr(30, 3000),
        ]
    for thin in (True, False):
        for label, build in HANDLERS[0 if thin else 1 :]:
            cases.append(Handler(label, build, thin))
    for compiled_host in (False, True):
        for model, note, sizes, quick_size in MODELS:
            for size in (quick_size,) if quick else sizes:
                cases.append(ModelCase(model, size, note, compiled_host))
    return cases

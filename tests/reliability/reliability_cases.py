"""Calls of every function of the rule modules, for the reliability checks.

A case builds fresh inputs with the stand-in host each time it is asked, so a
call that mutates its inputs (``add_coeff``, a variable map) can be repeated.
The workers and tests of this directory share these cases; the module imports
``calvora`` and so loads the three rule modules.
"""

import functools
import gc
import importlib
import operator
import os
import sys
import types
from pathlib import Path

import numpy as np

import calvora as cv
from calvora.transpiler.core import InstanceData, VariableMap

HERE = Path(__file__).resolve().parent
# tests/support.py names the modules; a worker run as a script has only this
# folder on its path
if str(HERE.parent) not in sys.path:
    sys.path.append(str(HERE.parent))
support = importlib.import_module("support")
LEAF, ARITH, SUM = support.LEAF, support.ARITH, support.SUM

leaf_rules = importlib.import_module(LEAF)
arith_rules = importlib.import_module(ARITH)
sum_rules = importlib.import_module(SUM)
linear_core = importlib.import_module(support.LINEAR + ".substitute")
higher_core = importlib.import_module(support.HIGHER + ".substitute")
SubsExprNode = higher_core.SubsExprNode
SubsExprAdd = higher_core.SubsExprAdd
SubsExprMul = higher_core.SubsExprMul
PolySubstitutedExpr = higher_core.PolySubstitutedExpr


def linear_handler(cls):
    return linear_core._linear_substitute_dispatch.registry[cls]


def higher_handler(cls):
    return higher_core._higher_substitute.registry[cls]


class Case:
    """One call: ``build()`` returns ``(function, args, state)``.

    ``state()`` describes the caller's mutable data after the call, as text
    that holds no reference to it.
    ``raises`` names the exception class that an error case raises.
    ``on_failure`` says what a call that failed may have left behind:
    "unchanged" (exactly the state before the call), "partial" (``state``
    returns snapshots of maps, the first of which may hold some entries with
    their old and some with their new values) or "any" (host code ran in between, e.g. a variable registration).
    """

    def __init__(self, name, build, on_failure="unchanged", raises=None):
        self.name = name
        self.build = build
        self.on_failure = on_failure
        self.raises = raises  # the exception class of an error case


def _num(value):
    # a float object of its own, not a shared constant
    return float(repr(float(value)))


def _idx(k):
    # an int outside the small-int cache, so its reference count is its own
    return 1000 + int(k)


def _key(*ks):
    return tuple(_idx(k) for k in ks)


def _leaf(coeff, constant):
    return SubsExprNode(PolySubstitutedExpr(coeff, constant))


def snapshot(mapping):
    """The entries of a map as text, holding no reference to them."""
    return {repr(key): repr(value) for key, value in mapping.items()}


def _var_map_state(var_map, data=None):
    def state():
        text = repr((var_map.variables, sorted(var_map.bounds.items())))
        if data is not None:
            text += repr(sorted(data.indices.values()))
        return text

    return state


def _no_state():
    return ""


# ---------------------------------------------------------------------------
# leaf_rules


# Faults of the interpreter itself, found by the probes of test_nomemory.py
# and test_fuzz.py (flaws_found) and passed on to their workers.
INTERPRETER_FLAWS = set(filter(None, os.environ.get("RELIABILITY_INTERPRETER_FLAWS", "").split(",")))


def flaws_found(probes, where, timeout):
    """The names of `probes` ({name: plain-Python code}) whose code fails or
    crashes on this interpreter, each run in a process of its own in
    `where`."""
    return {
        name
        for name, code in probes.items()
        if support.run_python(["-c", code], where, timeout=timeout).returncode != 0
    }


class PlainLoopData(InstanceData):
    """Instance data whose ``get_value`` uses no generator expression.

    Some interpreters (Python 3.13.0) crash when an allocation fails inside
    ``tuple(<generator>)``, which the host's ``get_value`` runs; under injected
    allocation failures on such an interpreter the cases read placeholder
    values through this lookup instead.
    """

    def get_value(self, uuid, subscripts):
        index = []
        for s in subscripts:
            index.append(operator.index(s))
        index = tuple(index)
        if uuid in self.tensor_data:
            value = self.tensor_data[uuid][index]
            return value.item() if isinstance(value, (np.generic, np.ndarray)) and np.ndim(value) == 0 else value
        value = self.jagged_data[uuid]
        for i in index:
            value = value[i]
        return value


DATA_CLASS = PlainLoopData if "tuple-genexpr" in INTERPRETER_FLAWS else InstanceData

# When set, the model keeps its placeholder values in plain lists, so that a
# call runs no numpy code: numpy's wheels are release builds, whose reference
# counting a debug interpreter's total reference count does not see.
NUMPY_FREE = False


class Table(list):
    """A nested list that knows its shape, as a dense array does."""

    def __init__(self, rows):
        rows = [Table(r) if isinstance(r, list) else r for r in rows]
        super().__init__(rows)
        inner = self[0].shape if self and isinstance(self[0], Table) else ()
        self.shape = (len(self),) + inner
        self.ndim = len(self.shape)

    def __getitem__(self, key):
        if not isinstance(key, tuple):
            return list.__getitem__(self, key)
        value = self
        for k in key:
            value = list.__getitem__(value, k)
        return value


def _data(values):
    if not NUMPY_FREE:
        return DATA_CLASS(values)
    return DATA_CLASS(jagged_data={p.uuid: Table(v) if isinstance(v, list) else v for p, v in values.items()})


def _model():
    """A small model: sizes, arrays, a binary and an integer variable, a sum index."""
    n = cv.Placeholder("n")
    a = cv.Placeholder("a", ndim=2)
    t = cv.Placeholder("t", ndim=3)
    jag = cv.Placeholder("jag", ndim=2)
    ub = cv.Placeholder("ub", ndim=1)
    i = cv.Element("i", n)
    x = cv.Binary("x", shape=(3, 4))
    y = cv.Integer("y", lower=0, upper=ub, shape=(3,))
    z = cv.Binary("z", shape=(2,) * 9)
    data = _data(
        {
            n: 3,
            a: [[_num(1), _num(2), _num(3)], [_num(4), _num(5), _num(6)], [_num(7), _num(8), _num(9)]],
            t: [[[0.0] * 5] * 2] * 3 if NUMPY_FREE else np.zeros((3, 2, 5)),
            jag: [[1], [2, 3], []],
            ub: [5, 6, 7],
        }
    )
    if NUMPY_FREE:
        # a dense array is looked up in tensor_data by the array-shape handler
        data.tensor_data[t.uuid] = data.jagged_data.pop(t.uuid)
    data.indices[i.uuid] = 1
    return types.SimpleNamespace(n=n, a=a, t=t, jag=jag, ub=ub, i=i, x=x, y=y, z=z, data=data)


def _leaf_case(cls, make_expression, fixed=None):
    def build():
        m = _model()
        if fixed is not None:
            variable, values = fixed(m)
            m.data.fix_variable(variable, values)
        var_map = VariableMap()
        return linear_handler(cls), (make_expression(m), m.data, var_map), _var_map_state(var_map)

    return build


def _bound_case(pick):
    def build():
        m = _model()
        expr, subscripts = pick(m)
        return leaf_rules._get_bound_value, (expr, subscripts, m.data), _no_state

    return build


LEAF_CASES = [
    Case("subscripts: binary x[i, i + 1]", _leaf_case(cv.Subscripts, lambda m: m.x[m.i, m.i + 1]), "any"),
    Case("subscripts: integer y[i] with an array bound", _leaf_case(cv.Subscripts, lambda m: m.y[m.i]), "any"),
    Case(
        "subscripts: fixed x[i, 2]",
        _leaf_case(cv.Subscripts, lambda m: m.x[m.i, 2], fixed=lambda m: (m.x, {(1, 2): _num(0.5)})),
    ),
    Case("subscripts: placeholder a[i, 2]", _leaf_case(cv.Subscripts, lambda m: m.a[m.i, 2])),
    Case(
        "subscripts: nine subscripts z[i, ..., 0]",
        _leaf_case(cv.Subscripts, lambda m: m.z[(m.i,) + (0,) * 7 + (m.i - 1,)]),
        "any",
    ),
    Case("_get_bound_value: computable bound n - 1", _bound_case(lambda m: (m.n - 1, (2,)))),
    Case("_get_bound_value: array bound ub at (2,)", _bound_case(lambda m: (m.ub, (2,)))),
    Case("element i", _leaf_case(cv.Element, lambda m: m.i)),
    Case("number 2.5", _leaf_case(cv.Number, lambda m: cv.Number(_num(2.5)))),
    Case("array shape: a[i].shape[0]", _leaf_case(cv.ArrayShape, lambda m: m.a[m.i].shape[0])),
    Case("array shape: t[i].shape[1]", _leaf_case(cv.ArrayShape, lambda m: m.t[m.i].shape[1])),
    Case("array shape: dense t.shape[2]", _leaf_case(cv.ArrayShape, lambda m: m.t.shape[2])),
    Case("array shape: jagged jag.shape[0]", _leaf_case(cv.ArrayShape, lambda m: m.jag.shape[0])),
    Case("placeholder n", _leaf_case(cv.Placeholder, lambda m: m.n)),
    Case("decision variable: binary", _leaf_case(cv.DecisionVariable, lambda m: cv.Binary("b")), "any"),
    Case(
        "decision variable: integer with bounds 1, n",
        _leaf_case(cv.DecisionVariable, lambda m: cv.Integer("k", lower=1, upper=m.n)),
        "any",
    ),
    Case(
        "subscripts by keyword: x[i, 0]",
        lambda: _by_keyword(_leaf_case(cv.Subscripts, lambda m: m.x[m.i, 0]), ("data", "var_map")),
        "any",
    ),
    Case(
        "decision variable: fixed",
        _leaf_case(
            cv.DecisionVariable,
            lambda m: m.fixed_scalar,
            fixed=lambda m: (_set(m, "fixed_scalar", cv.Binary("f")), _num(1.0)),
        ),
    ),
]


def _by_keyword(build, keywords):
    """The call of ``build``, with its last arguments passed by keyword."""
    function, args, state = build()
    names = [
        ("expression", "data", "var_map"),
        ("left_coeff", "left_constant", "right_coeff", "right_constant"),
    ]
    params = next(p for p in names if len(p) == len(args))
    positional = args[: len(args) - len(keywords)]
    by_name = dict(zip(params, args))
    kwargs = {k: by_name[k] for k in keywords}

    def call(*_):
        return function(*positional, **kwargs)

    return call, args, state


def _set(ns, name, value):
    setattr(ns, name, value)
    return value


# ---------------------------------------------------------------------------
# arith_rules


def _maps():
    left = {_key(0): _num(1.0), _key(1): _num(2.0), _key(0, 1): _num(-1.5)}
    right = {_key(1): _num(0.5), _key(2): _num(3.0)}
    return left, right


def _bigger_maps():
    left = {_key(k): _num(k + 0.5) for k in range(5)}
    left[_key(1, 2)] = _num(-2.0)
    right = {_key(k): _num(k - 0.25) for k in range(3, 12)}
    return left, right


def _coeff_case(function_name, maps=_maps):
    def build():
        left, right = maps()
        args = (left, _num(2.0), right, _num(-1.0))

        def state():
            return snapshot(left), snapshot(right)

        return getattr(arith_rules, function_name), args, state

    return build


def _expr_case(function_name, make_operands):
    def build():
        left, right = make_operands()

        def state():
            return repr((left, right))

        return getattr(arith_rules, function_name), (left, right), state

    return build


def _two_leaves():
    a, b = _maps()
    return _leaf(a, _num(1.0)), _leaf(b, _num(4.0))


def _sums():
    a, b = _two_leaves()
    c, d = _two_leaves()
    return SubsExprAdd([a, b]), SubsExprAdd([c, d])


def _leaf_and_sum():
    a, b = _two_leaves()
    c, _ = _two_leaves()
    return a, SubsExprAdd([b, c])


def _product_and_leaf():
    a, b = _two_leaves()
    c, _ = _two_leaves()
    return SubsExprMul([a, b]), c


def _zero_and_leaf():
    _, b = _two_leaves()
    return _leaf({}, _num(0.0)), b


def _binary_case(make_expression):
    def build():
        m = _model()
        var_map = VariableMap()
        return arith_rules.binary_substitute, (make_expression(m), m.data, var_map), _var_map_state(var_map)

    return build


def _add_leaves_state_case():
    # add_expr of two leaves adds the right map into the left one in place
    def build():
        left, right = _two_leaves()

        def state():
            return snapshot(left.expr.coeff), snapshot(right.expr.coeff)

        return arith_rules.add_expr, (left, right), state

    return build


ARITH_CASES = [
    Case("add_coeff", _coeff_case("add_coeff"), "partial"),
    Case("add_coeff: the left map grows", _coeff_case("add_coeff", _bigger_maps), "partial"),
    Case(
        "add_coeff by keyword",
        lambda: _by_keyword(_coeff_case("add_coeff"), ("right_constant", "left_constant", "right_coeff")),
        "partial",
    ),
    Case("mul_coeff", _coeff_case("mul_coeff")),
    Case("mul_coeff: larger maps", _coeff_case("mul_coeff", _bigger_maps)),
    Case("add_expr: two leaves", _add_leaves_state_case(), "partial"),
    Case("add_expr: two sums", _expr_case("add_expr", _sums)),
    Case("add_expr: sum and leaf", _expr_case("add_expr", lambda: _leaf_and_sum()[::-1])),
    Case("add_expr: leaf and sum", _expr_case("add_expr", _leaf_and_sum)),
    Case("add_expr: product and leaf", _expr_case("add_expr", _product_and_leaf)),
    Case("mul_expr: two leaves", _expr_case("mul_expr", _two_leaves)),
    Case("mul_expr: zero leaf", _expr_case("mul_expr", _zero_and_leaf)),
    Case("mul_expr: leaf and sum", _expr_case("mul_expr", _leaf_and_sum)),
    Case(
        "power_expr",
        lambda: (arith_rules.power_expr, (_two_leaves()[0], 1000 + int("3")), _no_state),
    ),
    Case("binary_substitute: x[i, 0] + 2 * x[i, 1]", _binary_case(lambda m: m.x[m.i, 0] + 2 * m.x[m.i, 1]), "any"),
    Case("binary_substitute: x[0, 0] * y[i]", _binary_case(lambda m: m.x[0, 0] * m.y[m.i]), "any"),
    Case("binary_substitute: 0 * x[0, 0]", _binary_case(lambda m: 0 * m.x[0, 0])),
    Case("binary_substitute: (x[0, 0] + 1) ** 2", _binary_case(lambda m: (m.x[0, 0] + 1) ** 2), "any"),
    Case("binary_substitute: x[0, 1] / n", _binary_case(lambda m: m.x[0, 1] / m.n), "any"),
]


# ---------------------------------------------------------------------------
# sum_rules


def _sum_case(make_expression):
    def build():
        m = _model()
        var_map = VariableMap()
        return (
            higher_handler(cv.SumOperator),
            (make_expression(m), m.data, var_map),
            _var_map_state(var_map, m.data),
        )

    return build


def _nested_sum(m):
    j = cv.Element("j", 3)
    return cv.sum((m.i, j), m.a[m.i, j] * m.x[m.i, j])


SUM_CASES = [
    Case("sum: 2 * x[i, 0] over i", _sum_case(lambda m: cv.sum(m.i, 2 * m.x[m.i, 0])), "any"),
    Case(
        "sum: nested over i, j of a[i, j] * x[i, j]",
        _sum_case(lambda m: _nested_sum(m)),
        "any",
    ),
]

GROUPS = {"leaf": LEAF_CASES, "arith": ARITH_CASES, "sum": SUM_CASES}


# ---------------------------------------------------------------------------
# Error paths: each call raises ``raises``.


def _call(function, *args, **kwargs):
    def build():
        return (lambda *_: function(*args, **kwargs)), args, _no_state

    return build


def _leaf_error(cls, make_expression, fixed=None):
    return _leaf_case(cls, make_expression, fixed)


@functools.cache
def _modulo_class():
    # Made once: a free-threaded interpreter (3.13t) frees a class only
    # after every thread has passed a quiescent point, once more than one
    # thread has run, so a class made per call stays counted as memory alive
    # for a while, which the block counts would take for a leak.
    class Modulo(cv.BinaryOperator):
        symbol = "%"

    return Modulo


def _unsupported_operator(m):
    return _modulo_class()(m.x[0, 0], 2)


def _leaf_without_expr():
    a, _ = _two_leaves()
    return SubsExprNode.__new__(SubsExprNode), a


def _leaf_with_list_map():
    a, _ = _two_leaves()
    return a, _leaf([_key(0)], _num(1.0))


ERROR_CASES = [
    Case(
        "subscripts: fractional subscript x[1.5, 0]",
        _leaf_error(cv.Subscripts, lambda m: m.x[cv.Number(1.5), 0]),
        raises=ValueError,
    ),
    Case("subscripts: no value a[i, 7]", _leaf_error(cv.Subscripts, lambda m: m.a[m.i, 7]), raises=KeyError),
    Case(
        "subscripts: continuous variable",
        _leaf_error(cv.Subscripts, lambda m: cv.Continuous("c", 0, 1, shape=(3,))[m.i]),
        raises=cv.SubstituteException,
    ),
    Case(
        "subscripts: element outside its sum",
        _leaf_error(cv.Subscripts, lambda m: m.x[cv.Element("k", 3), 0]),
        raises=cv.SubstituteException,
    ),
    Case(
        "subscripts: integer y[i] without a bound value",
        _leaf_error(cv.Subscripts, lambda m: cv.Integer("w", lower=0, upper=m.ub, shape=(9,))[cv.Number(8)]),
        raises=KeyError,
    ),
    Case("element outside its sum", _leaf_error(cv.Element, lambda m: cv.Element("k", 3)), raises=KeyError),
    Case("array shape: jagged jag.shape[1]", _leaf_error(cv.ArrayShape, lambda m: m.jag.shape[1]), raises=ValueError),
    Case("placeholder without a value", _leaf_error(cv.Placeholder, lambda m: cv.Placeholder("p")), raises=KeyError),
    Case(
        "decision variable: continuous",
        _leaf_error(cv.DecisionVariable, lambda m: cv.Continuous("c", 0, 1)),
        raises=cv.SubstituteException,
    ),
    Case("handler: two arguments", lambda: _call(linear_handler(cv.Number), cv.Number(1), None)(), raises=TypeError),
    Case(
        "handler: unexpected keyword",
        lambda: _call(linear_handler(cv.Number), cv.Number(1), None, None, extra=1)(),
        raises=TypeError,
    ),
    Case(
        "handler: repeated keyword",
        lambda: _call(linear_handler(cv.Number), cv.Number(1), None, var_map=None, data=None, expression=2)(),
        raises=TypeError,
    ),
    Case("_get_bound_value: no value", lambda: _bound_case(lambda m: (m.ub, (7,)))(), raises=KeyError),
    Case("add_coeff: a list for a map", lambda: _call(arith_rules.add_coeff, {}, 1.0, [], 2.0)(), raises=TypeError),
    Case("add_coeff: a str constant", lambda: _call(arith_rules.add_coeff, {}, "one", {}, 2.0)(), raises=TypeError),
    Case(
        "add_coeff: missing keyword", lambda: _call(arith_rules.add_coeff, {}, 1.0, right_coeff={})(), raises=TypeError
    ),
    Case(
        "mul_coeff: int keys on both sides",
        lambda: _call(arith_rules.mul_coeff, {_idx(1): _num(1)}, 0.0, {_idx(2): _num(2)}, 0.0)(),
        raises=TypeError,
    ),
    Case(
        "add_expr: leaf without expr", _expr_case("add_expr", lambda: _leaf_without_expr()[::-1]), raises=AttributeError
    ),
    Case("mul_expr: a list for a map", _expr_case("mul_expr", _leaf_with_list_map), raises=TypeError),
    Case(
        "add_expr: sum with a tuple of operands",
        lambda: _call(arith_rules.add_expr, SubsExprAdd((1, 2)), _two_leaves()[0])(),
        raises=TypeError,
    ),
    Case(
        "power_expr: bool exponent", lambda: _call(arith_rules.power_expr, _two_leaves()[0], True)(), raises=TypeError
    ),
    Case("binary_substitute: unsupported operator", _binary_case(_unsupported_operator), raises=TypeError),
    Case("binary_substitute: division by zero", _binary_case(lambda m: m.x[0, 0] / 0), raises=ZeroDivisionError),
    Case("binary_substitute: fractional exponent", _binary_case(lambda m: m.x[0, 0] ** 1.5), "any", raises=ValueError),
    Case("binary_substitute: variable exponent", _binary_case(lambda m: m.n ** m.x[0, 0]), "any", raises=ValueError),
    Case(
        "sum: a term without a value",
        _sum_case(lambda m: cv.sum(m.i, m.x[m.i, 0] * m.a[m.i, m.i + 1])),
        "any",
        raises=KeyError,
    ),
    Case("sum: one argument", lambda: _call(higher_handler(cv.SumOperator), None)(), raises=TypeError),
]


def all_cases():
    return [case for cases in GROUPS.values() for case in cases]


# ---------------------------------------------------------------------------
# Helpers of the workers and tests.


def describe(value):
    """A string that tells two results apart, key order of maps included."""
    return "{}:{!r}".format(type(value).__name__, value)


_SKIP_TYPES = (type, types.ModuleType, types.FunctionType, types.BuiltinFunctionType, bool, type(None))


def reachable(roots, depth=6):
    """The objects reachable from ``roots`` through containers and attributes,
    in a fixed order, without shared singletons, classes and functions."""
    seen = set()
    found = []

    def visit(obj, level):
        if level > depth or id(obj) in seen or isinstance(obj, _SKIP_TYPES):
            return
        if type(obj) is int and -5 <= obj <= 256:
            return
        if type(obj) is str and obj.isidentifier():
            return  # most likely interned and shared with the rest of the process
        seen.add(id(obj))
        found.append(obj)
        if isinstance(obj, dict):
            for key, value in list(obj.items()):
                visit(key, level + 1)
                visit(value, level + 1)
        elif isinstance(obj, (list, tuple)):
            for item in obj:
                visit(item, level + 1)
        elif isinstance(obj, (str, int, float, np.ndarray)):
            return
        else:
            attrs = dict(getattr(obj, "__dict__", {}))
            for cls in type(obj).__mro__:
                for slot in getattr(cls, "__slots__", ()):
                    if hasattr(obj, slot):
                        attrs[slot] = getattr(obj, slot)
            for name in sorted(attrs):
                visit(attrs[name], level + 1)

    for root in roots:
        visit(root, 0)
    return found


def refcounts(objects):
    gc.collect()
    return [sys.getrefcount(obj) for obj in objects]


def drain_freelists():
    """Empty the interpreter's free lists of small objects, so that the objects
    a call creates come from the allocator (where failures are injected)."""
    hold = []
    x = float("0.5")
    for size in range(1, 6):
        hold.extend(tuple([x] * size) for _ in range(2100))
    hold.extend(x + k for k in range(200))
    hold.extend([k] for k in range(200))
    hold.extend({k: k} for k in range(200))
    return hold

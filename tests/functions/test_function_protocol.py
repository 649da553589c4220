"""The rule functions against plain Python functions of the same signature.

Tools that read functions (single dispatch, inspect, typing, help, and from
3.14 annotationlib) must see every function of the three modules exactly as
they see a plain Python function with the same parameters, annotations,
name, module and docstring. Each plain counterpart is compiled here, in a
copy of the module's own namespace, so the annotation strings resolve
against the same names. (The plain-Python twins are such functions already,
so there is no second implementation of this protocol to run.)
"""

import functools
import inspect
import pydoc
import sys
import typing

import pytest

from calvora.transpiler.core.substitute.higher_subsititute import arith_rules, sum_rules
from calvora.transpiler.core.substitute.higher_subsititute.substitute import _higher_substitute
from calvora.transpiler.core.substitute.linear_substitute import leaf_rules
from calvora.transpiler.core.substitute.linear_substitute.substitute import (
    _linear_substitute_dispatch,
)

# The compiled function type against plain functions: the twins are plain
# functions already.
pytestmark = pytest.mark.compiled_only

DEFERRED = sys.version_info >= (3, 14)  # functions have __annotate__
if DEFERRED:
    import annotationlib

    FORMATS = [annotationlib.Format.VALUE, annotationlib.Format.FORWARDREF, annotationlib.Format.STRING]


def rule_functions():
    """(id, function) for every function of the three modules."""
    found = {}
    for module in (leaf_rules, arith_rules, sum_rules):
        for name, value in vars(module).items():
            if type(value).__name__ == "rule_function" and name != "_":
                found.setdefault(id(value), ("{}.{}".format(module.__name__.rsplit(".", 1)[1], name), value))
    for dispatcher in (_linear_substitute_dispatch, _higher_substitute):
        for cls, function in dispatcher.registry.items():
            if type(function).__name__ == "rule_function" and id(function) not in found:
                name = "{}[{}]".format(function.__module__.rsplit(".", 1)[1], cls.__name__)
                found[id(function)] = (name, function)
    return sorted(found.values(), key=lambda item: item[0])


FUNCTIONS = rule_functions()
IDS = [name for name, _ in FUNCTIONS]
# Each function's own __annotate__, taken before any test rebinds one.
OWN_ANNOTATE = {name: f.__annotate__ for name, f in FUNCTIONS} if DEFERRED else {}


def test_every_function_is_covered():
    assert IDS == [
        "arith_rules.add_coeff",
        "arith_rules.add_expr",
        "arith_rules.binary_substitute",
        "arith_rules.mul_coeff",
        "arith_rules.mul_expr",
        "arith_rules.power_expr",
        "leaf_rules._get_bound_value",
        "leaf_rules[ArrayShape]",
        "leaf_rules[DecisionVariable]",
        "leaf_rules[Element]",
        "leaf_rules[Number]",
        "leaf_rules[Placeholder]",
        "leaf_rules[Subscripts]",
        "sum_rules[SumOperator]",
    ]


def test_each_module_has_its_own_function_type_named_where_it_lives():
    # Each module links the support code on its own, so each has a type of
    # its own; its name says which module's it is, not builtins.
    types = {}
    for name, function in FUNCTIONS:
        types.setdefault(name.split(".")[0].split("[")[0], set()).add(type(function))
    for module in (leaf_rules, arith_rules, sum_rules):
        (function_type,) = types[module.__name__.rsplit(".", 1)[1]]
        assert (function_type.__module__, function_type.__qualname__) == (module.__name__, "rule_function")
        assert repr(function_type) == "<class '{}.rule_function'>".format(module.__name__)
    assert len(set.union(*types.values())) == 3


def plain_counterpart(function):
    """A plain function with the parameters, annotations and names of `function`."""
    annotations = function.__annotations__
    params = ", ".join("{}: {!r}".format(n, a) for n, a in annotations.items() if n != "return")
    returns = " -> {!r}".format(annotations["return"]) if "return" in annotations else ""
    namespace = dict(function.__globals__)
    exec("def {}({}){}:\n    pass\n".format(function.__name__, params, returns), namespace)
    plain = namespace[function.__name__]
    plain.__module__ = function.__module__
    plain.__qualname__ = function.__qualname__
    plain.__doc__ = function.__doc__
    return plain


@pytest.fixture(params=FUNCTIONS, ids=IDS)
def pair(request):
    """(rule function, its plain counterpart); the function's annotations are
    put back afterwards, as a plain function's would be."""
    name, function = request.param
    saved = dict(function.__annotations__)
    yield function, plain_counterpart(function)
    if DEFERRED:
        function.__annotate__ = OWN_ANNOTATE[name]
        assert function.__annotations__ == saved
    else:
        function.__annotations__ = saved


def outcome(action):
    """What `action()` gives, or the type and text of what it raises."""
    try:
        return "value", action()
    except Exception as exc:  # the exception is the outcome
        return type(exc), str(exc)


def test_signature(pair):
    function, plain = pair
    assert str(inspect.signature(function)) == str(inspect.signature(plain))
    assert inspect.signature(function) == inspect.signature(plain)
    if DEFERRED:
        for fmt in FORMATS:
            assert inspect.signature(function, annotation_format=fmt) == inspect.signature(
                plain, annotation_format=fmt
            ), fmt


def test_type_hints(pair):
    function, plain = pair
    assert outcome(lambda: typing.get_type_hints(function)) == outcome(lambda: typing.get_type_hints(plain))
    if DEFERRED:
        for fmt in FORMATS:
            assert outcome(lambda fmt=fmt: typing.get_type_hints(function, format=fmt)) == outcome(
                lambda fmt=fmt: typing.get_type_hints(plain, format=fmt)
            ), fmt


def test_help(pair):
    # The heading names the kind of object; what follows it is the
    # signature and the docstring.
    function, plain = pair

    def body(obj):
        return pydoc.render_doc(obj, renderer=pydoc.plaintext).split("\n", 1)[1]

    assert body(function) == body(plain)
    assert function.__module__ in pydoc.render_doc(function, renderer=pydoc.plaintext)


def test_single_dispatch_registration(pair):
    function, plain = pair

    def registered(f):
        dispatcher = functools.singledispatch(lambda *args: None)
        dispatcher.register(f)
        return [(cls, impl is f) for cls, impl in dispatcher.registry.items() if cls is not object]

    got = outcome(lambda: registered(function))
    expected = outcome(lambda: registered(plain))
    if got[0] is TypeError:  # the message names the function itself
        got, expected = got[1].replace(repr(function), "F"), expected[1].replace(repr(plain), "F")
    assert got == expected


def test_handlers_register_on_their_class():
    for name, function in FUNCTIONS:
        if "[" in name:
            dispatcher = functools.singledispatch(lambda *args: None)
            dispatcher.register(function)
            cls = typing.get_type_hints(function)[next(iter(function.__annotations__))]
            assert dispatcher.dispatch(cls) is function, name


deferred_only = pytest.mark.skipif(not DEFERRED, reason="__annotate__ exists from Python 3.14")


@deferred_only
def test_annotations_in_every_format(pair):
    function, plain = pair
    expected = list(function.__annotations__.items())
    for fmt in FORMATS:
        got = annotationlib.get_annotations(function, format=fmt)
        assert list(got.items()) == expected, fmt
        assert got == annotationlib.get_annotations(plain, format=fmt), fmt
        called = annotationlib.call_annotate_function(function.__annotate__, fmt)
        assert list(called.items()) == expected, fmt


@deferred_only
def test_annotate_reads_like_a_plain_function(pair):
    function, plain = pair
    for f in (function, plain):
        annotate = f.__annotate__
        assert callable(annotate) and annotate is f.__annotate__
        first = annotate(annotationlib.Format.VALUE)
        assert first == f.__annotations__ and first is not f.__annotations__
        assert first is not annotate(1)
        assert str(inspect.signature(annotate)) == "(format, /)"
    # A format that needs compiled code is refused as plain functions refuse
    # the formats they cannot give.
    with pytest.raises(NotImplementedError):
        function.__annotate__(annotationlib.Format.VALUE_WITH_FAKE_GLOBALS + 3)


# Changes a caller may make to a function's annotations; each is applied to
# the rule function and to its plain counterpart, with the same outcome.
def set_annotations(f):
    f.__annotations__ = {"x": "int"}
    return f.__annotate__, f.__annotations__


def del_annotations(f):
    del f.__annotations__
    return f.__annotate__, f.__annotations__


def set_annotate(f):
    f.__annotate__ = lambda fmt: {"q": "r"}
    return f.__annotations__


def set_annotate_none(f):
    before = f.__annotations__
    f.__annotate__ = None
    return f.__annotate__, f.__annotations__ is before


def annotate_returning_non_dict(f):
    f.__annotate__ = lambda fmt: 5
    return f.__annotations__


def set_annotate_not_callable(f):
    f.__annotate__ = 5


def del_annotate(f):
    del f.__annotate__


def annotate_read_once(f):
    calls = []
    f.__annotate__ = lambda fmt: calls.append(fmt) or {"q": "r"}
    _ = f.__annotations__, f.__annotations__
    return calls


def annotations_mutated_in_place(f):
    f.__annotations__["extra"] = "str"
    return f.__annotate__(1) == f.__annotations__


@deferred_only
@pytest.mark.parametrize(
    "change",
    [
        set_annotations,
        del_annotations,
        set_annotate,
        set_annotate_none,
        annotate_returning_non_dict,
        set_annotate_not_callable,
        del_annotate,
        annotate_read_once,
        annotations_mutated_in_place,
    ],
    ids=lambda change: change.__name__,
)
def test_annotation_changes_as_on_a_plain_function(pair, change):
    function, plain = pair
    assert outcome(lambda: change(function)) == outcome(lambda: change(plain))

"""The memory checker's count of the reports that are ours (.ci/memcheck_ours.py).

A report is ours by the shared object its frames run in, so that one through
any source file compiled into the modules counts, whichever file it is.
Memcheck's XML logs are made up here, frame by frame as memcheck writes them.
"""

import importlib.util
import pathlib

import pytest

import support

HELPER = support.ROOT / ".ci" / "memcheck_ours.py"
SOURCES = sorted(p.name for p in (support.ROOT / "src").glob("*.[ch]pp"))
LIBPYTHON = "/usr/lib/x86_64-linux-gnu/libpython3.9.so.1.0"
NUMPY = "/venv/lib/python3.9/site-packages/numpy/core/_multiarray_umath.cpython-39-x86_64-linux-gnu.so"
OURS = "/venv/lib/python3.9/site-packages/calvora/rules/arith_rules.cpython-39-x86_64-linux-gnu.so"


@pytest.fixture(scope="module")
def helper():
    if not HELPER.is_file():
        pytest.skip("no CI scripts beside the tests (the suite runs from a copy)")
    spec = importlib.util.spec_from_file_location("memcheck_ours", str(HELPER))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def frame(obj, fn, file=None, line=1):
    where = "<dir>/src</dir><file>{}</file><line>{}</line>".format(file, line) if file else ""
    return "<frame><ip>0x4A1B2C</ip><obj>{}</obj><fn>{}</fn>{}</frame>".format(obj, fn, where)


def error(unique, *stacks, what="Invalid read of size 8"):
    body = "".join("<stack>{}</stack>".format("".join(s)) for s in stacks)
    return "<error><unique>{:#x}</unique><tid>1</tid><kind>InvalidRead</kind><what>{}</what>{}</error>".format(
        unique, what, body
    )


def log(*errors, counts=None):
    pairs = "".join(
        "<pair><count>{}</count><unique>{:#x}</unique></pair>".format(n, u) for u, n in (counts or {}).items()
    )
    return '<?xml version="1.0"?><valgrindoutput>{}<errorcounts>{}</errorcounts></valgrindoutput>'.format(
        "".join(errors), pairs
    )


INTERPRETER = [
    frame(LIBPYTHON, "_PyObject_Vectorcall", "abstract.h", 127),
    frame(LIBPYTHON, "_PyEval_EvalFrameDefault", "ceval.c", 3500),
]


@pytest.mark.parametrize("source", SOURCES)
def test_a_report_through_any_source_file_of_the_modules_is_ours(helper, source):
    # The frame inlined from the support file is the only one in our object,
    # between the interpreter's, as when a helper the modules share errs.
    ours = error(
        0,
        [frame(LIBPYTHON, "PyTuple_GetItem", "tupleobject.c", 60), frame(OURS, "rules::helper", source)] + INTERPRETER,
    )
    total, found = helper.count(log(ours, counts={0: 3}), [OURS])
    assert (total, found) == (3, [ours[len("<error>") : -len("</error>")]])


@pytest.mark.parametrize(
    "stacks, is_ours",
    [
        ([INTERPRETER], False),
        ([[frame(NUMPY, "PyArray_NewFromDescr", "ctors.c", 900)] + INTERPRETER], False),
        # a frame without debugging information: the object alone
        ([[frame(LIBPYTHON, "PyDict_SetItem"), frame(OURS, "0x1234")] + INTERPRETER], True),
        # the block was freed by our code: the second stack is ours
        ([INTERPRETER, [frame(LIBPYTHON, "free"), frame(OURS, "rules::Ref::~Ref", "rules_refs.hpp")]], True),
        # a file of our name in another object is not ours
        ([[frame(NUMPY, "leaf", "leaf_rules.cpp")] + INTERPRETER], False),
    ],
)
def test_what_makes_a_report_ours(helper, stacks, is_ours):
    total, found = helper.count(log(error(0, *stacks), counts={0: 1}), [OURS])
    assert (total, len(found)) == (1, int(is_ours))


def test_the_total_counts_every_error_and_none_when_the_log_ends_early(helper):
    reports = [error(0, INTERPRETER), error(1, [frame(OURS, "rules::f", "rules_stack.cpp")])]
    total, found = helper.count(log(*reports, counts={0: 5, 1: 2}), [OURS])
    assert (total, len(found)) == (7, 1)
    cut = log(*reports)
    total, found = helper.count(cut[: cut.index("<errorcounts>")], [OURS])
    assert (total, len(found)) == (None, 1)


def test_the_report_shown_names_its_frames(helper):
    text = helper.describe(error(0, [frame(OURS, "rules::f&lt;int&gt;", "rules_state.cpp", 42), frame(LIBPYTHON, "g")]))
    assert text.splitlines() == [
        "Invalid read of size 8",
        "   at 0x4A1B2C rules::f<int> (rules_state.cpp:42)",
        "   at 0x4A1B2C g (in {})".format(LIBPYTHON),
    ]


def test_our_objects_are_the_installed_modules(helper):
    files = {pathlib.Path(support.compiled(short).__file__).resolve() for short in support.SHORT_NAMES}
    found = {pathlib.Path(p) for p in helper.our_objects("calvora-rules-standin")}
    assert files <= found and all(p.suffix == ".so" for p in found)

"""What the shared loader does for each rule module: importing again, and an
import whose registration is refused.

One table of the three modules, one script each: what happens at a load can
only be seen in a fresh interpreter. The loading of each module's own
namespace and the steps special to it are in the module's own tests
(tests/leaf/test_leaf_loading.py, tests/sum/test_sum_loading.py,
tests/arith/test_arith_module.py).
"""

import textwrap

import pytest

import support

pytestmark = pytest.mark.compiled_only


class Module:
    """A rule module as the loader sees it: its dispatcher (the host module
    and the name it has there), its handlers in the order registered (the
    annotation each carries, the class it is registered for), the name the
    last one is bound to, the rule modules it loads first and those that load
    it (kept out with it for its first load)."""

    def __init__(self, name, dispatcher, handlers, last, loads=(), loaded_by=()):
        self.name = name
        self.host, self.dispatcher = dispatcher
        self.annotations = [a for a, _ in handlers]
        self.classes = [c for _, c in handlers]
        self.last = last
        self.loads = list(loads)
        self.loaded_by = list(loaded_by)

    def __repr__(self):
        return self.name.rpartition(".")[2]


VARIABLE = "calvora.expression.variables.variable."
MODULES = [
    Module(
        support.LEAF,
        (support.LINEAR + ".substitute", "_linear_substitute_dispatch"),
        [
            ("cv.expression.variables.variable.Subscripts", VARIABLE + "Subscripts"),
            ("cv.expression.variables.variable.Element", VARIABLE + "Element"),
            ("cv.expression.expression.Number", "calvora.expression.expression.Number"),
            ("cv.expression.variables.ArrayShape", VARIABLE + "ArrayShape"),
            ("cv.expression.variables.Placeholder", VARIABLE + "Placeholder"),
            ("cv.expression.variables.DecisionVariable", "calvora.expression.variables.deci_vars.DecisionVariable"),
        ],
        "_",
    ),
    Module(
        support.ARITH,
        (support.HIGHER + ".substitute", "_higher_substitute"),
        [("cv.expression.BinaryOperator", "calvora.expression.expression.BinaryOperator")],
        "binary_substitute",
        loaded_by=[support.SUM],
    ),
    Module(
        support.SUM,
        (support.HIGHER + ".substitute", "_higher_substitute"),
        [("cv.expression.sum.SumOperator", "calvora.expression.sum.SumOperator")],
        "_",
        loads=[support.ARITH],
    ),
]

# Binds the module's facts (NAME, HOST, DISPATCHER, LAST, LOADS) and helpers
# for the scripts.
HEAD = """
import importlib, importlib.machinery, json, sys
NAME, HOST, DISPATCHER, LAST, LOADS = {facts!r}
host = importlib.import_module(HOST)

def registry():
    return getattr(host, DISPATCHER).registry

def qualname(cls):
    return cls.__module__ + "." + cls.__qualname__

def added_since(before):
    return [qualname(k) for k in registry() if k not in before]

def ours(module):
    # the classes of the handlers the module registered, in order
    return [qualname(k) for k, v in registry().items() if getattr(v, "__module__", None) == module.__name__]
"""


def run(tmp_path, module, body, keep_out=False):
    facts = (module.name, module.host, module.dispatcher, module.last, module.loads)
    start = (
        support.keep_out_source(module.name, *module.loads, *module.loaded_by) if keep_out else support.names_source()
    )
    return support.run_json(tmp_path, start + HEAD.format(facts=facts) + textwrap.dedent(body))


REIMPORT = """
import calvora
module = sys.modules[NAME]
loaded = [sys.modules[name] for name in LOADS]
package, _, short = NAME.rpartition(".")
before = dict(registry())

def unchanged():
    return dict(registry()) == before and all(registry()[k] is v for k, v in before.items())

facts = {"ours": ours(module)}
# the compiled module as installed in the host package (also beside an editable host)
facts["file"] = module.__file__.endswith(importlib.machinery.EXTENSION_SUFFIXES[0]) and module.__file__.startswith(
    calvora.__path__[0])
facts["again"] = importlib.import_module(NAME) is module and unchanged()
del sys.modules[NAME]
facts["after_removal"] = importlib.import_module(NAME) is module and unchanged()
for name in [NAME] + LOADS:
    del sys.modules[name]
facts["after_removal_of_all_it_loads"] = (
    importlib.import_module(NAME) is module
    and [importlib.import_module(name) for name in LOADS] == loaded
    and unchanged()
)
facts["reload"] = importlib.reload(module) is module and unchanged()
del sys.modules[NAME]
found = {}
exec("from {} import {} as found".format(package, short), found)
facts["from_import"] = found["found"] is module and unchanged()
last = [v for v in registry().values() if getattr(v, "__module__", None) == NAME][-1]
facts["last_bound"] = getattr(module, LAST) is last
print(json.dumps(facts))
"""


@pytest.mark.parametrize("module", MODULES, ids=repr)
def test_importing_again_keeps_the_module_and_its_registrations(tmp_path, module):
    facts = run(tmp_path, module, REIMPORT)
    assert facts == {
        "ours": module.classes,
        "file": True,
        "last_bound": True,
        "again": True,
        "after_removal": True,
        "after_removal_of_all_it_loads": True,
        "reload": True,
        "from_import": True,
    }


# The dispatcher is replaced by one whose register refuses the module's
# handler number REFUSE (from 1); the registrations of the modules it loads
# first go to the real dispatcher.
REFUSED = """
REFUSE = int(sys.argv[1])

class Refused(Exception):
    pass

error = Refused("no handler {}".format(REFUSE))
seen = []
real = getattr(host, DISPATCHER)

class Failing:
    def register(self, function):
        if function.__module__ != NAME:
            return real.register(function)
        seen.append(list(function.__annotations__.values())[0])
        if len(seen) == REFUSE:
            raise error
        return function

setattr(host, DISPATCHER, Failing())
raised = None
try:
    importlib.import_module(NAME)
except Refused as caught:
    raised = caught
setattr(host, DISPATCHER, real)
facts = dict(same_error=raised is error, seen=seen, failed_in_sys_modules=NAME in sys.modules,
             loaded_first=[name in sys.modules for name in LOADS])
before = dict(registry())
module = importlib.import_module(NAME)
facts.update(retry=added_since(before), module_is_current=sys.modules[NAME] is module, ours=ours(module))
print(json.dumps(facts))
"""


@pytest.mark.parametrize(
    "module, refuse", [(MODULES[0], 3), (MODULES[0], 1), (MODULES[0], 6), (MODULES[1], 1), (MODULES[2], 1)], ids=repr
)
def test_a_refused_registration_fails_the_import_and_the_retry_starts_over(tmp_path, module, refuse):
    facts = run(tmp_path, module, REFUSED.replace("int(sys.argv[1])", str(refuse)), keep_out=True)
    assert facts == {
        # the very error, raised at the handler refused, the ones after it not offered
        "same_error": True,
        "seen": module.annotations[:refuse],
        "failed_in_sys_modules": False,
        # what it loads first stays loaded, and is not registered again below
        "loaded_first": [True] * len(module.loads),
        "retry": module.classes,
        "module_is_current": True,
        "ours": module.classes,
    }


# The module's library loaded under each of the second names: an ImportError
# that names both names, and the module as it was: its spec and name, a
# reload, a re-import and its registrations.
ANOTHER_NAME = """
import importlib.util
module = sys.modules[NAME]
spec, before = module.__spec__, dict(registry())
refused = []
for second in SECOND:
    try:
        got = importlib.util.module_from_spec(importlib.util.spec_from_file_location(second, module.__file__))
        refused.append("got " + ("the loaded module" if got is module else repr(got)))
    except ImportError as error:
        refused.append([type(error).__name__, str(error), error.name])
facts = dict(refused=refused, spec_kept=module.__spec__ is spec, name=module.__name__)
try:
    facts["reload"] = importlib.reload(module) is module and module.__spec__.name == NAME
except ImportError as error:
    facts["reload"] = str(error)
facts["again"] = importlib.import_module(NAME) is module
facts["registrations_kept"] = dict(registry()) == before and all(registry()[k] is v for k, v in before.items())
print(json.dumps(facts))
"""


@pytest.mark.parametrize("module", MODULES, ids=repr)
def test_a_second_name_is_refused_and_the_first_module_stays_whole(tmp_path, module):
    package, _, short = module.name.rpartition(".")
    second = support.second_names(package, short)
    facts = run(tmp_path, module, "SECOND = {!r}\n".format(second) + ANOTHER_NAME)
    assert facts == {
        "refused": [["ImportError", support.another_name_refused(module.name, name), name] for name in second],
        "spec_kept": True,
        "name": module.name,
        "reload": True,
        "again": True,
        "registrations_kept": True,
    }

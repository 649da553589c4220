"""The rules the C++ sources keep among themselves, read from src/.

Python comes in one way, rules_python.hpp, the first include of every header;
the interpreter's version is tested only in rules_features.hpp, and every
feature name an `#if` tests is defined there (an undefined one would read as
0 and silently take the other branch); the includes are layered, with no file
reaching back up to one that includes it.
"""

import re

import pytest

import support

SRC = support.ROOT / "src"
FEATURES = "rules_features.hpp"
PREAMBLE = "rules_python.hpp"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
CONDITION = re.compile(r"^\s*#\s*(?:if|elif)\b(.*)$", re.M)
FEATURE_NAME = re.compile(r"^\s*#\s*define\s+(RULES_[A-Z0-9_]+)\s", re.M)


@pytest.fixture(scope="module")
def sources():
    """{file name: text} of src/, skipped where the suite runs from a copy."""
    files = sorted(SRC.glob("*.[ch]pp"))
    if not files:
        pytest.skip("no sources beside the tests (the suite runs from a copy)")
    return {f.name: f.read_text(encoding="utf-8") for f in files}


def includes(text):
    return [(kind == "<", name) for kind, name in INCLUDE.findall(text)]


def unit(name):
    """A header and its .cpp are one part of the layering."""
    return name.rsplit(".", 1)[0]


def test_python_comes_in_through_the_preamble_alone(sources):
    assert [n for n, t in sources.items() if (True, "Python.h") in includes(t)] == [PREAMBLE]
    first = {n: includes(t)[0] for n, t in sources.items() if n.endswith(".hpp") and n not in (PREAMBLE, FEATURES)}
    assert {n: f for n, f in first.items() if f != (False, PREAMBLE)} == {}
    # a .cpp starts with one of the headers, which start with the preamble
    assert {n: includes(t)[0] for n, t in sources.items() if n.endswith(".cpp") and includes(t)[0][0]} == {}


def test_versions_are_tested_by_feature_name_only(sources):
    assert [n for n, t in sources.items() if "PY_VERSION_HEX" in t and n != FEATURES] == []
    defined = set(FEATURE_NAME.findall(sources[FEATURES]))
    tested = {
        (name, word)
        for name, text in sources.items()
        for condition in CONDITION.findall(text)
        for word in re.findall(r"\bRULES_[A-Z0-9_]+\b", re.sub(r"defined\s*\(?\s*\w+\s*\)?", "", condition))
    }
    assert {(n, w) for n, w in tested if w not in defined} == set()


def test_no_include_reaches_back_up(sources):
    graph = {}
    for name, text in sources.items():
        graph.setdefault(unit(name), set()).update(
            unit(header) for system, header in includes(text) if not system and unit(header) != unit(name)
        )

    def below(start):
        seen, todo = set(), [start]
        while todo:
            for part in graph.get(todo.pop(), ()):
                if part not in seen:
                    seen.add(part)
                    todo.append(part)
        return seen

    assert sorted((a, b) for a in graph for b in graph[a] if a in below(b)) == []

"""The twins' side of an import that fails for want of the host: the error
keeps the interpreter's words and adds, once, what the rules need. (The
compiled modules load once per process, so their side runs in fresh
interpreters: tests/leaf/test_leaf_loading.py, tests/sum/test_sum_loading.py.)
"""

import importlib

import pytest

import support


@pytest.mark.parametrize("short", support.SHORT_NAMES)
def test_a_twin_whose_host_lacks_a_name_says_what_it_needs(short, monkeypatch):
    core = importlib.import_module("calvora.transpiler.core")
    monkeypatch.delattr(core, "InstanceData")
    with pytest.raises(ImportError) as raised:
        support.load_twin(short)
    message = str(raised.value)
    assert message.startswith("cannot import name 'InstanceData'")
    assert message.count(short + " needs the host package calvora with its transpiler core") == 1
    assert message.count("needs the host package") == 1

"""A failing attribute read in a handler raises the AttributeError that the
same read in Python code raises: from 3.10 the interpreter gives it the
object and the name read (for the "Did you mean" hint), unless the error
that came out of the object's own hook names either already."""

import sys

import pytest

import calvora as cv


class Missing:
    """Instance data without the attribute the handler reads first."""


class OwnError:
    """Instance data whose hook raises an AttributeError naming something else."""

    def __getattr__(self, name):
        raise AttributeError("own", name="elsewhere", obj=1)


class OtherError:
    """Instance data whose hook raises an AttributeError subclass."""

    class Gone(AttributeError):
        pass

    def __getattr__(self, name):
        raise self.Gone(name)


@pytest.mark.skipif(sys.version_info < (3, 10), reason="AttributeError has name and obj from 3.10")
@pytest.mark.parametrize("data_class", [Missing, OwnError, OtherError])
def test_failed_read_names_the_object_and_attribute(handlers, data_class):
    data = data_class()
    with pytest.raises(AttributeError) as info:
        handlers.element(cv.Element("i", 3), data, None)
    try:
        _ = data.indices
    except AttributeError as err:
        expected = (type(err), err.name, err.obj)
    assert (type(info.value), info.value.name, info.value.obj) == expected

"""A coefficient whose arithmetic removes a key of the map being walked and
adds it back puts that entry behind the loop's position again and again; the
loop must stop with the interpreter's error instead of walking for ever."""

import pytest


def _reinserting(walked, operator):
    class Coefficient(float):
        calls = 0

        def _move_first_key_to_end(self, other):
            type(self).calls += 1
            if type(self).calls > 1000:
                raise AssertionError("the loop kept meeting the same key")
            key = next(iter(walked))
            walked[key] = walked.pop(key)
            return 1.0

    setattr(Coefficient, operator, Coefficient._move_first_key_to_end)
    return Coefficient


@pytest.mark.parametrize(
    "function, operator, walked_side",
    [
        ("add_coeff", "__radd__", "right"),
        ("mul_coeff", "__mul__", "right"),
    ],
)
def test_keys_moved_behind_the_loop_stop_it(impl, function, operator, walked_side):
    walked = {}
    coefficient = _reinserting(walked, operator)
    walked.update({(0,): coefficient(1.0), (1,): 2.0})
    other = {(5,): 3.0}
    left, right = (other, walked) if walked_side == "right" else (walked, other)
    with pytest.raises(RuntimeError, match="dictionary keys changed during iteration"):
        getattr(impl, function)(left, 0.0, right, 0.0)

"""The rules' stack check on stacks other than a thread's own, and host code
called near the end of the stack. Each case runs in a process of its own, on
both sides, so that a crash fails the test instead of ending the run.
"""

import ctypes
import ctypes.util
import os
import pathlib
import platform
import sys

import pytest

import support

TESTS = pathlib.Path(__file__).resolve().parents[1]

# The leaf of s + (s + (... + s)) asks the instance data for its value; this
# host's data first compares two 1000-deep nested lists, as host code that
# recurses in C on its own. (A comparison of nested lists takes more stack a
# level than their repr(), the recursion once used here, and a tenth of the
# time: a repr() builds every level's string again.)
PRELUDE = """
import sys
sys.path.insert(0, sys.argv[1])
import support
support.implementation(sys.argv[2]).install()
import calvora as cv
from calvora.transpiler.core import InstanceData
depth, nested_depth = int(sys.argv[3]), int(sys.argv[4])
def nest():
    nested = []
    for _ in range(nested_depth):
        nested = [nested]
    return nested
nested, twin = nest(), nest()
class Data(InstanceData):
    def get_value(self, uuid, subscripts):
        assert nested == twin
        return super().get_value(uuid, subscripts)
s = cv.Placeholder("s")
e = s
for _ in range(depth):  # built iteratively: the tree is deep, the building is not
    e = s + e
data = Data({s: 1})
outcome = []
def substitute():
    try:
        cv.substitute(e, data)
    except RecursionError:
        outcome.append("RecursionError")
    else:
        outcome.append("no error")
"""

# The substitution on a thread whose stack has the size given.
ON_A_THREAD = """
import threading
threading.stack_size(int(sys.argv[5]) * 1024)
thread = threading.Thread(target=substitute)
thread.start()
thread.join()
print(*outcome)
"""
NEAR_FLOOR = "\nsys.setrecursionlimit(10**6)" + ON_A_THREAD

# A fiber: a stack of its own in the same thread, entered with swapcontext,
# on which a ctypes callback runs the substitution. "below": a heap block
# under the main thread's stack; "above": a mapping placed above the stack of
# the thread that switches to it.
FIBER = """
import ctypes, threading
where = sys.argv[5]
size = 4 << 20
libc = ctypes.CDLL(None)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]

class Context(ctypes.Structure):  # ucontext_t: flags, link, stack, then room for the rest
    _fields_ = [("flags", ctypes.c_ulong), ("link", ctypes.c_void_p), ("ss_sp", ctypes.c_void_p),
                ("ss_flags", ctypes.c_int), ("ss_size", ctypes.c_size_t), ("rest", ctypes.c_char * 4096)]

entry = ctypes.CFUNCTYPE(None)(substitute)
heap_block = ctypes.create_string_buffer(size)
libc.pthread_self.restype = ctypes.c_ulong
libc.pthread_getattr_np.argtypes = [ctypes.c_ulong, ctypes.c_void_p]

def thread_stack():
    # [low, high) of this thread's stack, as the thread library reports it
    # (a ctypes object's address is on the heap, not on the stack)
    attr = ctypes.create_string_buffer(256)  # room for any pthread_attr_t
    assert libc.pthread_getattr_np(libc.pthread_self(), attr) == 0
    low, length = ctypes.c_void_p(), ctypes.c_size_t()
    assert libc.pthread_attr_getstack(attr, ctypes.byref(low), ctypes.byref(length)) == 0
    libc.pthread_attr_destroy(attr)
    return low.value, low.value + length.value

def run():
    low, high = thread_stack()
    if where == "below":
        base = ctypes.addressof(heap_block)
        placed = base + size <= low
    else:
        hint = (high + (1 << 30)) & ~0xFFFF
        base = libc.mmap(hint, size, 3, 0x22, -1, 0)  # PROT_READ|WRITE, MAP_PRIVATE|ANONYMOUS
        placed = base >= high
    assert placed, (where, hex(base), hex(low), hex(high))
    home, fiber = Context(), Context()
    assert libc.getcontext(ctypes.byref(fiber)) == 0
    fiber.ss_sp, fiber.ss_size, fiber.link = base, size, ctypes.addressof(home)
    libc.makecontext(ctypes.byref(fiber), entry, 0)
    assert libc.swapcontext(ctypes.byref(home), ctypes.byref(fiber)) == 0

if where == "below":
    run()
else:
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
print(*outcome)
"""


def run(tmp_path, script, side, *args):
    proc = support.run_python(["-c", PRELUDE + script, TESTS, side] + list(args), tmp_path, timeout=300)
    assert proc.returncode == 0, "ended with {}:\n{}".format(proc.returncode, proc.stderr[-2000:])
    return proc.stdout.strip()


def has_fibers():
    # the layout of ucontext_t's head above is glibc's on these machines
    return (
        sys.platform.startswith("linux")
        and platform.machine() in ("x86_64", "aarch64")
        and platform.libc_ver()[0] == "glibc"
        and hasattr(ctypes.CDLL(None), "makecontext")
    )


@pytest.mark.skipif(not has_fibers(), reason="no makecontext/swapcontext of glibc on x86_64 or aarch64 Linux")
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer does not follow swapcontext"
)
@pytest.mark.parametrize("where", ["below", "above"])
def test_a_fiber_stack_is_not_judged_by_the_threads_bounds(implementation, where, tmp_path):
    # 50 levels on 4 MiB: far from the end of any stack
    assert run(tmp_path, FIBER, implementation.side, 50, 10, where) == "no error"


@pytest.mark.parametrize("stack_kib", [1024, 2048])
def test_host_code_near_the_end_of_the_stack_gets_a_recursion_error_not_a_crash(implementation, stack_kib, tmp_path):
    if sys.version_info < (3, 12):
        pytest.skip("before 3.12 plain Python recursion overflows such a stack too")
    if hasattr(sys, "gettotalrefcount"):
        # 100,000 levels, each leaf a comparison of 1000-deep lists: minutes
        # on a debug build, which the release builds' runs cover
        pytest.skip("too slow on a debug interpreter")
    if implementation.side == "compiled" and support.stack_unbounded():
        pytest.skip("these modules read no stack bounds: a small stack has the interpreter's guard alone")
    # The twin recurses in Python frames, which 3.12 and 3.13 keep off the C
    # stack: it may finish where the compiled rules stop.
    assert run(tmp_path, NEAR_FLOOR, implementation.side, 100000, 1000, stack_kib) in ("RecursionError", "no error")


# At the default recursion limit, the deepest sum the twin finishes is some
# 330 levels deep on every interpreter; 512 KiB is the stack of a thread that
# macOS starts for foreign code. The compiled rules go as deep there (in a
# release build: a debug or sanitized build's frames are larger).
@pytest.mark.skipif(hasattr(sys, "gettotalrefcount"), reason="a debug interpreter's frames are larger")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer's frames are larger")
def test_a_512_kib_thread_holds_what_the_default_recursion_limit_allows(implementation, tmp_path):
    assert run(tmp_path, ON_A_THREAD, implementation.side, 320, 0, 512) == "no error"

"""Programs that embed this interpreter. One starts it again and again in
one process (Py_Initialize, the module imported and made to fault,
Py_FinalizeEx): each round's interpreter raises a fault type of its own,
although each new interpreter gets the old one's id (and here its address)
and the thread is the same, even when a fault comes late in a round's
finalization. Another faults from a C thread as the main thread
finalizes, and must end."""

import os
import re
import subprocess
import sys

import pytest

import fernquartz
from conftest import needs_child_interpreter
from helpers import LATE_FAULT, embedding_program

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 4

# Run in each round: faults on the main thread (its second one from the
# thread's cache), then on a new thread, which finds the type in the
# interpreter; all of them must be this interpreter's type, whole.
ROUND = r"""
import threading
import fernquartz

TEXT = "index out of bounds: the len is 0 but the index is 0"

def fault():
    try:
        fernquartz.ctr256_encrypt(b"", bytes(32), bytearray(16), bytearray())
    except BaseException as e:
        return e
    raise AssertionError("the call did not fault")

e = fault()
t = type(e)
got = (t.__module__, t.__qualname__, t.__bases__, e.args, getattr(e, "__notes__", None))
assert got == ("native_runtime", "InternalFault", (BaseException,), (TEXT,), None), got
assert t.__doc__.startswith("Raised when native code called from Python hits an internal fault"), t.__doc__
assert isinstance(e, BaseException) and not isinstance(e, Exception)
again = fault()
assert type(again) is t and again.args == (TEXT,)
seen = []
th = threading.Thread(target=lambda: seen.append(type(fault())))
th.start()
th.join()
assert seen == [t], (seen, t)
"""

DIAGNOSTIC = re.compile(
    r"^fernquartz: thread '[^'\n]+' \(native id \d+\) hit an internal fault at src/[\w/]+\.(?:cpp|h):\d+:\n"
    r"index out of bounds: the len is 0 but the index is 0\n",
    re.M,
)


# Added to a round: its type gets a mark that no later round's may carry,
# and an object that only the interpreter's own teardown releases (after
# it has cleared the interpreter's dict) faults then. A type made for that
# late fault and kept would be the next round's (the same thread, the same
# interpreter address), mark and all; replacing the mark there would free
# an object of a finalized interpreter.
LATE_ROUND = r"""
assert not hasattr(t, "mark"), "a type of an earlier round"
t.mark = [object()]
""" + LATE_FAULT


def embedding_env():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(fernquartz.__file__), PYTHONHOME=sys.base_prefix)
    if sys.base_exec_prefix != sys.base_prefix:
        env["PYTHONHOME"] += os.pathsep + sys.base_exec_prefix
    return env


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    out = tmp_path_factory.mktemp("embed")
    return {name: embedding_program(out, os.path.join(HERE, "embed", name + ".c")) for name in ("reinit", "exit_fault")}


@needs_child_interpreter
@pytest.mark.parametrize("late", [False, True], ids=["calls", "and a late fault"])
def test_each_round_of_a_restarted_interpreter_raises_its_own_fault_type(programs, late):
    code = ROUND + (LATE_ROUND if late else "")
    proc = subprocess.run([programs["reinit"], str(ROUNDS), code], capture_output=True, text=True, timeout=120,
                          env=embedding_env())
    assert proc.returncode == 0, f"{proc.returncode}\n{proc.stdout}\n{proc.stderr[-3000:]}"
    assert proc.stdout.split("\n") == [f"round {i}" for i in range(1, ROUNDS + 1)] + [""]
    # Nothing on standard error but the diagnostics of the faults, three a
    # round and the late one.
    assert len(DIAGNOSTIC.findall(proc.stderr)) == (4 if late else 3) * ROUNDS, proc.stderr[-3000:]
    assert DIAGNOSTIC.sub("", proc.stderr) == ""


# The interpreter's first fault on a C thread, then another in the main
# thread's Py_FinalizeEx (the teardown of __main__): both raise, and the
# process ends.
EXIT_FAULT = r"""
import os
import fernquartz

class Late:
    def __del__(self, call=fernquartz.ctr256_encrypt, args=(b"x", bytes(32), bytearray(16), bytearray()),
                write=os.write):
        try:
            call(*args)
        except BaseException as e:
            t = type(e)
            write(1, f"teardown: {t.__module__}.{t.__qualname__} {e.args}\n".encode())

late = Late()
call = fernquartz.ctr256_encrypt
args = (b"", bytes(32), bytearray(16), bytearray())
"""


@needs_child_interpreter
def test_first_fault_on_a_c_thread_as_the_interpreter_finalizes_does_not_hang_the_exit(programs):
    for run in range(3):
        try:
            proc = subprocess.run([programs["exit_fault"], EXIT_FAULT], capture_output=True, text=True, timeout=60,
                                  env=embedding_env())
        except subprocess.TimeoutExpired as e:
            pytest.fail(f"run {run}: the process never ended; stdout: {e.stdout!r}")
        assert proc.returncode == 0, f"run {run}: {proc.returncode}\n{proc.stdout}\n{proc.stderr[-3000:]}"
        text = "index out of bounds: the len is 0 but the index is 0"
        assert proc.stdout.split("\n") == [
            "thread: InternalFault",
            f"teardown: native_runtime.InternalFault ({text!r},)",
            "finalized",
            "",
        ], proc.stdout
        assert len(DIAGNOSTIC.findall(proc.stderr)) == 2, proc.stderr[-3000:]
        assert DIAGNOSTIC.sub("", proc.stderr) == ""

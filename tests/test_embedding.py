"""A program that embeds this interpreter and starts it again and again in
one process (Py_Initialize, the module imported and made to fault,
Py_FinalizeEx): each round's interpreter raises a fault type of its own,
although each new interpreter gets the old one's id (and here its address)
and the thread is the same."""

import os
import re
import subprocess
import sys

import pytest

import fernquartz
from conftest import needs_child_interpreter
from helpers import embedding_program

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


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    return embedding_program(tmp_path_factory.mktemp("embed"), os.path.join(HERE, "embed", "reinit.c"))


@needs_child_interpreter
def test_each_round_of_a_restarted_interpreter_raises_its_own_fault_type(program):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(fernquartz.__file__), PYTHONHOME=sys.base_prefix)
    if sys.base_exec_prefix != sys.base_prefix:
        env["PYTHONHOME"] += os.pathsep + sys.base_exec_prefix
    proc = subprocess.run([program, str(ROUNDS), ROUND], capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, f"{proc.returncode}\n{proc.stdout}\n{proc.stderr[-3000:]}"
    assert proc.stdout.split("\n") == [f"round {i}" for i in range(1, ROUNDS + 1)] + [""]
    # Nothing on standard error but the diagnostics of the faults, three a round.
    assert len(DIAGNOSTIC.findall(proc.stderr)) == 3 * ROUNDS, proc.stderr[-3000:]
    assert DIAGNOSTIC.sub("", proc.stderr) == ""

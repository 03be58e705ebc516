"""The function objects are reference-counted the way the interpreter counts
the functions of its own modules (math.gcd here), in each state a process
goes through: before its second thread, after it, in a module object made
after it, and in a sub-interpreter. On a free-threaded 3.13 that means
immortal once a second thread has run, which is what lets many threads call
them without writing one shared count; and a function lives exactly as long
as its module object."""

import json
import os
import subprocess
import sys

import pytest

import reference
from conftest import FREE_THREADED, needs_child_interpreter

# What one interpreter (the main one or a sub-interpreter) reports about the
# module it imported: how its objects are counted, and whether a module
# object made now is freed with its functions once dropped.
LIFETIME = r"""
import gc, math, sys, weakref
import fernquartz

NAMES = fernquartz.__all__

def immortal(o):
    # Another reference leaves an immortal object's count as it was.
    before = sys.getrefcount(o)
    more = [o] * 8
    return sys.getrefcount(o) == before

def counting(m):
    return {"module": immortal(m), "functions": sorted({immortal(getattr(m, n)) for n in NAMES}),
            "gcd": immortal(math.gcd)}

def lifetime():
    old = sys.modules.pop("fernquartz")
    try:
        import fernquartz as new
        state = counting(new)
        refs = [weakref.ref(getattr(new, n)) for n in NAMES]
        mod = weakref.ref(new)
        del new
        del sys.modules["fernquartz"]
        gc.collect()
        state["module_freed"] = mod() is None
        state["functions_freed"] = sorted({r() is None for r in refs})
        return state
    finally:
        sys.modules["fernquartz"] = old
"""

# Each state is reported by a fresh process, so that no thread has run
# before the first one.
CHILD = r"""
import json, os, sys, threading
exec(sys.argv[1])

def kdf_from_threads():
    # Every thread's results, after the functions went immortal.
    out = []
    def work():
        ak = bytes(range(256))
        out.append({b"".join(fernquartz.kdf(ak, bytes(16), x)).hex() for x in (True, False) for _ in range(500)})
    ts = [threading.Thread(target=work) for _ in range(4)]
    for t in ts: t.start()
    for t in ts: t.join()
    return sorted(set().union(*out))

report = {"before": counting(fernquartz), "fresh_before": lifetime()}
t = threading.Thread(target=lambda: None)
t.start()
t.join()
report["after"] = counting(fernquartz)
report["fresh_after"] = lifetime()
report["kdf"] = kdf_from_threads()
try:
    import _testcapi
    run = _testcapi.run_in_subinterp
except (ImportError, AttributeError):
    run = None
if run:
    r, w = os.pipe()
    report["sub_rc"] = run("import json, os\n" + sys.argv[1] + "\n"
                           "os.write(%d, json.dumps(lifetime()).encode())" % w)
    os.close(w)
    report["sub"] = json.loads(os.read(r, 1 << 16) or b"null")
print(json.dumps(report))
"""


def run_child():
    proc = subprocess.run([sys.executable, "-c", CHILD, LIFETIME], capture_output=True, text=True, timeout=120,
                          cwd=os.path.dirname(os.path.abspath(__file__)))
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout)


@pytest.fixture(scope="module")
def report():
    return run_child()


def state_of(report, state):
    if state == "sub" and "sub" not in report:
        pytest.skip("needs _testcapi.run_in_subinterp")
    assert report.get("sub_rc", 0) == 0
    return report[state]


@needs_child_interpreter
@pytest.mark.parametrize("state", ["before", "after", "fresh_before", "fresh_after", "sub"])
def test_functions_are_counted_like_the_interpreters_own(report, state):
    s = state_of(report, state)
    assert s["functions"] == [s["gcd"]]


@needs_child_interpreter
def test_free_threaded_313_functions_are_immortal_once_threads_ran(report):
    # What 3.13t gives the functions of its own modules. From 3.14 on their
    # stack references are deferred instead (the test above covers that).
    if not FREE_THREADED or sys.version_info >= (3, 14):
        pytest.skip("free-threaded 3.13 only")
    assert report["after"] == {"module": True, "functions": [True], "gcd": True}
    assert report["fresh_after"]["functions"] == [True]
    assert report["before"]["functions"] == [False]
    # A sub-interpreter keeps them collectable.
    assert state_of(report, "sub")["functions"] == [False]


@needs_child_interpreter
@pytest.mark.parametrize("state", ["fresh_before", "fresh_after", "sub"])
def test_functions_live_as_long_as_their_module(report, state):
    s = state_of(report, state)
    assert s["functions_freed"] == [s["module_freed"]]
    if state != "fresh_after":
        # Nothing made immortal here: the dropped module and its functions go.
        assert s["module_freed"]


@needs_child_interpreter
def test_functions_work_from_threads_once_immortal(report):
    ak = bytes(range(256))
    assert report["kdf"] == sorted(b"".join(reference.kdf(ak, bytes(16), x)).hex() for x in (True, False))

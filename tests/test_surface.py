"""The exec step run on fresh module objects set up beforehand, the call
boundary when the interpreter's allocations fail, and the InternalFault type
that every thread of an interpreter shares (one type per interpreter)."""

import importlib.util
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import types

import pytest

import fernquartz
from conftest import needs_child_interpreter
from helpers import LATE_FAULT
from catalogue import NAMES

SPEC = importlib.util.find_spec("fernquartz")
MISSING = object()

try:
    import _testcapi
except ImportError:
    _testcapi = None

needs_nomemory = pytest.mark.skipif(
    not hasattr(_testcapi, "set_nomemory"), reason="needs _testcapi.set_nomemory"
)


def fresh_module(cls=None):
    m = importlib.util.module_from_spec(SPEC)
    if cls is not None:
        m.__class__ = cls
    return m


def functions_on(m):
    return [n for n in m.__dict__ if not n.startswith("_")]


# ------------------------------------------------------------ exec step ---


class FailingSetattr(types.ModuleType):
    fail_on = None

    def __setattr__(self, name, value):
        if name == self.fail_on:
            raise RuntimeError(f"refused {name}")
        super().__setattr__(name, value)


class RefuseKdf(FailingSetattr):
    fail_on = "kdf"


class RefuseAll(FailingSetattr):
    fail_on = "__all__"


class DropNameAfterThird(types.ModuleType):
    def __setattr__(self, name, value):
        super().__setattr__(name, value)
        if name == NAMES[2]:
            del self.__dict__["__name__"]


class AllRaises(types.ModuleType):
    @property
    def __all__(self):
        raise LookupError("no list here")


class AllUnsettable(types.ModuleType):
    # Reading says "absent", so the step stores a new list: the setter refuses.
    @property
    def __all__(self):
        raise AttributeError("absent")


class Opaque:
    pass


class ListWithAppend(list):
    def append(self, item):  # the step appends at C level, not through this
        raise AssertionError("append override called")


def module_getattr_raising(name):
    raise KeyError(name)


# id, module class, value of __all__ set first (MISSING: none), error raised
# (type, text), functions on the module after, __all__ after.
EXEC_CASES = [
    ("no __all__", None, MISSING, None, NAMES, NAMES),
    ("existing list keeps its names", None, ["x", "y"], None, NAMES, ["x", "y"] + NAMES),
    ("list subclass", None, ListWithAppend(["x"]), None, NAMES, ["x"] + NAMES),
    ("str", None, "abc", (TypeError, "'str' object is not an instance of 'list'"), [], "abc"),
    ("tuple", None, ("x",), (TypeError, "'tuple' object is not an instance of 'list'"), [], ("x",)),
    ("None", None, None, (TypeError, "'None' is not an instance of 'list'"), [], None),
    ("qualified type name", None, Opaque(), (TypeError, "'Opaque' object is not an instance of 'list'"), [], Opaque),
    ("lookup raises another error", AllRaises, MISSING, (LookupError, "no list here"), [], MISSING),
    ("new list cannot be stored", AllUnsettable, MISSING, (AttributeError, None), [], MISSING),
    ("storing __all__ fails", RefuseAll, MISSING, (RuntimeError, "refused __all__"), [], MISSING),
    # The name goes into __all__ before the attribute is set; nothing is undone.
    ("setting a function fails", RefuseKdf, MISSING, (RuntimeError, "refused kdf"), NAMES[:8], NAMES[:9]),
    # The module's name is read again for every function.
    ("module loses its name", DropNameAfterThird, MISSING, (SystemError, "nameless module"), NAMES[:3], NAMES[:3]),
]


@pytest.mark.parametrize("case,cls,initial,error,functions,all_after", EXEC_CASES, ids=[c[0] for c in EXEC_CASES])
def test_exec_step(case, cls, initial, error, functions, all_after):
    m = fresh_module(cls)
    if initial is not MISSING:
        m.__dict__["__all__"] = initial
    if error is None:
        SPEC.loader.exec_module(m)
    else:
        with pytest.raises(error[0]) as info:
            SPEC.loader.exec_module(m)
        assert type(info.value) is error[0]
        if error[1] is not None:
            assert info.value.args == (error[1],)
        assert getattr(info.value, "__notes__", None) is None
    assert functions_on(m) == functions
    got = m.__dict__.get("__all__", MISSING)
    if isinstance(all_after, type):
        assert type(got) is all_after
    else:
        assert got == all_after
    if isinstance(initial, list):
        assert got is initial
    for name in functions:
        f = getattr(m, name)
        assert f is not getattr(fernquartz, name) and f.__module__ == "fernquartz"


def test_exec_module_getattr_answers_for_each_function():
    # __all__ is read through the attribute protocol once per function, so a
    # module-level __getattr__ that hands out new lists gets one name in each.
    handed_out = []

    def module_getattr(name):
        if name != "__all__":
            raise AttributeError(name)
        handed_out.append([])
        return handed_out[-1]

    m = fresh_module()
    m.__getattr__ = module_getattr
    SPEC.loader.exec_module(m)
    assert handed_out == [[n] for n in NAMES]
    assert "__all__" not in m.__dict__
    assert functions_on(m) == NAMES


def test_exec_module_getattr_error_passes_through():
    m = fresh_module()
    m.__getattr__ = module_getattr_raising
    with pytest.raises(KeyError) as info:
        SPEC.loader.exec_module(m)
    assert info.value.args == ("__all__",)
    assert functions_on(m) == []


def test_exec_functions_take_the_module_name_of_the_moment():
    class RenameAfterFirst(types.ModuleType):
        def __setattr__(self, name, value):
            super().__setattr__(name, value)
            if name == NAMES[0]:
                self.__dict__["__name__"] = "renamed"

    m = fresh_module(RenameAfterFirst)
    SPEC.loader.exec_module(m)
    assert [getattr(m, n).__module__ for n in NAMES] == ["fernquartz"] + ["renamed"] * 10
    key, iv = m.kdf(bytes(range(256)), bytes(16), True)
    assert (key, iv) == fernquartz.kdf(bytes(range(256)), bytes(16), True)


# ------------------------------------------------------- child helpers ---

# The diagnostic a fault writes: the thread, the position, the text.
DIAGNOSTIC = re.compile(
    r"^fernquartz: thread '[^'\n]+' \(native id (\d+)\) hit an internal fault at src/[\w/]+\.(?:cpp|h):\d+:\n(.*)$",
    re.M,
)



def run_child(code, *args, timeout=120):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=os.path.dirname(os.path.abspath(__file__)),
    )


# ---------------------------------------- failing interpreter allocations ---

# For each k, the child makes only the k-th interpreter allocation after it
# arms the hook fail (in order: those inside the call, then the interpreter's
# own while it handles the outcome), and reports what came out. It stops once
# the outcome has been the undisturbed one several times in a row.
WINDOWS_CHILD = r"""
import importlib.util, json, sys, _imp, _testcapi
import fernquartz as fq

# Every argument is made before the hook is armed.
AK = bytes(range(256)); MK = bytes(16); SID = b"S" * 8; AKID = b"I" * 8
PACKED = fq.pack_message(1, 2, b"body", 3, SID, AK, AKID)
D64 = bytes(64); K32 = bytes(32); IV32 = bytes(32)
FLAT = bytes(40); SIZES = bytearray(b"\x28\0\0\0"); IVS = bytearray(16); STATES = bytearray(1)
SPEC = importlib.util.find_spec("fernquartz")
try:
    fq.ctr256_encrypt(b"", bytes(32), bytearray(16), bytearray())
except BaseException:
    pass  # the InternalFault type exists from here on

def describe(e):
    if e is None:
        return None
    return {"type": type(e).__name__, "args": [str(a) for a in e.args],
            "notes": getattr(e, "__notes__", None), "context": describe(e.__context__)}

exec('''
def run(k):
    seen = []
    m = importlib.util.module_from_spec(SPEC)
    sys.unraisablehook = lambda u: seen.append([type(u.exc_value).__name__, u.object is None])
    sys._getframe()  # so that a traceback needs no new frame object
    _testcapi.set_nomemory(k, k + 1)
    try:
        %s
        out = None
    except BaseException as e:
        out = e
    finally:
        _testcapi.remove_mem_hooks()
    sys.unraisablehook = sys.__unraisablehook__
    return {"outcome": describe(out), "unraisable": seen,
            "functions": [n for n in m.__dict__ if not n.startswith("_")],
            "all": m.__dict__.get("__all__")}
''' % sys.argv[1])

results, calm = [], 0
baseline = run(10**9)
for k in range(600):
    r = run(k)
    results.append(r)
    calm = calm + 1 if r["outcome"] == baseline["outcome"] else 0
    if calm == 8:
        break
print(json.dumps({"baseline": baseline, "windows": results}))
"""


def windows(call):
    proc = run_child(WINDOWS_CHILD, call)
    assert proc.returncode == 0, proc.stderr[-3000:]
    data = json.loads(proc.stdout)
    assert len(data["windows"]) < 600, "never settled"
    return data["baseline"], data["windows"]


NONE_SET = {"type": "SystemError", "args": ["attempted to fetch exception but none was set"], "notes": None, "context": None}
NULL_FAULT = {"type": "InternalFault", "args": ["PyObject pointer is null"], "notes": None, "context": None}


def traceback_failure_of(outcome, allowed):
    # The interpreter's own MemoryError while it records the traceback of
    # what the call raised: acceptable when what it hides is.
    return outcome["type"] == "MemoryError" and outcome["context"] in allowed


RESULT_CALLS = [
    "fq.kdf(AK, MK, True)",
    "fq.kdf(AK, MK, outgoing=True)",
    "fq.unpack_message(PACKED, SID, AK, AKID, False)",
    "fq.ige256_encrypt(D64, K32, IV32)",
    "fq.ctr256_encrypt_batch(FLAT, SIZES, K32, IVS, STATES)",
]


@needs_child_interpreter
@needs_nomemory
@pytest.mark.parametrize("call", RESULT_CALLS)
def test_failed_result_creation_is_an_internal_fault(call):
    baseline, results = windows(call)
    assert baseline["outcome"] is None
    faults = 0
    for r in results:
        o = r["outcome"]
        if o == NULL_FAULT:
            faults += 1
            assert r["unraisable"] == [["MemoryError", True]]
        else:
            assert o is None or traceback_failure_of(o, [NULL_FAULT]), r
    assert faults >= 1
    assert results[-1]["outcome"] is None


# ctr256_encrypt writes iv and state back before it hands out its result,
# so a result that cannot be made leaves them advanced, whenever the call
# makes it. Here the k-th interpreter allocation after arming fails.
CTR_RESULT_CHILD = r"""
import json, sys, _testcapi
import fernquartz as fq
try:
    fq.ctr256_encrypt(b"", bytes(32), bytearray(16), bytearray())
except BaseException:
    pass  # the InternalFault type exists from here on
n = int(sys.argv[1])
SRC, KEY = bytes(range(256)) * (n // 256) + bytes(n % 256), bytes(32)
want = fq.ctr256_encrypt(SRC, KEY, bytearray(16), bytearray([3]))
runs, calm = [], 0
for k in range(600):
    iv, state, seen = bytearray(16), bytearray([3]), []
    sys.unraisablehook = lambda u: seen.append(type(u.exc_value).__name__)
    _testcapi.set_nomemory(k, k + 1)
    try:
        out = fq.ctr256_encrypt(SRC, KEY, iv, state)
        e = None
    except BaseException as exc:
        out, e = None, exc
    finally:
        _testcapi.remove_mem_hooks()
    sys.unraisablehook = sys.__unraisablehook__
    runs.append({"error": None if e is None else [type(e).__name__, [str(a) for a in e.args]],
                 "right": out == want, "iv": bytes(iv).hex(), "state": state[0], "unraisable": seen})
    calm = calm + 1 if e is None else 0
    if calm == 8:
        break
print(json.dumps(runs))
"""


@needs_child_interpreter
@needs_nomemory
@pytest.mark.parametrize("n", [13, 64, 5000])
def test_ctr_position_is_written_back_before_a_failed_result_creation(n):
    proc = run_child(CTR_RESULT_CHILD, str(n))
    assert proc.returncode == 0, proc.stderr[-3000:]
    runs = json.loads(proc.stdout)
    assert len(runs) < 600, "never settled"
    blocks, offset = divmod(3 + n, 16)
    advanced = (blocks.to_bytes(16, "big").hex(), offset)
    faults = 0
    for r in runs:
        # Nothing before the result's creation allocates from the
        # interpreter, so every outcome comes with the position advanced.
        assert (r["iv"], r["state"]) == advanced, r
        if r["error"] is None:
            assert r["right"], r
        elif r["error"] == ["InternalFault", ["PyObject pointer is null"]]:
            faults += 1
            assert r["unraisable"] == ["MemoryError"], r
        else:
            # The interpreter's own failure while it reports the fault.
            assert r["error"][0] == "MemoryError", r
    assert faults >= 1


@needs_child_interpreter
@needs_nomemory
def test_failures_while_reporting_a_conversion_error_do_not_replace_it():
    baseline, results = windows("fq.kdf(1, MK, True)")
    full = baseline["outcome"]
    texts = ["'int' object is not an instance of 'bytes'", "'<failed to extract type name>' object is not an instance of 'bytes'"]
    notes = [None, [], full["notes"]]
    assert full["type"] == "TypeError" and full["args"] == texts[:1]
    allowed = [dict(full, args=[t], notes=n) for t in texts for n in notes]
    for r in results:
        assert r["outcome"] in allowed or traceback_failure_of(r["outcome"], allowed), r
    assert any(r["outcome"]["args"] == texts[1:] for r in results)


@needs_child_interpreter
@needs_nomemory
def test_exec_step_under_failing_allocations():
    baseline, results = windows("_imp.exec_dynamic(m)")
    assert baseline["outcome"] is None and baseline["all"] == NAMES
    append_faults = 0
    for r in results:
        o = r["outcome"]
        done = len(r["functions"])
        # Whatever failed, the functions added before it stay, in order.
        assert r["functions"] == NAMES[:done]
        assert r["all"] in (None, NAMES[:done], NAMES[: done + 1])
        if o is None:
            assert r["all"] == NAMES and done == 11
        elif o["type"] == "InternalFault":
            assert len(o["args"]) == 1
            text = o["args"][0]
            if text.startswith("could not append __name__ to __all__: "):
                append_faults += 1
                assert "MemoryError" in text
                assert r["all"] == NAMES[:done]
            else:
                assert text == "PyObject pointer is null"
        else:
            # The pending error passes through; an interpreter call that
            # failed without one gives the SystemError.
            assert o["type"] == "MemoryError" or o == NONE_SET, r
    assert append_faults >= 1


ABORT_CHILD = r"""
import sys, _testcapi
import fernquartz as fq
AK5 = bytes(5); MK = bytes(16); K32 = bytes(32); IV16 = bytearray(16); ST0 = bytearray()
exec("def run():\n    _testcapi.set_nomemory(0, %s)\n    %s\n" % (sys.argv[2], sys.argv[1]))
try:
    run()
finally:
    print("returned")
"""


@needs_child_interpreter
@needs_nomemory
@pytest.mark.parametrize(
    "call,stop,diagnostics",
    [
        ("fq.kdf(AK5, MK, True)", 1, 1),  # the ValueError's text
        ("fq.kdf()", 1, 1),  # a binding message
        # The first fault, then its text: every allocation fails (stop 0),
        # the lookup's key of the InternalFault type and the text.
        ("fq.ctr256_encrypt(b'', K32, IV16, ST0)", 0, 2),
    ],
)
def test_error_text_that_cannot_be_made_ends_the_process(call, stop, diagnostics):
    proc = run_child(ABORT_CHILD, call, str(stop))
    assert proc.returncode == -signal.SIGABRT, (proc.returncode, proc.stderr[-2000:])
    assert "returned" not in proc.stdout
    # A fault outside the catch: the diagnostic, then the end.
    assert len(DIAGNOSTIC.findall(proc.stderr)) == diagnostics, proc.stderr[-2000:]


# ------------------------------------------------- the InternalFault type ---

# The type exists, made by another thread; this thread's first fault
# (nothing cached yet) finds that same type although the allocation of the
# lookup's key fails, and raises it.
LOOKUP_WITHOUT_MEMORY_CHILD = r"""
import sys, threading, _testcapi
import fernquartz as fq

ARGS = (b"", bytes(32), bytearray(16), bytearray())  # made before memory runs out
made = []

def fault():
    try:
        fq.ctr256_encrypt(*ARGS)
    except BaseException as e:
        return e

def first():
    made.append(fault())

t = threading.Thread(target=first)  # the type is made in another thread
t.start()
t.join()

def without_memory():
    try:
        _testcapi.set_nomemory(0, 1)  # the lookup's key
        fq.ctr256_encrypt(*ARGS)
    except BaseException as e:
        _testcapi.remove_mem_hooks()
        return e

e = without_memory()
print(type(e) is type(made[0]), type(e).__name__)
"""


@needs_child_interpreter
@needs_nomemory
def test_fault_type_found_when_its_lookup_has_no_memory():
    proc = run_child(LOOKUP_WITHOUT_MEMORY_CHILD)
    assert (proc.returncode, proc.stdout.split()) == (0, ["True", "InternalFault"]), proc.stderr[-2000:]


# Many threads meet their first fault at once: one type is made for all of
# them, and every diagnostic says which thread it came from.
FAULT_THREADS_CHILD = r"""
import functools, json, sys, threading
import fernquartz as fq
from helpers import run_threads

N = int(sys.argv[1])
seen = [None] * N

def fault(i):
    try:
        fq.ctr256_encrypt(b"", bytes(32), bytearray(16), bytearray())
    except BaseException as e:
        t = type(e)
        seen[i] = [id(t), t.__module__, t.__qualname__, [b.__name__ for b in t.__bases__],
                   list(e.args), getattr(e, "__notes__", None), threading.get_native_id()]

run_threads([functools.partial(fault, i) for i in range(N)])
print(json.dumps(seen))
"""


@needs_child_interpreter
def test_fault_type_made_once_for_many_threads():
    n = 32
    children = [
        subprocess.Popen([sys.executable, "-c", FAULT_THREADS_CHILD, str(n)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, cwd=os.path.dirname(os.path.abspath(__file__)))
        for _ in range(4)
    ]
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err[-2000:]
        seen = json.loads(out)
        assert len({s[0] for s in seen}) == 1
        for _, module, qualname, bases, args, notes, _ in seen:
            assert (module, qualname, bases) == ("native_runtime", "InternalFault", ["BaseException"])
            assert args == ["index out of bounds: the len is 0 but the index is 0"] and notes is None
        diagnostics = DIAGNOSTIC.findall(err)
        assert sorted(int(tid) for tid, _ in diagnostics) == sorted(s[-1] for s in seen)
        assert {text for _, text in diagnostics} == {"index out of bounds: the len is 0 but the index is 0"}


SUBINTERPRETER_CHILD = r"""
import json, os, _testcapi
import fernquartz as fq

try:
    fq.ctr256_encrypt(b"", bytes(32), bytearray(16), bytearray())
except BaseException as e:
    main_type = id(type(e))
r, w = os.pipe()
code = '''
import json, os, fernquartz as fq
out = {"all": fq.__all__, "kdf": fq.kdf(bytes(range(256)), bytes(16), True)[0].hex()}
try:
    fq.ctr256_encrypt(b"", bytes(32), bytearray(16), bytearray())
except BaseException as e:
    out["fault"] = [id(type(e)), type(e).__qualname__, list(e.args)]
os.write(%d, json.dumps(out).encode())
''' % w
rc = _testcapi.run_in_subinterp(code)
os.close(w)
sub = json.loads(os.read(r, 1 << 16))
print(json.dumps({"rc": rc, "main_type": main_type, "sub": sub,
                  "kdf": fq.kdf(bytes(range(256)), bytes(16), True)[0].hex()}))
"""


@needs_child_interpreter
@pytest.mark.skipif(not hasattr(_testcapi, "run_in_subinterp"), reason="needs _testcapi.run_in_subinterp")
def test_sub_interpreter_gets_its_own_module_and_its_own_fault_type():
    proc = run_child(SUBINTERPRETER_CHILD)
    assert proc.returncode == 0, proc.stderr[-2000:]
    data = json.loads(proc.stdout)
    assert data["rc"] == 0
    assert data["sub"]["all"] == NAMES
    assert data["sub"]["kdf"] == data["kdf"]
    sub_type, qualname, args = data["sub"]["fault"]
    assert sub_type != data["main_type"]
    assert (qualname, args) == ("InternalFault", FAULT_ARGS)


FAULT_ARGS = ["index out of bounds: the len is 0 but the index is 0"]
FAULT_DOC = (
    "Raised when native code called from Python hits an internal fault (a broken invariant).\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that it\n"
    "normally propagates all the way up and ends the interpreter."
)

# Legacy sub-interpreters made, run and destroyed from Python (3.12+); each
# child program below starts with these helpers. fault() returns the
# InternalFault of an empty state; record() describes its type as the
# interpreter it runs in sees it, and checks that a re-import of the module
# there raises the same type again.
INTERPRETERS = r"""
import gc, json, os, sys
try:
    import _interpreters as I

    def new_legacy():
        return I.create(I.new_config("legacy"))

    def run(i, code):
        failed = I.exec(i, code)
        if failed is not None:
            raise RuntimeError(failed)
except ImportError:
    import _xxsubinterpreters as I

    def new_legacy():
        return I.create(isolated=False)

    run = I.run_string

HELPERS = '''
import json, os, sys
import fernquartz

def fault():
    try:
        fernquartz.ctr256_encrypt(b"", bytes(32), bytearray(16), bytearray())
    except BaseException as e:
        return e

def record():
    e = fault()
    t = type(e)
    sys.modules.pop("fernquartz")
    import fernquartz as again
    try:
        again.ctr256_encrypt(b"", bytes(32), bytearray(16), bytearray())
    except BaseException as e2:
        same = type(e2) is t
    return {"id": id(t), "module": t.__module__, "qualname": t.__qualname__, "name": t.__name__,
            "bases": [b.__qualname__ for b in t.__bases__], "base_exception": t.__bases__ == (BaseException,),
            "is_exception": issubclass(t, Exception), "doc": t.__doc__, "instance_doc": e.__doc__,
            "args": list(e.args), "notes": getattr(e, "__notes__", None), "same_after_reimport": same}
'''
exec(HELPERS)

def record_in(interp):
    r, w = os.pipe()
    run(interp, HELPERS + "os.write(%d, json.dumps(record()).encode())\n" % w)
    os.close(w)
    out = b""
    while chunk := os.read(r, 1 << 16):
        out += chunk
    os.close(r)
    return json.loads(out)
"""

needs_interpreters = pytest.mark.skipif(
    sys.version_info < (3, 12), reason="needs _interpreters or _xxsubinterpreters with legacy interpreters (3.12+)"
)


def check_fault_record(r):
    assert (r["module"], r["qualname"], r["name"], r["bases"]) == (
        "native_runtime", "InternalFault", "InternalFault", ["BaseException"])
    assert r["base_exception"] and not r["is_exception"]
    assert r["doc"] == r["instance_doc"] == FAULT_DOC
    assert (r["args"], r["notes"]) == (FAULT_ARGS, None)
    assert r["same_after_reimport"]


# Faults in two legacy sub-interpreters, then in the main one: each has a
# type of its own, all three alive together.
THREE_INTERPRETERS_CHILD = INTERPRETERS + r"""
subs = [new_legacy(), new_legacy()]
records = [record_in(subs[0]), record_in(subs[1]), record()]
print(json.dumps(records))
for s in subs:
    I.destroy(s)
"""


@needs_child_interpreter
@needs_interpreters
def test_each_interpreter_makes_its_own_fault_type():
    proc = run_child(THREE_INTERPRETERS_CHILD)
    assert proc.returncode == 0, proc.stderr[-2000:]
    records = json.loads(proc.stdout)
    assert len({r["id"] for r in records}) == 3
    for r in records:
        check_fault_record(r)


# The sub-interpreter faults first and uses its exception, after tagging
# many classes of its own, so that its attribute-cache version tags run
# ahead of the main interpreter's. The main interpreter then looks up
# __doc__ on a help() helper, and on thousands of fresh classes whose tags
# catch up with the sub-interpreter's, checking its fault type's __doc__
# after each: a type made by the other interpreter shares a tag with one of
# those classes, and the cache gives one of them the other's __doc__.
VERSION_TAG_CHILD = INTERPRETERS + r"""
import _sitebuiltins
sub = new_legacy()
run(sub, HELPERS + '''
keep = []
for _ in range(2000):
    C = type("C", (), {})
    getattr(C(), "__doc__")
    keep.append(C)
e = fault()
e.args, e.__doc__
''')
e = fault()
want = type(e).__dict__["__doc__"]
_sitebuiltins._Helper().__doc__
problems = []
if e.__doc__ != want:
    problems.append(f"after the _Helper lookup: {e.__doc__[:60]!r}")
keep = []
mine = "a class of the main interpreter"
for i in range(5000):
    C = type("C", (), {"__doc__": mine})
    keep.append(C)
    for first in (C(), e):
        getattr(first, "__doc__")
        got = (getattr(C(), "__doc__"), getattr(e, "__doc__"))
        if got != (mine, want):
            problems.append(f"class {i}: {got[0][:40]!r} / {got[1][:40]!r}")
    if len(problems) > 3:
        break
print(json.dumps({"problems": problems, "record": record()}))
I.destroy(sub)
"""


@needs_child_interpreter
@needs_interpreters
def test_fault_type_keeps_its_own_attributes_after_a_sub_interpreter_made_one():
    proc = run_child(VERSION_TAG_CHILD)
    assert proc.returncode == 0, proc.stderr[-2000:]
    data = json.loads(proc.stdout)
    assert data["problems"] == []
    check_fault_record(data["record"])


# Sub-interpreters fault and are destroyed (their types with them, and an
# exception of theirs still alive at the end) while the main interpreter,
# which faulted before, goes on faulting and calling.
DESTROYED_CHILD = INTERPRETERS + r"""
before = record()
records = []
for _ in range(3):
    sub = new_legacy()
    records.append(record_in(sub))
    run(sub, HELPERS + "kept = fault()\n")
    I.destroy(sub)
    gc.collect()
    records.append(record())
    assert fernquartz.kdf(bytes(range(256)), bytes(16), True)[0] == fernquartz.kdf(bytes(range(256)), bytes(16), True)[0]
print(json.dumps({"before": before, "records": records}))
"""


@needs_child_interpreter
@needs_interpreters
def test_main_interpreter_goes_on_after_a_sub_interpreter_that_faulted_is_destroyed():
    proc = run_child(DESTROYED_CHILD)
    assert proc.returncode == 0, proc.stderr[-2000:]
    data = json.loads(proc.stdout)
    main_records = [data["before"]] + data["records"][1::2]
    assert len({r["id"] for r in main_records}) == 1
    for r in [data["before"]] + data["records"]:
        check_fault_record(r)


# Legacy sub-interpreters, one after another, each faulting on two threads
# and then late in its own destruction, once its dict is cleared (an
# object that only the interpreter's teardown releases). Each must see one
# type of its own: not one that a late fault of an earlier interpreter (at
# the same address, on the same thread) made and left behind, whose mark
# would show, nor two.
SUB_ROUND = r"""
import threading
t = type(fault())
seen = []
th = threading.Thread(target=lambda: seen.append(type(fault())))
th.start()
th.join()
problem = ("a new thread saw another type" if seen != [t] else
           "the type of an interpreter destroyed before" if hasattr(t, "mark") else "")
t.mark = [object()]
os.write(W, problem.encode())
""" + LATE_FAULT
LATE_IN_SUB_INTERPRETERS_CHILD = INTERPRETERS + f"ROUND = HELPERS + {SUB_ROUND!r}\n" + r"""
problems = []
for i in range(int(sys.argv[1])):
    sub = new_legacy()
    r, w = os.pipe()
    run(sub, f"W = {w}\n" + ROUND)
    os.close(w)
    problem = os.read(r, 1 << 10).decode()
    os.close(r)
    I.destroy(sub)
    if problem:
        problems.append(f"interpreter {i}: {problem}")
print(json.dumps(problems[:5]))
"""


@needs_child_interpreter
@needs_interpreters
def test_late_faults_of_destroyed_sub_interpreters_leave_no_type_to_the_next():
    proc = run_child(LATE_IN_SUB_INTERPRETERS_CHILD, "300", timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert json.loads(proc.stdout) == []
    # Each interpreter's three faults, the late one included, and nothing else.
    assert len(DIAGNOSTIC.findall(proc.stderr)) == 3 * 300, proc.stderr[-2000:]


# The collector runs inside the first fault (before 3.12 it runs inside
# allocations, and there the first one the fault asks for collects here):
# cyclic garbage in the youngest generation, made with the collector off,
# whose finalizers, or weakref callbacks, make calls that fault. Each of
# those inner faults, and the outer one, raises the interpreter's one
# type; once, when the first fault made the type under a lock, the inner
# ones waited for the lock that their own thread held.
REENTRANT_CHILD = r"""
import gc, json, sys, weakref
import fernquartz as fq

ARGS = (b"", bytes(32), bytearray(16), bytearray())  # passed on, nothing allocated
inner = []
sys.unraisablehook = lambda u: inner.append([id(u.exc_type), [str(a) for a in u.exc_value.args]])

class Cycle:
    def __init__(self):
        self.me = self

class Finalized(Cycle):
    def __del__(self):
        fq.ctr256_encrypt(*ARGS)

keep = []
gc.disable()
gc.set_threshold(1)
if sys.argv[1] == "finalizer":
    objs = [Finalized() for _ in range(100)]
else:
    objs = [Cycle() for _ in range(100)]
    keep.extend(weakref.ref(o, lambda r: fq.ctr256_encrypt(*ARGS)) for o in objs)
del objs
gc.enable()
try:
    fq.ctr256_encrypt(*ARGS)
except BaseException as e:
    outer = type(e)
gc.collect()
gc.set_threshold(700)
print(json.dumps({"outer": [id(outer), outer.__module__, outer.__qualname__], "inner": inner}))
"""


@needs_child_interpreter
@pytest.mark.parametrize("kind", ["finalizer", "weakref-callback"])
def test_faults_of_the_collector_inside_the_first_fault_raise_its_type(kind):
    proc = run_child(REENTRANT_CHILD, kind, timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    data = json.loads(proc.stdout)
    outer_id, module, qualname = data["outer"]
    assert (module, qualname) == ("native_runtime", "InternalFault")
    assert data["inner"] == [[outer_id, FAULT_ARGS]] * 100

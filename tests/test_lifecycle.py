"""The process around the calls: threads still inside a call when the
interpreter shuts down, fork() while other threads are inside calls (or
meet their first fault), and running out of memory while a fault's
text is being built. Each case runs in child processes, since what it checks
is how a process ends."""

import os
import re
import signal
import subprocess
import sys

import pytest

from conftest import EMULATED, needs_child_interpreter
from helpers import shared_library

HERE = os.path.dirname(os.path.abspath(__file__))

# Enough runs that the old abort (seen in 5 of 5 runs) is met every time,
# fewer under emulation, where each child takes seconds.
RUNS = 6 if EMULATED else 24


def run_children(code, args, runs, timeout=120, env=None):
    """Starts `runs` children at once; returns [(returncode, stdout, stderr)]."""
    procs = [
        subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, cwd=HERE, env=env)
        for _ in range(runs)
    ]
    out = []
    for p in procs:
        try:
            o, e = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            o, e = p.communicate()
            e += "\n<timed out>"
        out.append((p.returncode, o, e))
    return out


# --------------------------------------------------------------- shutdown ---

# Daemon threads loop over one call; the main thread returns while they are
# inside it. Large data, so that most of their time is spent detached and
# the re-attach meets the finalizing interpreter.
SHUTDOWN_CHILD = r"""
import sys, threading, time
import fernquartz as f

K, IV32, AK, AKID, SID = bytes(32), bytes(32), bytes(range(256)), b"I" * 8, b"S" * 8
D = bytes(8192)
PACKED = f.pack_message(1, 2, D, 3, SID, AK, AKID)
FLAT, SIZES = bytes(64 * 100), bytearray((64).to_bytes(4, "little") * 100)
IVS, STATES = bytearray(1600), bytearray(100)
CALLS = {
    "ige_encrypt": lambda: f.ige256_encrypt(D, K, IV32),
    "ige_decrypt": lambda: f.ige256_decrypt(D, K, IV32),
    "ctr": lambda: f.ctr256_encrypt(D, K, bytearray(16), bytearray(1)),
    "ctr_inplace": lambda: f.ctr256_decrypt_inplace(bytearray(D), K, bytearray(16), bytearray(1)),
    "batch": lambda: f.ctr256_encrypt_batch(FLAT, SIZES, K, IVS, STATES),
    "pack": lambda: f.pack_message(1, 2, D, 3, SID, AK, AKID),
    "unpack": lambda: f.unpack_message(PACKED, SID, AK, AKID, False),
    "attached": lambda: f.ige256_encrypt(D[:64], K, IV32),
}
call = CALLS[sys.argv[1]]

def work():
    while True:
        call()

for _ in range(4):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.05)
sys.exit(int(sys.argv[2]))
"""

# Daemon threads meet their first fault together as the main thread
# leaves (once, the first fault made the InternalFault type under a lock,
# detached while it waited for it, then re-attaching).
FIRST_FAULT_CHILD = r"""
import sys, threading
import fernquartz as f

sys.setswitchinterval(1e-6)  # hand the GIL over as often as it can be
go = threading.Event()
never = threading.Lock()
never.acquire()

def fault():
    go.wait()
    try:
        f.ctr256_encrypt(b"", bytes(32), bytearray(16), bytearray())
    except BaseException:
        pass
    never.acquire()  # stay detached from here on (see the test)

for _ in range(16):
    threading.Thread(target=fault, daemon=True).start()
go.set()
sys.exit(int(sys.argv[2]))
"""

FAULT_DIAGNOSTIC = re.compile(
    r"fernquartz: thread '[^']*' \(native id \d+\) hit an internal fault at src/module/fn_ctr\.cpp:\d+:\n"
    r"index out of bounds: the len is 0 but the index is 0\n"
)

SHUTDOWN_PATHS = ["ige_encrypt", "ige_decrypt", "ctr", "ctr_inplace", "batch", "pack", "unpack", "attached"]


@needs_child_interpreter
@pytest.mark.parametrize("path", SHUTDOWN_PATHS + ["first_fault"])
def test_daemon_threads_inside_calls_at_shutdown(path):
    code = FIRST_FAULT_CHILD if path == "first_fault" else SHUTDOWN_CHILD
    # The status the program asks for is the status the process ends with,
    # and nothing is printed but the diagnostics of the faults asked for.
    results = run_children(code, [path, "3"], RUNS)
    # Before 3.14 the interpreter itself can crash when a daemon thread takes
    # the GIL just as finalization frees the interpreter's state (seen about
    # once in 200 to 700 runs under heavy load, on the attached path too, in
    # take_gil from the thread's own bytecode, with no frame of ours). A run
    # that dies by SIGSEGV is run again, up to twice; any other end, the old
    # abort among them, fails at once.
    if sys.version_info < (3, 14):
        for i, r in enumerate(results):
            for _ in range(2):
                if r[0] != -signal.SIGSEGV:
                    break
                r = run_children(code, [path, "3"], 1)[0]
            results[i] = r
    for i, (rc, _, err) in enumerate(results):
        rest = FAULT_DIAGNOSTIC.sub("", err)
        assert (rc, rest) == (3, ""), f"run {i}: status {rc}, stderr:\n{err[-2000:]}"


# -------------------------------------------------------------------- fork ---

# A fork child runs the whole call catalogue (every function, every error,
# an InternalFault), under a deadline, then exits.
FORK_COMMON = r"""
import multiprocessing, os, sys, threading, time, warnings
sys.path.insert(0, "stress")
import fernquartz as f
from cases import all_cases

warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads, 3.12+
K, IV32 = bytes(32), bytes(32)

def catalogue():
    _, cases, complaints = all_cases(sizes=(0, 17, 2048, 5000))
    if sys.version_info < (3, 11):  # no add_note: the argument notes are left out
        complaints = [c for c in complaints if ": notes (), expected (" not in c]
    if complaints:
        sys.stderr.write("\n".join(complaints) + "\n")
        os._exit(1)
    os._exit(0)

def fork_and_wait(i, deadline, failures):
    if i % 2:
        p = multiprocessing.get_context("fork").Process(target=catalogue)
        p.start()
        p.join(deadline)
        if p.exitcode is None:
            p.kill()
            p.join()
            failures.append(f"fork {i} (multiprocessing): hung")
        elif p.exitcode != 0:
            failures.append(f"fork {i} (multiprocessing): status {p.exitcode}")
        return
    pid = os.fork()
    if pid == 0:
        catalogue()
    end = time.monotonic() + deadline
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            code = os.waitstatus_to_exitcode(status)
            if code != 0:
                failures.append(f"fork {i}: status {code}")
            return
        if time.monotonic() > end:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            failures.append(f"fork {i}: hung")
            return
        time.sleep(0.005)

def fault():
    try:
        f.ctr256_encrypt(b"", K, bytearray(16), bytearray())
    except BaseException:
        pass
"""

# Other threads keep calling (detached, attached, faulting) while the main
# thread forks.
FORK_BUSY = FORK_COMMON + r"""
BIG, SMALL = bytes(65536), bytes(64)
FLAT, SIZES = bytes(6400), bytearray((64).to_bytes(4, "little") * 100)
stop = False

def busy(call):
    while not stop:
        call()

CALLS = [
    lambda: f.ige256_encrypt(BIG, K, IV32),
    lambda: f.ctr256_encrypt(BIG, K, bytearray(16), bytearray(1)),
    lambda: f.ctr256_encrypt_batch(FLAT, SIZES, K, bytearray(1600), bytearray(100)),
    lambda: f.pack_message(1, 2, BIG, 3, b"S" * 8, bytes(256), b"I" * 8),
    lambda: f.ige256_decrypt(SMALL, K, IV32),
    fault,
]
threads = [threading.Thread(target=busy, args=(c,)) for c in CALLS for _ in range(2)]
for t in threads:
    t.start()
failures = []
for i in range(int(sys.argv[2])):
    fork_and_wait(i, float(sys.argv[1]), failures)
stop = True
for t in threads:
    t.join()
print("\n".join(failures) or "ok")
"""

# Many threads meet their first fault together while the main thread forks
# (once, some forks came while one of them held the lock of the
# InternalFault type, waiting to attach again).
FORK_FIRST_FAULT = FORK_COMMON + r"""
sys.setswitchinterval(1e-6)  # hand the GIL over as often as it can be
go = threading.Event()

def first_faults():
    go.wait()
    for _ in range(3):
        fault()

threads = [threading.Thread(target=first_faults) for _ in range(16)]
for t in threads:
    t.start()
go.set()
failures = []
for i in range(int(sys.argv[2])):
    fork_and_wait(i, float(sys.argv[1]), failures)
for t in threads:
    t.join()
print("\n".join(failures) or "ok")
"""


@needs_child_interpreter
@pytest.mark.parametrize(
    "code,forks,parents",
    [(FORK_BUSY, 6, 4), (FORK_FIRST_FAULT, 4, 2 if EMULATED else RUNS)],
    ids=["threads-in-calls", "first-fault"],
)
def test_fork_children_call_everything(code, forks, parents):
    deadline = 120 if EMULATED else 30
    for rc, out, err in run_children(code, [str(deadline), str(forks)], parents, timeout=forks * deadline + 60):
        assert (rc, out.strip()) == (0, "ok"), f"status {rc}\n{out}\n{err[-3000:]}"


# ------------------------------------------------- out of memory in a fault ---

# malloc fails from the moment the test arms it. The call below allocates
# nothing of its own before its fault (empty data, empty state), so the
# first request that fails is the one for the fault's text.
FAILING_MALLOC = r"""
#include <stddef.h>
extern void* __libc_malloc(size_t);
static volatile int armed;
void arm(void) { armed = 1; }
void* malloc(size_t n) { return armed ? NULL : __libc_malloc(n); }
"""

OOM_CHILD = r"""
import ctypes, sys
import fernquartz as f
key, iv, state = bytes(32), bytearray(16), bytearray()
f.ctr256_encrypt(b"", key, bytearray(16), bytearray(1))  # the thread's TLS block exists from here on
shim = ctypes.CDLL(sys.argv[1])
shim.arm()
f.ctr256_encrypt(b"", key, iv, state)
print("returned")
"""


@pytest.fixture(scope="module")
def failing_malloc(tmp_path_factory):
    d = tmp_path_factory.mktemp("oom")
    src = d / "failing_malloc.c"
    src.write_text(FAILING_MALLOC)
    return shared_library(d, src)


@needs_child_interpreter
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer owns malloc")
def test_out_of_memory_while_building_a_fault_text_ends_with_the_allocation_message(failing_malloc):
    env = dict(os.environ, LD_PRELOAD=failing_malloc)
    ((rc, out, err),) = run_children(OOM_CHILD, [failing_malloc], 1, env=env)
    assert rc == -signal.SIGABRT, (rc, err[-2000:])
    assert "returned" not in out
    # The fault's diagnostic, then our allocator's message: nothing of the
    # C++ runtime's own (no "terminate called").
    assert "index out of bounds: the len is 0 but the index is 0" not in err
    ours = "".join(line for line in err.splitlines(True) if not line.startswith("qemu: "))  # the emulator's own
    assert re.fullmatch(r"memory allocation of \d+ bytes failed\n", ours), err

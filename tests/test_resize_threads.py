"""Every bytearray argument of every CTR function resized by a second thread
while the first calls the function many times over, short calls (attached)
and long ones (detached) alike: clear and extend, slice deletion, item
assignment, growth into new storage. Each case runs stress/resize_stress.py in its
own process, so that a crash fails the case instead of ending the run. A
call may complete (the resize then waits or gets BufferError), raise
InternalFault, or raise the length errors of its start; every result must
be the one some consistent view of the arguments gives. With a GIL the
resizer only runs between calls or while one is detached, and is never
refused; without one it must be refused at times, since the calls keep
their bytearrays exported.

On free-threaded 3.13 the resizes never move or free the storage (spare
capacity kept, shrinks to no less than half the allocation, growth within
it, item assignment): 3.13's bytearray takes no lock, so a resize that
another thread had already begun when a call takes its export goes on,
and no extension can stop it (a pure-Python `memoryview` writer beside
`clear(); extend()` dies by SIGSEGV there too). The export guarantees only
that no resize starts during the call; an in-place resize under way then
changes lengths, never the storage. resize_stress.py says more. From 3.14
the object is locked, and the free-threaded run uses the strict resizes of
the GIL builds."""

import json
import os
import subprocess
import sys

import pytest

from conftest import FREE_THREADED, HOLDS_EXPORTS
from helpers import how_it_ended
from test_ctr_threads import UNDER_TSAN

HERE = os.path.dirname(os.path.abspath(__file__))
STRESS = os.path.join(HERE, "stress", "resize_stress.py")

# Long enough, where the calls hold their exports, for many resizes to meet
# calls (with a GIL and held exports, only a resize that lands while a call
# is detached is refused, and a loaded machine gives few such landings in a
# short run); with a GIL and no holds the outcomes are settled, and a short
# run checks they stay so.
SECONDS = 1.5 if HOLDS_EXPORTS else 0.25

CASES = (
    [(fn, p) for fn in ("ctr256_encrypt", "ctr256_decrypt") for p in ("iv", "state")]
    + [(fn, p) for fn in ("ctr256_encrypt_inplace", "ctr256_decrypt_inplace") for p in ("data", "iv", "state")]
    + [(fn, p) for fn in ("ctr256_encrypt_batch", "ctr256_decrypt_batch") for p in ("sizes", "ivs", "states")]
)


@pytest.mark.skipif(UNDER_TSAN, reason="races on bytearray lengths on purpose")
@pytest.mark.parametrize("function, parameter", CASES)
def test_argument_resized_by_another_thread(function, parameter):
    proc = subprocess.run([sys.executable, STRESS, function, parameter, str(SECONDS)], capture_output=True,
                          text=True, timeout=120, cwd=HERE)
    # Each fault writes its diagnostic: only the end is worth showing.
    tail = proc.stderr[-3000:]
    assert proc.returncode in (0, 1), f"{how_it_ended(proc.returncode)}; stderr ends:\n{tail}"
    counts = json.loads(proc.stdout.strip().splitlines()[-1])
    assert proc.returncode == 0 and not counts["bad"], counts
    assert counts["calls"] >= 8 and counts["resizes"] > 0, counts


# A size changed by an item store between the batch's length checks and its
# copy of sizes (an export stops resizes, not stores): the work must go by
# the copy, checked as the sizes were, never past data_flat.
SIZES_STORE_CHILD = r"""
import sys, threading, time
import fernquartz as f

# With a GIL, hand it over often, so that the calls are not starved
# (on an emulated CPU especially) and stores land between more of them.
sys.setswitchinterval(1e-5)
n = 64
sizes = bytearray(4 * n)
data_flat, key = bytes(16), bytes(32)
stop = False

def storer():
    while not stop:
        sizes[252] = 200
        sizes[252] = 0

t = threading.Thread(target=storer)
t.start()
calls = short = 0
end = time.monotonic() + float(sys.argv[1])
try:
    while time.monotonic() < end:
        calls += 1
        try:
            out = f.ctr256_encrypt_batch(data_flat, sizes, key, bytearray(16 * n), bytearray(n))
            assert out == data_flat, out
        except ValueError as e:
            assert str(e) == "data_flat too short for given sizes", e
            short += 1
finally:
    stop = True
    t.join()
print(calls, short)
"""


@pytest.mark.skipif(UNDER_TSAN, reason="races on bytearray contents on purpose")
def test_batch_size_changed_by_an_item_store():
    proc = subprocess.run([sys.executable, "-c", SIZES_STORE_CHILD, str(SECONDS)], capture_output=True, text=True,
                          timeout=120, cwd=HERE)
    assert proc.returncode == 0, f"{how_it_ended(proc.returncode)}; stderr ends:\n{proc.stderr[-3000:]}"
    calls, short = map(int, proc.stdout.split())
    # Without a GIL the stores land inside calls too; with one they fall
    # between the calls' reads, where they may never show.
    assert calls > 20 and (short > 0 or not FREE_THREADED), (calls, short)

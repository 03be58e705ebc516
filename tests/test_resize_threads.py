"""Every bytearray argument of every CTR function resized by a second thread
while the first calls the function many times over, short calls (attached)
and long ones (detached) alike: clear and extend, slice deletion, item
assignment, growth into new storage. Each case runs resize_stress.py in its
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

from conftest import FREE_THREADED
from helpers import how_it_ended
from test_ctr_threads import UNDER_TSAN

HERE = os.path.dirname(os.path.abspath(__file__))
STRESS = os.path.join(HERE, "resize_stress.py")

# Long enough on the free-threaded interpreter for many resizes to meet
# calls; with a GIL the outcomes are settled, and a short run checks they
# stay so.
SECONDS = 1.5 if FREE_THREADED else 0.25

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

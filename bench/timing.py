"""Interleaved call timing for the benchmark suite.

A group is one function at one size with all its peers ("sides"). Every side
is calibrated to a batch of calls lasting about the target time; then each
repetition times one batch of every side, alternating the order, so that
machine drift lands on all sides alike. The median per-call time is quoted.
"""

import gc
import math
import statistics
import time
from itertools import repeat

__all__ = ["Side", "make_loop", "measure_group", "settle_heap"]


class Side:
    """One contender in a group: a loop over n calls, and what one call is worth.

    loop(n) makes n calls; nbytes is the data one call processes (for MB/s).
    scale, when not 1, says the figure was taken at a smaller size and
    extrapolated: the per-call time is multiplied by scale, and note says so.
    """

    def __init__(self, name, loop, nbytes, scale=1.0, note=""):
        self.name = name
        self.loop = loop
        self.nbytes = nbytes
        self.scale = scale
        self.note = note


def settle_heap():
    """Brings glibc's malloc to its steady state before anything is timed.

    Freeing a block that malloc had mapped raises its mapping threshold (up
    to 32 MiB) and its trim threshold with it. Until a large enough block has
    been freed, big results keep coming from fresh pages, and a first touch
    costs microseconds per page on these machines, so figures would depend
    on which benchmark ran first. One 30 MiB block (just under that cap), freed, settles it.
    """
    block = bytearray(30 << 20)
    del block


def make_loop(expr, **env):
    """Compiles `for _ in repeat(None, n): <expr>` with env bound as locals.

    The names are bound as parameter defaults, so the loop body reads them
    as fast locals, as a caller's tight loop would.
    """
    params = "".join(f", {k}={k}" for k in env)
    src = f"def loop(_calls{params}):\n    for _ in _repeat(None, _calls):\n        {expr}\n"
    ns = dict(env)
    ns["_repeat"] = repeat
    exec(compile(src, f"<bench loop: {expr}>", "exec"), ns)
    return ns["loop"]


def _batch_seconds(loop, n):
    t0 = time.perf_counter_ns()
    loop(n)
    return (time.perf_counter_ns() - t0) * 1e-9


def _calibrate(loop, target):
    n = 1
    while True:
        s = _batch_seconds(loop, n)
        if s >= target / 8 or n >= 1 << 30:
            return max(1, math.ceil(n * target / max(s, 1e-9)))
        n *= 4


def measure_group(sides, reps, target, min_calls=1):
    """Times every side of a group; returns one result dict per side.

    min_calls is the fewest calls a timed batch makes, whatever the target:
    with short targets, a batch of one or two long calls was at the mercy
    of the caches and of one scheduler slice.
    """
    for side in sides:
        side.loop(1)  # warm up: first calls, lazy imports, scratch buffers
    counts = [max(min_calls, _calibrate(side.loop, target)) for side in sides]
    samples = [[] for _ in sides]
    gc_was_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        for r in range(reps):
            order = range(len(sides)) if r % 2 == 0 else reversed(range(len(sides)))
            for i in order:
                s = _batch_seconds(sides[i].loop, counts[i])
                samples[i].append(s / counts[i] * sides[i].scale)
    finally:
        if gc_was_enabled:
            gc.enable()
    out = []
    for side, n, ts in zip(sides, counts, samples):
        med = statistics.median(ts)
        out.append({
            "side": side.name,
            "ns": med * 1e9,
            "ns_samples": [t * 1e9 for t in ts],
            "calls_per_batch": n,
            "bytes": side.nbytes,
            "mb_s": side.nbytes / med / 1e6 if side.nbytes else None,
            "extrapolated": side.scale != 1.0,
            "note": side.note,
        })
    return out

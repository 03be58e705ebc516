"""Thread scaling: aggregate throughput of 1, 2, 4 and 8 threads.

Each thread makes the same number of calls (calibrated on one thread) after
a common barrier; the aggregate is all the bytes over the span from the
first start to the last end. Arguments are made inside each thread ("own":
the thread owns their reference counts), or made once and shared by all
threads ("shared"); "own+partial" also calls through a functools.partial
made by the thread, so that no object shared between threads has its
reference count touched per call: the comparison that shows whether the
function object's count is (on 3.13t it is not once a thread has run: the
functions are then immortal, like the interpreter's own; bench/README.md).
Needs only fernquartz; writes one JSON file.
"""

import argparse
import functools
import json
import math
import os
import statistics
import sys
import threading
import time

import fernquartz as fq

from timing import make_loop, settle_heap

FREE_THREADED = not getattr(sys, "_is_gil_enabled", lambda: True)()


def cores():
    for probe in (getattr(os, "process_cpu_count", None), lambda: len(os.sched_getaffinity(0)), os.cpu_count):
        try:
            n = probe() if probe else None
        except (AttributeError, OSError):
            n = None
        if n:
            return n
    return 1


def make_env(function, size, rnd=os.urandom):
    """The call expression and argument objects of one case, made by the caller's thread."""
    key, iv = rnd(32), rnd(32)
    if function == "ige256_encrypt":
        return "f(d, k, iv)", {"f": fq.ige256_encrypt, "d": rnd(size), "k": key, "iv": iv}
    if function == "ctr256_encrypt":
        return "f(d, k, civ, st)", {"f": fq.ctr256_encrypt, "d": rnd(size), "k": key,
                                    "civ": bytearray(iv[:16]), "st": bytearray(1)}
    ak, akid, sid = rnd(256), rnd(8), rnd(8)
    msg_id = int.from_bytes(rnd(8), "little", signed=True)
    salt = int.from_bytes(rnd(8), "little", signed=True)
    if function == "pack_message":
        return "f(mi, sq, b, sa, sid, ak, akid)", {"f": fq.pack_message, "mi": msg_id, "sq": 3, "b": rnd(size),
                                                   "sa": salt, "sid": sid, "ak": ak, "akid": akid}
    if function == "unpack_message":
        packed = fq.pack_message(msg_id, 3, rnd(size), salt, sid, ak, akid)
        return "f(pk, sid, ak, akid, False)", {"f": fq.unpack_message, "pk": packed, "sid": sid, "ak": ak,
                                               "akid": akid}
    if function == "kdf":
        # Fixed sizes (a 256-byte auth_key, a 16-byte msg_key); size is unused.
        return "f(ak, mk, True)", {"f": fq.kdf, "ak": ak, "mk": rnd(16)}
    if function == "floor":
        # The interpreter's own limit: a trivial builtin and a small bytes.
        return "f(1, 2, 3); z * n", {"f": math.gcd, "z": b"\0", "n": 64}
    raise ValueError(function)


def private_copy(env):
    """Per-thread copies of the mutable position objects (never shared)."""
    env = dict(env)
    for name in ("civ", "st"):
        if name in env:
            env[name] = bytearray(env[name])
    return env


def run_threads(function, size, nthreads, chunk, seconds, shared_env, partial):
    """Calls per second of nthreads threads, each looping chunk calls at a
    time until a common deadline (so a slow configuration cannot stretch
    the run), over the span from the first start to the last end."""
    spans = [None] * nthreads
    done = [0] * nthreads
    barrier = threading.Barrier(nthreads)
    errors = []

    def worker(i):
        try:
            if shared_env is None:
                expr, env = make_env(function, size)
            else:
                expr, env = shared_env[0], private_copy(shared_env[1])
            if partial:
                env["f"] = functools.partial(env["f"])
            loop = make_loop(expr, **env)
            loop(2)
            clock = time.perf_counter
            barrier.wait()
            t0 = clock()
            deadline = t0 + seconds
            n = 0
            while True:
                loop(chunk)
                n += chunk
                t1 = clock()
                if t1 >= deadline:
                    break
            spans[i] = (t0, t1)
            done[i] = n
        except BaseException as e:  # reported by the main thread
            errors.append(e)
            barrier.abort()

    ts = [threading.Thread(target=worker, args=(i,)) for i in range(nthreads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    if errors:
        raise errors[0]
    start = min(s[0] for s in spans)
    end = max(s[1] for s in spans)
    return sum(done) / (end - start)


def calibrate(function, size, target):
    """Calls that take about target seconds on one thread."""
    expr, env = make_env(function, size)
    loop = make_loop(expr, **env)
    loop(2)
    n = 1
    while True:
        t0 = time.perf_counter()
        loop(n)
        s = time.perf_counter() - t0
        if s >= target / 8:
            return max(1, math.ceil(n * target / s))
        n *= 4


def measure(function, size, counts, modes, reps, seconds):
    """One case in several argument modes, interleaved repetition by
    repetition so that load from elsewhere touches every mode alike."""
    chunk = calibrate(function, size, min(0.002, seconds / 20))
    shared_env = make_env(function, size) if "shared" in modes else None
    samples = {(m, n): [] for m in modes for n in counts}
    load = [os.getloadavg()[0]]
    for r in range(reps):
        order = [(m, n) for m in modes for n in counts]
        for m, n in (order if r % 2 == 0 else list(reversed(order))):
            samples[(m, n)].append(run_threads(function, size, n, chunk, seconds,
                                               shared_env if m == "shared" else None, m == "own+partial"))
    load.append(os.getloadavg()[0])
    results = []
    for m in modes:
        one = statistics.median(samples[(m, counts[0])])
        out = {}
        for n in counts:
            cps = statistics.median(samples[(m, n)])
            out[str(n)] = {"calls_s": cps, "mb_s": cps * size / 1e6 if function not in ("floor", "kdf") else None,
                           "efficiency": cps / (n * one), "samples_calls_s": samples[(m, n)]}
        results.append({"function": function, "size": size, "mode": m, "chunk": chunk, "loadavg": load,
                        "threads": out})
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    settle_heap()
    ncores = cores()
    counts = [n for n in (1, 2, 4, 8) if n <= ncores]
    if args.quick:
        counts = counts[:2]
        reps, seconds = 1, 0.02
    else:
        reps, seconds = 5, 0.2
    if FREE_THREADED:
        # Each case with every thread's own arguments (the goal), and through
        # a per-thread partial; the small ones also with shared arguments;
        # and the interpreter's own limit on a trivial call.
        both, all3 = ["own", "own+partial"], ["own", "own+partial", "shared"]
        cases = [("ige256_encrypt", 64, all3), ("ige256_encrypt", 65536, both), ("ctr256_encrypt", 64, all3),
                 ("ctr256_encrypt", 65536, both), ("pack_message", 1024, all3), ("unpack_message", 1024, both),
                 ("kdf", 0, both), ("floor", 64, both)]
    else:
        cases = [(f, 65536, ["own"]) for f in ("ige256_encrypt", "ctr256_encrypt", "pack_message", "unpack_message")]
    results = []
    t0 = time.perf_counter()
    for function, size, modes in cases:
        for r in measure(function, size, counts, modes, reps, seconds):
            results.append(r)
            eff = "  ".join(f"{n}T {v['efficiency']:.2f}" for n, v in r["threads"].items())
            print(f"  [threads] {function:15s} {size:>6d} B {r['mode']:12s} {eff}   (load {r['loadavg'][0]:.1f})",
                  file=sys.stderr)
    doc = {
        "meta": {"python": sys.version.split()[0], "executable": sys.executable, "free_threaded": FREE_THREADED,
                 "cores": ncores, "loadavg_start": os.getloadavg()},
        "quick": args.quick, "reps": reps, "seconds_per_run": seconds, "seconds": time.perf_counter() - t0,
        "counts": counts, "cases": results,
    }
    with open(args.out, "w") as f:
        json.dump(doc, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())

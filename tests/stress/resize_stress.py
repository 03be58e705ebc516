"""One bytearray argument of one CTR function resized by a second thread
while the first calls the function over and over: the child program of
test_resize_threads.py, run in its own process so that a crash is a test
failure and not the end of the test run.

    python resize_stress.py FUNCTION PARAMETER SECONDS

Only the resizer touches the shared object from Python; every other
argument is the caller's own and is reset before each call. The resizer's
steps (clear and extend, slice deletion and extend, item assignment, growth
into new storage and back) always put the same contents back, and the
call's own write-back leaves them as they were (or, for an iv, on the same
counter line), so every consistent view of the object gives a result known
in advance: anything else was read from storage the object no longer had.

On free-threaded 3.13 the resizes never move or free the storage. Its
bytearray takes no lock: a resize checks for exports, then changes the
object, so one that had already passed the check when a call took its
export goes on while the call runs, and no extension can stop it (CPython's
own buffer users share the race: `m = memoryview(b); m[0:16] = c;
m.release()` in a loop beside `b.clear(); b.extend(z)` dies by SIGSEGV
within seconds there). What the call's export does guarantee is that no
resize *starts* during the call. So each shared object there is made with
spare capacity, and the resizer only shrinks it by deleting at the end, to
no less than half its allocation, grows it within that allocation again,
and assigns an item: PyByteArray_Resize then takes its in-place path, which
changes only the length. A resize under way when the call starts can then
change the lengths the call sees, never the storage it reads and writes.
That path writes a terminating zero at the new end: the shrinks end where
the contents hold a zero already wherever the call reads them, so that a
call which read the old length reads the contents unchanged. The resizer
checks the allocation after each step, so that a step that moved the
storage fails the run instead of passing unnoticed. From 3.14 the object
is locked (its resizes and exports under its critical section), and the
resizes there are those of the GIL builds: clear and extend, slice
deletion, growth into new storage.

Prints one JSON line of counts; the exit status is 1 when an outcome was
not one that some consistent view of the arguments can give. The thread
stress (tests/stress/tsan_stress.py) runs the same cases, short calls only
and without the item assignment, under ThreadSanitizer."""

import json
import os
import random
import sys
import sysconfig
import threading
import time

import fernquartz as fq

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# As conftest.HOLDS_EXPORTS: whether the calls hold their bytearrays exported.
HOLDS_EXPORTS = FREE_THREADED or os.environ.get("FQ_TESTS_CLAIMED_FREE_THREADED") == "1"
# Whether a resize that began before a call's export can still run during
# the call: free-threaded 3.13, whose bytearray takes no lock.
UNLOCKED = FREE_THREADED and sys.version_info < (3, 14)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
try:
    import reference as ref  # tests/reference.py
except ImportError:  # neither cryptography nor a loadable libcrypto
    ref = None

# Calls of these sizes run attached (under 2048 bytes) and detached.
SMALL, LARGE = 1008, 1 << 18
# Batches of these many items (a batch always runs detached).
FEW, MANY = 40, 4000
# The caller's pattern of variants: mostly short calls, so that the
# resizes land in the attached reads and write-backs as well.
PATTERN = (0, 0, 0, 0, 0, 0, 0, 1)


def is_internal_fault(exc):
    t = type(exc)
    return t.__module__ == "native_runtime" and t.__name__ == "InternalFault"


def add(counter, n):
    return ((int.from_bytes(counter, "big") + n) % (1 << 128)).to_bytes(16, "big")


def steps_for(rest, contents=True):
    """The resizer's operations on an object whose contents are `rest`: each
    a list of steps that ends with those contents again. `contents` adds an
    item assignment, a write that no resize guard keeps out (a race on
    contents is the caller's own, and ThreadSanitizer rightly reports it)."""
    n = len(rest)
    if UNLOCKED:
        return steps_in_place(rest, contents)
    half = n // 2
    ops = [
        [lambda b: b.clear(), lambda b: b.extend(rest)],
        [lambda b: b.__delitem__(slice(half, None)), lambda b: b.extend(rest[half:])],
        # Beyond the capacity and back below half of it: new storage twice.
        [lambda b: b.extend(bytes(4096)), lambda b: b.__delitem__(slice(n, None))],
    ]
    if contents:
        ops.append([lambda b: b.__setitem__(n - 1, rest[n - 1])])
    return ops


def spare(rest):
    """The room kept beyond the contents on free-threaded 3.13."""
    return max(1, len(rest) // 2)


def shrink_point(rest):
    """The shortest length the object may be cut to there, or None: no less
    than half its allocation (PyByteArray_Resize moves the storage below
    that), and ending on a zero byte, since the cut writes a zero there."""
    n = len(rest)
    for k in range((n + spare(rest) + 1) // 2, n):
        if rest[k] == 0:
            return k
    return None


def zero_at_cut(rest):
    """`rest`, on free-threaded 3.13 with a zero byte where shrink_point
    can first cut it."""
    k = (len(rest) + spare(rest) + 1) // 2
    if not UNLOCKED or k >= len(rest):
        return rest
    return rest[:k] + b"\0" + rest[k + 1:]


def shared(rest):
    """A new bytearray holding `rest`; on free-threaded 3.13 with spare
    capacity, an allocation of len(rest) + spare(rest) + 1 bytes."""
    if not UNLOCKED:
        return bytearray(rest)
    b = bytearray(rest + bytes(spare(rest)))
    del b[len(rest):]  # in place: the allocation stays
    assert b.__alloc__() == len(rest) + spare(rest) + 1, (len(rest), b.__alloc__())
    return b


def steps_in_place(rest, contents):
    """steps_for on free-threaded 3.13: only steps that keep the storage
    where it is (see the module's docstring)."""
    n, k, g = len(rest), shrink_point(rest), spare(rest)
    ops = [[lambda b: b.extend(bytes(g)), lambda b: b.__delitem__(slice(n, None))]]
    if k is not None:
        ops.append([lambda b: b.__delitem__(slice(k, None)), lambda b: b.extend(rest[k:])])
    if contents:
        ops.append([lambda b: b.__setitem__(n - 1, rest[n - 1])])
    return ops


def lengths_for(rest):
    """Every length the resizer gives such an object."""
    n = len(rest)
    if UNLOCKED:
        return {n, n + spare(rest)} | ({shrink_point(rest)} - {None})
    return {n, 0, n // 2, n + 4096}


class Bad(Exception):
    """An outcome that no consistent view of the arguments can give."""


class Single:
    """ctr256_encrypt/decrypt(_inplace) with iv, state or data shared."""

    def __init__(self, fn_name, target, r, lengths=(SMALL, LARGE)):
        self.fn = getattr(fq, fn_name)
        self.inplace = fn_name.endswith("_inplace")
        self.target = target
        self.key = r.randbytes(32)
        # The counter's low half starts at a multiple of 256 with room to
        # grow: an item assignment of its last byte stays on the line.
        self.iv0 = r.randbytes(8) + bytes([0, 0, 0, 1, 0, 0, 0, 0])
        # Offset 5 and lengths that are multiples of 16: the write-back
        # rewrites the state byte it read. On free-threaded 3.13 four bytes,
        # so that one shared can be cut without moving (shrink_point).
        self.st0 = bytes([0 if target == "iv" else 5, 0x77] + [0, 0] * UNLOCKED)
        self.srcs = [zero_at_cut(r.randbytes(n)) for n in lengths]
        self.decrypt_ecb = ref.ecb(self.key, False) if ref is not None else None
        self.vars = []
        for src in self.srcs:
            v = {"src": src, "len": len(src)}
            v["iv"] = (shared if target == "iv" else bytearray)(self.iv0)
            v["state"] = (shared if target == "state" else bytearray)(self.st0)
            if self.inplace:
                v["data"] = (shared if target == "data" else bytearray)(src)
            v["want"] = self.clean(src)
            self.vars.append(v)
        self.shared = [(v[target], bytes(v[target]) if target != "data" else v["src"]) for v in self.vars]
        self.lengths = [lengths_for(rest) for _, rest in self.shared]

    def clean(self, src, iv=None, state=None):
        """Output, iv and state of an undisturbed call."""
        iv, st = bytearray(iv or self.iv0), bytearray(state or self.st0)
        if self.inplace:
            buf = bytearray(src)
            self.fn(buf, self.key, iv, st)
            return bytes(buf), bytes(iv), bytes(st)
        return self.fn(src, self.key, iv, st), bytes(iv), bytes(st)

    def reset(self, v):
        # The caller's own objects: same lengths, so nothing is resized.
        if self.target != "iv":
            v["iv"][:] = self.iv0
        if self.target != "state":
            v["state"][:] = self.st0
        if self.inplace and self.target != "data":
            v["data"][:] = v["src"]

    def call(self, v):
        if self.inplace:
            self.fn(v["data"], self.key, v["iv"], v["state"])
            return None
        return self.fn(v["src"], self.key, v["iv"], v["state"])

    def check_ok(self, i, v, result):
        t = self.target
        out = result if not self.inplace else (bytes(v["data"]) if t != "data" else None)
        iv = bytes(v["iv"]) if t != "iv" else None
        st = bytes(v["state"]) if t != "state" else None
        want_out, want_iv, want_st = v["want"]
        if t == "state":
            if out != want_out or iv != want_iv:
                raise Bad(f"state shared, {v['len']} bytes: output or iv not those of the state's one value")
        elif t == "data":
            # The contents are the resizer's; the advance must be that of a
            # length the data had.
            o = self.st0[0]
            for n in self.lengths[i]:
                if (iv, st) == (add(self.iv0, (o + n) // 16), bytes([(o + n) % 16]) + self.st0[1:]):
                    return
            raise Bad(f"data shared: iv {iv.hex()} state {st.hex()} advanced by no length the data had")
        else:
            if st != want_st:
                raise Bad(f"iv shared: state {st.hex()}, want {want_st.hex()}")
            if self.decrypt_ecb is None:
                return
            block = bytes(a ^ b for a, b in zip(out[:16], v["src"][:16]))
            counter = self.decrypt_ecb.update(block)
            step = int.from_bytes(counter[8:], "big") - int.from_bytes(self.iv0[8:], "big")
            if counter[:8] != self.iv0[:8] or not 0 <= step < (1 << 40):
                raise Bad(f"iv shared: the output is keystream of counter {counter.hex()}, off the iv's line")
            if out != self.clean(v["src"], iv=counter)[0]:
                raise Bad(f"iv shared: output beyond the first block is not counter {counter.hex()}'s")

    def allowed_value_error(self, text):
        return self.target == "iv" and text == "IV must be 16 bytes"


class Batch:
    """ctr256_encrypt/decrypt_batch with sizes, ivs or states shared."""

    def __init__(self, fn_name, target, r, lengths=(FEW, MANY)):
        self.fn = getattr(fq, fn_name)
        self.target = target
        self.key = r.randbytes(32)
        self.vars = []
        for n in lengths:
            # On free-threaded 3.13 every eighth offset 0, so that states
            # has a zero byte to be cut at (shrink_point).
            states0 = bytes(0 if UNLOCKED and i % 8 == 7 else r.randrange(16) for i in range(n))
            if target == "ivs":
                # No item reaches its block's end: the counters written back
                # are the ones read.
                sizes = [r.randint(0, 15 - o) for o in states0]
            elif target == "states":
                # Whole blocks: the offsets written back are the ones read.
                sizes = [16 * r.choice((0, 1, 2, 5, 64)) for _ in range(n)]
            else:
                sizes = [r.choice((0, 1, 15, 16, 17, 100, 333)) for _ in range(n)]
            v = {
                "n": n,
                # Exactly long enough: a larger total than the sizes give
                # means sizes were read from elsewhere.
                "flat": r.randbytes(sum(sizes)),
                "sizes0": b"".join(s.to_bytes(4, "little") for s in sizes),
                "ivs0": b"".join(r.randbytes(12) + bytes([0, 0, 0, i % 200]) for i in range(n)),
                "states0": states0,
            }
            for name in ("sizes", "ivs", "states"):
                v[name] = (shared if name == target else bytearray)(v[name + "0"])
            ivs, sts = bytearray(v["ivs0"]), bytearray(v["states0"])
            v["want"] = (self.fn(v["flat"], bytearray(v["sizes0"]), self.key, ivs, sts), bytes(ivs), bytes(sts))
            self.vars.append(v)
        self.shared = [(v[target], v[target + "0"]) for v in self.vars]

    def reset(self, v):
        for name in ("sizes", "ivs", "states"):
            if name != self.target:
                v[name][:] = v[name + "0"]

    def call(self, v):
        return self.fn(v["flat"], v["sizes"], self.key, v["ivs"], v["states"])

    def check_ok(self, i, v, result):
        t = self.target
        want_out, want_ivs, want_sts = v["want"]
        ivs = bytes(v["ivs"]) if t != "ivs" else None
        sts = bytes(v["states"]) if t != "states" else None
        if t == "states" and result == b"" and ivs == v["ivs0"]:
            return  # an empty states: an empty batch
        if result != want_out:
            raise Bad(f"{t} shared, {v['n']} items: output differs from the one its contents give")
        if (t != "ivs" and ivs != want_ivs) or (t != "states" and sts != want_sts):
            raise Bad(f"{t} shared, {v['n']} items: counters or offsets written back differ")

    def allowed_value_error(self, text):
        return text == {"sizes": "sizes must be 4*n bytes", "ivs": "ivs must be 16*n bytes", "states": "ivs must be 16*n bytes"}[self.target]


def resizer(cases, stop, counts, contents=True):
    """Runs every operation on every shared object of the cases in turn; a
    step refused with BufferError (the object is exported) is tried again."""
    ops = [(obj, steps, obj.__alloc__()) for case in cases for obj, rest in case.shared for steps in steps_for(rest, contents)]
    refused = resizes = 0
    while not stop.is_set():
        for obj, steps, alloc in ops:
            for step in steps:
                while True:
                    try:
                        step(obj)
                        break
                    except BufferError:
                        refused += 1
            resizes += 1
            if UNLOCKED and obj.__alloc__() != alloc:
                counts["bad"].append(f"the resizer moved a {len(obj)}-byte object's storage ({alloc} -> {obj.__alloc__()} bytes)")
                stop.set()
    counts["resizes"] = counts.get("resizes", 0) + resizes
    counts["resizes refused (BufferError)"] = counts.get("resizes refused (BufferError)", 0) + refused


def new_counts():
    return {"calls": 0, "completed": 0, "InternalFault": 0, "ValueError": 0, "bad": []}


def call_once(case, i, counts):
    """One call of variant i; its outcome counted, or described in
    counts["bad"] when no consistent view of the arguments gives it."""
    v = case.vars[i]
    case.reset(v)
    counts["calls"] += 1
    try:
        result = case.call(v)
    except BaseException as e:  # noqa: B902 - InternalFault derives from BaseException
        if is_internal_fault(e):
            counts["InternalFault"] += 1
        elif type(e) is ValueError and case.allowed_value_error(str(e)):
            counts["ValueError"] += 1
        else:
            counts["bad"].append(f"call {counts['calls']}: {type(e).__module__}.{type(e).__qualname__}: {e}")
        return
    try:
        case.check_ok(i, v, result)
        counts["completed"] += 1
    except Bad as e:
        counts["bad"].append(f"call {counts['calls']}: {e}")


def caller(cases, until, counts, pattern=PATTERN, max_bad=5):
    """Calls every case's variants in the pattern's order until until()."""
    while not until() and len(counts["bad"]) < max_bad:
        for case in cases:
            for i in pattern:
                call_once(case, i, counts)


def make_case(fn_name, target, r, lengths=None):
    cls = Batch if "batch" in fn_name else Single
    return cls(fn_name, target, r) if lengths is None else cls(fn_name, target, r, lengths)


def main():
    fn_name, target, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    case = make_case(fn_name, target, random.Random(f"{fn_name}/{target}"))
    counts = new_counts()
    stop = threading.Event()
    t = threading.Thread(target=resizer, args=([case], stop, counts))
    t.start()
    deadline = time.monotonic() + seconds
    try:
        caller([case], lambda: time.monotonic() >= deadline, counts)
    finally:
        stop.set()
        t.join()
    if not HOLDS_EXPORTS and counts["resizes refused (BufferError)"]:
        counts["bad"].append("with the GIL a resize between calls is never refused")
    if HOLDS_EXPORTS and counts["resizes"] and not counts["resizes refused (BufferError)"]:
        # The calls run back to back, each keeping the object exported: a
        # resizer that was never refused resized inside them.
        counts["bad"].append("without a GIL no resize was refused: the calls do not keep their bytearrays exported")
    print(json.dumps(counts))
    return 1 if counts["bad"] else 0


if __name__ == "__main__":
    sys.exit(main())

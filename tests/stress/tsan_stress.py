"""Thread stress of every function, for the free-threaded interpreter under
ThreadSanitizer (the tsan-stress session; the sanitize session also runs it briefly
under ASan). Many threads call every function at once on shared bytes and a
shared read-only sizes bytearray, CTR stream positions are handed from
thread to thread, two threads share one position, short-lived threads come and go, and resizer threads
resize the bytearray arguments of other threads' large calls while those
run detached. Every outcome is compared with one computed on a single
thread first; the InternalFaults of a resize must be exactly the ones its
timing calls for. Other pairs resize with nothing to order them (a caller
looping short calls of every CTR function, a resizer looping clear and
extend, slice deletion and growth into new storage on their bytearrays), so
that resizes also land in the attached reads at call start and in the
write-backs; there every outcome must be one that some consistent view of
the arguments gives (tests/stress/resize_stress.py). On 3.13 their reports pair
the module's accesses with bytearray's unlocked resize path, the documented
residual; tools/tsan.py judges each report by both of its stacks, and any
other report with a module frame fails the run.

Resizes and the memory model: bytearray takes no lock in CPython 3.13, and
neither does the module, so a resize is only well-defined while the other
call is detached, and only if something orders the resize after the call's
attached reads and before its write-back. A stop-the-world pause gives that
order: it cannot complete while a thread runs attached native code, and its
start and end synchronise with every thread's detach and reattach. So each
trial waits until the victim is inside its call (its CPU clock), stops the
world (gc.get_referents() does so and nothing else), resizes, stops the
world again, and counts as in the window only if the victim's CPU time shows
it cannot have reattached yet. Trials that cannot be placed so are skipped,
never resized, and must then give the plain result.
"""

import argparse
import collections
import gc
import json
import os
import queue
import random
import sys
import sysconfig
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(1, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import fernquartz as fq  # noqa: E402  (the driver puts the module under test first on the path)

import cases as cat  # noqa: E402
import resize_stress  # noqa: E402  (tests/stress/resize_stress.py)
import vectors  # noqa: E402  (tests/vectors.py)


class Failures:
    def __init__(self, limit=25):
        self.items = []
        self.count = 0
        self.limit = limit
        self.lock = threading.Lock()

    def add(self, text):
        with self.lock:
            self.count += 1
            if len(self.items) < self.limit:
                self.items.append(text)


def short(o, n=300):
    r = repr(o)
    return r if len(r) <= n else r[:n] + "..."


def lm(a, b):
    return f"source slice length ({a}) does not match destination slice length ({b})"


def range_end(e, length):
    return f"range end index {e} out of range for slice of length {length}"


def index_fault(i, length):
    return f"index out of bounds: the len is {length} but the index is {i}"


def fault(text):
    return ("raised", cat.FAULT, text, ())


# ---------------------------------------------------------------- phase 0 ---


def cold_start(n_threads, failures):
    """The very first calls of the process, from many threads at once: the CPU
    probe, the engine choice and the InternalFault type are made on first
    need, so here they are made under contention."""
    key, ak = bytes(range(32)), bytes(range(256))
    calls = [
        lambda: fq.ctr256_encrypt(b"x" * 40, key, bytearray(16), bytearray()),
        lambda: fq.ctr256_encrypt_inplace(bytearray(5000), key, bytearray(16), bytearray()),
        lambda: fq.kdf(ak, b"m" * 16, True),
        lambda: fq.ige256_encrypt(bytes(4096), key, bytes(32)),
        lambda: fq.ctr256_encrypt_batch(bytes(100), bytearray(b"\x64\0\0\0"), key, bytearray(16), bytearray(1)),
        lambda: fq.kdf("x", b"", True),
        lambda: len(fq.pack_message(1, 2, b"b" * 3000, 3, bytes(8), ak, bytes(8))),
        lambda: fq.unpack_message(bytes(100), bytes(8), ak, bytes(8)),
    ]
    barrier = threading.Barrier(n_threads)
    got, types = [None] * n_threads, [None] * n_threads

    def worker(i):
        barrier.wait()
        try:
            got[i] = ("ok", calls[i % len(calls)]())
        except BaseException as e:  # noqa: B902 - InternalFault too
            types[i] = type(e)
            got[i] = ("raised", cat.qualname(type(e)), str(e), tuple(getattr(e, "__notes__", ())))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(n_threads):
        again = cat.outcome(calls[i % len(calls)])
        if got[i] != again:
            failures.add(f"cold start call {i % len(calls)}: {short(got[i])} on a fresh thread, {short(again)} later")
    fault_types = {t for t in types if t is not None and t.__name__ == "InternalFault"}
    if len(fault_types) != 1:
        failures.add(f"cold start: {len(fault_types)} distinct InternalFault types")
    return n_threads


# ------------------------------------------------------------- the hammer ---


def hammer(tid, seed, cases, weights, stop, failures, counts):
    r = random.Random(seed * 7919 + tid)
    picks = r.choices(range(len(cases)), weights, k=8192)
    local = collections.Counter()
    i = 0
    while not stop.is_set():
        case = cases[picks[i & 8191]]
        i += 1
        got = case.run()
        if got != case.expected:
            failures.add(f"{case.label}: got {short(got)}, expected {short(case.expected)}")
        local[(case.family, case.kind == "ok")] += 1
    counts.append(local)


# ---------------------------------------------------- streams handed over ---

METHODS = ("ctr256_encrypt", "ctr256_decrypt", "ctr256_encrypt_inplace", "ctr256_decrypt_inplace",
           "ctr256_encrypt_batch", "ctr256_decrypt_batch")


def run_chunk(method, data, key, iv, state):
    fn = getattr(fq, METHODS[method])
    if method < 2:
        return fn(data, key, iv, state)
    if method < 4:
        buf = bytearray(data)
        fn(buf, key, iv, state)
        return bytes(buf)
    # The batch, with iv and state themselves as its one item's ivs and states.
    return fn(data, bytearray(len(data).to_bytes(4, "little")), key, iv, state)


class Stream:
    def __init__(self, r, m):
        self.key = r.choice(m.keys)
        self.counter = r.choice(m.counters)
        self.start = r.choice((0, 7, 15, 99))
        self.chunks = []
        at = 0
        for _ in range(r.randint(3, 12)):
            n = r.choice((0, 1, 15, 16, 17, 31, 100, 2047, 2048, 3001))
            self.chunks.append((m.data(n, at % 5000), r.randrange(len(METHODS))))
            at += n
        iv, st = bytearray(self.counter), bytearray([self.start])
        self.expected = []
        for data, method in self.chunks:
            out = run_chunk(method, data, self.key, iv, st)
            self.expected.append((out, bytes(iv), bytes(st)))

    def fresh(self):
        return bytearray(self.counter), bytearray([self.start])


def streamer(streams, q, stop, failures, counts):
    local = collections.Counter()
    while not stop.is_set():
        try:
            sid, k, iv, st = q.get(timeout=0.05)
        except queue.Empty:
            continue
        s = streams[sid]
        data, method = s.chunks[k]
        got = (run_chunk(method, data, s.key, iv, st), bytes(iv), bytes(st))
        if got != s.expected[k]:
            failures.add(f"stream {sid} chunk {k} ({METHODS[method]}, {len(data)} bytes): got {short(got)}, expected {short(s.expected[k])}")
        local["handoffs"] += 1
        local[(METHODS[method], True)] += 1
        k += 1
        if k == len(s.chunks):
            local["streams completed"] += 1
            k, (iv, st) = 0, s.fresh()
        q.put((sid, k, iv, st))
    counts.append(local)


def sharing_pair(seed, stop, failures, counts):
    """Two threads call ctr256_encrypt at once on one iv/state, from one
    start, with 5 and 57 bytes: sharing a position between concurrent calls
    is a caller's mistake, but its outcome is stated (docs/api.md). Each
    call reads a counter and an offset that some call left there, not
    always the same call, and writes its own end back; so the iv and the
    state each end as one call wrote them (or as the start left them, for
    a call that read the other's), and each output is the keystream of one
    of those counters at one of those offsets. (The docs allow a counter
    mixed from two calls' bytes; the builds copy it in one access, and a
    mixed one would show here as an output of no such position.)"""
    r = random.Random(seed)
    key, start = r.randbytes(32), r.randbytes(16)
    lengths = (5, 57)
    srcs = [r.randbytes(n) for n in lengths]

    def alone(n, iv, st):
        iv, st = bytearray(iv), bytearray(st)
        out = fq.ctr256_encrypt(srcs[lengths.index(n)], key, iv, st)
        return out, bytes(iv), bytes(st)

    # Every counter and offset that a call can read or leave. A call reads
    # both before it writes either, so one of the two reads only the
    # start's; the other may take either field from the first one's end.
    # So: the start's, what a call leaves from it, and what a call leaves
    # from any pair of those.
    counters, offsets = {start}, {b"\0"}
    for _ in range(2):
        left = [alone(n, c, o)[1:] for n in lengths for c in counters for o in offsets]
        counters = counters | {c for c, _ in left}
        offsets = offsets | {o for _, o in left}
    outputs = [{alone(n, c, o)[0] for c in counters for o in offsets} for n in lengths]
    iv, st = bytearray(start), bytearray(1)
    barrier = threading.Barrier(2)
    got = [None, None]
    local = collections.Counter()

    def side(i):
        try:
            trials(i)
        except threading.BrokenBarrierError:
            pass  # stopped: the barrier is aborted wherever the other side waits

    def trials(i):
        while True:
            barrier.wait()
            got[i] = fq.ctr256_encrypt(srcs[i], key, iv, st)
            barrier.wait()
            if i == 0:
                pos = (bytes(iv), bytes(st))
                bad = [f"the {lengths[j]}-byte call's output" for j in (0, 1) if got[j] not in outputs[j]]
                if pos[0] not in counters or pos[1] not in offsets:
                    bad.append(f"the position {pos[0].hex()}/{pos[1].hex()}")
                if bad:
                    failures.add("shared position: " + ", ".join(bad) + " of no counter and offset a call left")
                local["shared-position trials"] += 1
                iv[:], st[:] = start, b"\0"
                if stop.is_set():
                    barrier.abort()
                    return

    other = threading.Thread(target=side, args=(1,), name="sharer-1")
    other.start()
    side(0)
    other.join()
    counts.append(local)


def churn(seed, cases, stop, failures, counts):
    """Threads that make a few calls and end, so that per-thread scratch
    buffers are made and torn down while the others run."""
    r = random.Random(seed)
    small = [c for c in cases if c.weight >= 1.0]
    local = collections.Counter()
    while not stop.is_set():
        picks = r.choices(small, k=r.randint(1, 8))

        def short_life(picks=picks):
            for case in picks:
                got = case.run()
                if got != case.expected:
                    failures.add(f"{case.label} on a short-lived thread: got {short(got)}")
                local[(case.family, case.kind == "ok")] += 1

        t = threading.Thread(target=short_life)
        t.start()
        t.join()
        local["threads started"] += 1
    counts.append(local)


# --------------------------------------------------------- resize trials ---


def roomy(content, spare):
    """A bytearray with spare capacity: growing it by a little moves nothing."""
    n = len(content)
    b = bytearray(n + spare)
    b[:n] = content
    del b[n:]
    return b


# Each resize is one or more steps on the object.
OPS = {
    "grow1": (lambda b: b.append(0xA5),),
    "shrink1": (lambda b: b.__delitem__(slice(-1, None)),),
    "clear": (lambda b: b.clear(),),
    "halve": (lambda b: b.__delitem__(slice(len(b) // 2, None)),),  # below half: reallocated, may move
    "grow-big": (lambda b: b.extend(b"\xc3" * 4096),),  # beyond its capacity: reallocated
    # The same length in the end, in new storage: a write-back through a
    # stale pointer would land in freed memory.
    "move": (lambda b: b.extend(bytes(4096)), lambda b: b.__delitem__(slice(-4096, None))),
    "scribble": (lambda b: b.__setitem__(slice(0, min(len(b), 16)), b"\x5a" * min(len(b), 16)),),  # contents only
}


def resize(op, b, start=0, stop=None):
    for step in OPS[op][start:stop]:
        step(b)


class Victim:
    """One large call shape whose bytearrays a resizer changes mid-call."""

    def __init__(self, kind, fn_name, m, pool, n, r):
        self.kind, self.fn_name, self.fn = kind, fn_name, getattr(fq, fn_name)
        self.key = m.keys[1]
        self.n = n
        if kind == "batch":
            cuts = sorted(r.sample(range(1, n), 6))
            self.sizes = [b - a for a, b in zip([0] + cuts, cuts + [n])] + [0]
            self.items = len(self.sizes)
            self.flat = pool[: n + 3]
            self.sizes0 = b"".join(s.to_bytes(4, "little") for s in self.sizes)
            self.ivs0 = b"".join(m.counters[i % 4][:14] + bytes([i, 0xF0]) for i in range(self.items))
            self.states0 = bytes(r.choice((0, 4, 15, 16, 200)) for _ in range(self.items))
            self.targets = ("ivs", "states", "sizes")
        else:
            self.src = pool[1 : n + 1]
            self.iv0 = m.counters[2]
            self.st0 = b"\x09"
            self.targets = ("data", "iv", "state") if kind == "inplace" else ("iv", "state")
        objs = self.fresh()
        self.out = self.call(objs)
        self.after = self.read(objs)

    def fresh(self):
        if self.kind == "batch":
            return {"sizes": roomy(self.sizes0, 8), "ivs": roomy(self.ivs0, 8), "states": roomy(self.states0, 8)}
        objs = {"iv": roomy(self.iv0, 8), "state": roomy(self.st0, 8)}
        if self.kind == "inplace":
            objs["data"] = roomy(self.src, 64)
        return objs

    def call(self, o):
        if self.kind == "batch":
            return self.fn(self.flat, o["sizes"], self.key, o["ivs"], o["states"])
        return self.fn(o["data"] if self.kind == "inplace" else self.src, self.key, o["iv"], o["state"])

    def read(self, o):
        return dict(o)  # compared after the trial, when no other thread holds them

    def clean(self):
        """The outcome and final contents of an undisturbed call."""
        return ("ok", self.out), dict(self.after)

    def resized_after(self, target, op):
        """The outcome and final contents when the resize came after the call."""
        a = dict(self.after)
        b = bytearray(a[target])
        resize(op, b)
        a[target] = bytes(b)
        return ("ok", self.out), a

    def resized_within(self, target, op, steps):
        """As in_window, for a call that wrote back after the first `steps`
        steps of the resize, and the rest of it afterwards."""
        snap = self.fresh()[target]
        resize(op, snap, 0, steps)
        o, a = self.in_window(target, bytes(snap))
        b = bytearray(a[target])
        resize(op, b, steps)
        a[target] = bytes(b)
        return o, a

    def in_window(self, target, snap):
        """The outcome and final contents when `target` became `snap` while
        the call ran detached."""
        ok = ("ok", self.out)
        a = dict(self.after)
        if self.kind == "batch":
            ivs1, st1, n = self.after["ivs"], self.after["states"], self.items
            L = len(snap)
            if target == "sizes":
                a["sizes"] = snap  # read before the detached phase only
                return ok, a
            if target == "ivs":
                if L >= 16 * n:
                    a["ivs"] = ivs1 + snap[16 * n:]
                    return ok, a
                k = L // 16
                a["ivs"] = ivs1[:16 * k] + snap[16 * k:]
                a["states"] = st1[:k] + self.states0[k:]
                return fault(range_end(16, L - 16 * k)), a
            if L >= n:
                a["states"] = st1 + snap[n:]
                return ok, a
            a["ivs"] = ivs1[:16 * (L + 1)] + self.ivs0[16 * (L + 1):]
            a["states"] = st1[:L]
            return fault(index_fault(L, L)), a
        # Same-length changes of iv and state are overwritten by the
        # write-back; long data gets the keystream XORed in after the
        # reattach, so a change of its contents shows through.
        if target == "data":
            if len(snap) == self.n:
                ks = int.from_bytes(self.after["data"], "big") ^ int.from_bytes(self.src, "big")
                a["data"] = (int.from_bytes(snap, "big") ^ ks).to_bytes(self.n, "big")
                return ok, a
            return fault(lm(self.n, len(snap))), {"data": snap, "iv": self.iv0, "state": self.st0}
        if target == "iv":
            if len(snap) == 16:
                return ok, a
            a["iv"], a["state"] = snap, self.st0  # data (in place) went back first
            return fault(lm(16, len(snap))), a
        if len(snap) == 0:
            a["state"] = b""
            return fault(cat.FAULT_EMPTY_STATE), a
        a["state"] = self.after["state"][:1] + snap[1:]
        return ok, a


def make_victims(m, n, seed):
    r = random.Random(seed)
    pool = r.randbytes(n + 3)
    vs = []
    for kind, names in (("inplace", ("ctr256_encrypt_inplace", "ctr256_decrypt_inplace")),
                        ("returning", ("ctr256_encrypt", "ctr256_decrypt")),
                        ("batch", ("ctr256_encrypt_batch", "ctr256_decrypt_batch"))):
        for name in names:
            vs.append(Victim(kind, name, m, pool, n, r))
    return vs


def calibrate(v, rounds=3):
    """A lower bound on the victim's CPU time from the start of its call to
    its reattach: the fastest whole call, less a generous allowance for what
    runs after the reattach (a copy of the data and a new bytes object)."""
    calls, posts = [], []
    sample = bytearray(v.n)
    src = v.flat[: v.n] if v.kind == "batch" else v.src
    for i in range(rounds + 1):
        objs = v.fresh()
        c0 = time.thread_time()
        v.call(objs)
        c1 = time.thread_time()
        sample[:] = src
        b = bytes(sample)
        del b
        c2 = time.thread_time()
        if i:  # the first round warms the allocators up
            calls.append(c1 - c0)
            posts.append(c2 - c1)
    return 0.8 * min(calls) - 2.0 * max(posts), min(calls), max(posts)


class Pair:
    def __init__(self):
        self.go, self.done = threading.Event(), threading.Event()
        self.quit = False
        self.victim_ident = None
        self.spec = self.objs = self.c0 = None
        self.verdict = self.why = None
        self.returned = False


def victim_loop(pair, victims, seed, stop, failures, tally, unsure):
    r = random.Random(seed)
    pair.victim_ident = threading.get_ident()
    while not stop.is_set():
        v = r.choice(victims)
        target = r.choice(v.targets)
        op = r.choice(tuple(OPS))
        objs = v.fresh()
        pair.spec, pair.objs = (v, target, op), objs
        pair.verdict = None
        pair.returned = False
        pair.c0 = time.thread_time()
        pair.go.set()
        got = cat.outcome(lambda: v.call(objs))
        pair.returned = True
        pair.done.wait()
        pair.done.clear()
        after = v.read(objs)
        verdict = pair.verdict
        key = (v.kind, target, op)
        if verdict in ("skipped", "refused"):
            want = v.clean()
        elif verdict == "under the GIL":
            # In the detached window (the write-back after some step of the
            # resize, each step being atomic under the GIL) or after the call.
            steps = len(OPS[op])
            inside = [v.resized_within(target, op, k) for k in range(steps, 0, -1)]
            if (got, after) not in inside and (got, after) == v.resized_after(target, op):
                tally[(key, "after the call")] += 1
                continue
            want = next((w for w in inside if w == (got, after)), inside[0])
            verdict = "in window"
        elif verdict == "in window":
            # The call writes nothing before its write-back, so the resizer
            # changed the object as it was made.
            want = v.resized_within(target, op, len(OPS[op]))
        else:  # could not be shown to be in the window: not checked
            tally[(key, verdict)] += 1
            unsure.append(pair.why)
            continue
        if (got, after) != want:
            failures.add(f"resize {key} {verdict}: got {short(got)} {short(after, 200)}, expected {short(want[0])} {short(want[1], 200)}")
        label = verdict if verdict in ("skipped", "refused") else ("fault" if want[0][0] == "raised" else "in window, result")
        tally[(key, label)] += 1
    pair.quit = True
    pair.go.set()


def resizer_loop(pair, bounds, enter, slack):
    clock = None
    while True:
        pair.go.wait()
        pair.go.clear()
        if pair.quit:
            return
        v, target, op = pair.spec
        bound = bounds[v.kind] if bounds is not None else None
        if clock is None:
            clock = time.pthread_getcpuclockid(pair.victim_ident)
        c0 = pair.c0

        def cpu():
            return time.clock_gettime(clock) - c0

        while cpu() < enter and not pair.returned:
            time.sleep(0.0002)
        if bounds is None:
            # With a GIL this thread runs only while the victim is detached
            # or done; each resize is one step under the GIL.
            resize(op, pair.objs[target])
            pair.verdict = "under the GIL"
            pair.done.set()
            continue
        # Inside its call: this returns once the victim has detached (or
        # is done), with its attached reads ordered before what follows.
        w0 = time.monotonic()
        gc.get_referents()
        w1, at = time.monotonic(), cpu()
        if at > (1 - slack) * bound:
            pair.verdict = "skipped"
        else:
            # Without a GIL the call holds its bytearrays exported: a step
            # that resizes is refused, and leaves the object as it was.
            refused_at = None
            for k, step in enumerate(OPS[op]):
                try:
                    step(pair.objs[target])
                except BufferError:
                    refused_at = k
                    break
            w2 = time.monotonic()
            # Orders the resize before the victim's reattach.
            gc.get_referents()
            w3, end = time.monotonic(), cpu()
            pair.verdict = "in window" if end < bound else "unsure"
            if refused_at is not None:
                pair.verdict = "refused" if refused_at == 0 else "unsure"
                pair.why = f"{v.fn_name} {target} {op}: step {refused_at + 1} refused after the first went through"
            elif pair.verdict == "unsure":
                pair.why = (f"{v.fn_name} {target} {op}: victim CPU {at * 1e3:.1f} -> {end * 1e3:.1f} ms (bound {bound * 1e3:.1f}); "
                            f"pauses {1e3 * (w1 - w0):.1f} + {1e3 * (w3 - w2):.1f} ms, resize {1e3 * (w2 - w1):.1f} ms")
        pair.done.set()


# ------------------------------------------------- unordered resizes ---

# Every bytearray parameter of every CTR function, shared with a resizer.
ATTACHED_CASES = [(fn, p) for fn in ("ctr256_encrypt", "ctr256_decrypt") for p in ("iv", "state")] \
    + [(fn, p) for fn in ("ctr256_encrypt_inplace", "ctr256_decrypt_inplace") for p in ("data", "iv", "state")] \
    + [(fn, p) for fn in ("ctr256_encrypt_batch", "ctr256_decrypt_batch") for p in ("sizes", "ivs", "states")]


def attached_cases(seed):
    """The cases of one unordered pair: in-place and returning calls of 16
    and 1008 bytes (both run attached), batches of 1 and 40 items (short
    enough that most of their time is the reads and write-backs)."""
    r = random.Random(seed)
    out = []
    for fn, p in ATTACHED_CASES:
        out.append(resize_stress.make_case(fn, p, r, (1, 40) if "batch" in fn else (16, 1008)))
    return out


def unordered_pair(seed, stop, failures, results, resize_only):
    """A caller over every case and a resizer over their shared objects,
    with nothing but the objects themselves between them. Item assignment
    is left out: a race on contents is the caller's own, and reported. The
    resizer's native thread id goes into resize_only: that thread writes to
    shared objects only by resizing them, which lets the judge of the
    reports place an access of it whose stack ThreadSanitizer could not
    restore."""
    cases = attached_cases(seed)
    counts = resize_stress.new_counts()

    def resizer():
        resize_only.append(threading.get_native_id())
        resize_stress.resizer(cases, stop, counts, False)

    t = threading.Thread(target=resizer, name=f"unordered-resizer-{seed}")
    t.start()
    try:
        resize_stress.caller(cases, stop.is_set, counts, pattern=(0, 1), max_bad=25)
    finally:
        stop.set()  # a caller that gave up stops the run
        t.join()
    for b in counts["bad"]:
        failures.add(f"unordered resize: {b}")
    results.append(counts)


# ------------------------------------------------------------------ main ---


def known_answer(failures):
    """One block of the SP 800-38A CTR-AES256 vector, so that a build whose
    engines are wrong everywhere cannot agree with itself and pass."""
    (_, v), *_ = vectors.load("ctr_sp800_38a.txt", "Key", "Counter", "Input", "Output")
    out = fq.ctr256_encrypt(v["Input"][:16], v["Key"], bytearray(v["Counter"]), bytearray(1))
    if out != v["Output"][:16]:
        failures.add(f"SP 800-38A CTR-AES256 block 1: {out.hex()}")


def control(kind, seconds):
    """Deliberate caller errors that ThreadSanitizer must report, so that a
    clean stress run means something: "contents" writes a bytearray while an
    attached in-place call reads and writes it; "unordered" resizes (where
    that is not refused) and writes the data of a detached call with nothing
    but timing to place it (no stop-the-world around it), as a careless
    caller would; "plain" rewrites a batch's sizes with the same bytes (a
    slice store of the same length, which goes through bytearray's slice
    code but resizes nothing) while batch calls only read them: the module's
    reads racing with a write that is no resize, which must fail the run."""
    key, iv, st = bytes(32), bytearray(16), bytearray(1)
    data = bytearray(256 if kind == "contents" else 1 << 20)
    sizes0 = (16).to_bytes(4, "little") * 64
    sizes = bytearray(sizes0)
    flat = bytes(16 * 64)
    end = time.monotonic() + seconds

    def writer():
        while time.monotonic() < end:
            if kind == "contents":
                for i in range(16):
                    data[i] = 1
            elif kind == "plain":
                for _ in range(16):
                    sizes[:] = sizes0
            else:
                time.sleep(0.02)
                try:
                    data.append(1)
                    data.pop()
                except BufferError:
                    pass  # refused: the call holds the object
                # What no export stops: a store into the data, which the
                # call overwrites after its reattach.
                data[-1] = 1

    def caller():
        ivs, states = bytearray(16 * 64), bytearray(64)
        while time.monotonic() < end:
            try:
                if kind == "plain":
                    fq.ctr256_encrypt_batch(flat, sizes, key, ivs, states)
                else:
                    fq.ctr256_encrypt_inplace(data, key, iv, st)
            except BaseException:  # noqa: B902 - the resize's InternalFault
                pass

    ts = [threading.Thread(target=writer), threading.Thread(target=caller)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    print(f"control {kind}: done")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--control", choices=("contents", "unordered", "plain"), help="run a deliberate race instead (must be reported)")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--threads", type=int, default=12, help="threads that call the catalogue")
    ap.add_argument("--streamers", type=int, default=4, help="threads that hand CTR streams on")
    ap.add_argument("--pairs", type=int, default=2, help="victim/resizer pairs (0: no resizes)")
    ap.add_argument("--unordered-pairs", type=int, default=1,
                    help="caller/resizer pairs with nothing to order them, over short calls of every CTR function")
    ap.add_argument("--victim-bytes", type=int, default=4 << 20)
    ap.add_argument("--big-bytes", type=int, default=3 << 20, help="largest case size (above the scratch keep limit); 0: none")
    ap.add_argument("--min-in-window", type=int, default=20, help="resizes that must land in the window")
    ap.add_argument("--enter-ms", type=float, default=1.0)
    ap.add_argument("--slack", type=float, default=0.5,
                    help="resize only while the victim has this fraction of its bound still ahead of it")
    ap.add_argument("--seed", type=int, default=0xF0)
    ap.add_argument("--summary", help="write the figures as JSON to this file")
    args = ap.parse_args()
    if args.control:
        return control(args.control, min(args.seconds, 3.0))

    failures = Failures()
    started = time.monotonic()
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    if free_threaded and gil:
        failures.add("the GIL is enabled on a free-threaded interpreter: nothing would run at once")

    cold = cold_start(16, failures)
    known_answer(failures)
    m, cases, complaints = cat.all_cases(seed=args.seed, big=args.big_bytes or None)
    for c in complaints:
        failures.add(f"catalogue: {c}")
    weights = [c.weight for c in cases]
    rs = random.Random(args.seed)
    streams = [Stream(rs, m) for _ in range(3 * max(args.streamers, 1))]
    victims = make_victims(m, args.victim_bytes, args.seed) if args.pairs else []
    bounds, calib = {}, {}
    for v in victims if not gil else ():
        if v.kind in bounds:
            continue  # a decrypt function runs its encrypt twin's very body
        b, call, post = calibrate(v)
        bounds[v.kind] = b
        calib[v.kind] = {"call_ms": round(call * 1e3, 1), "after_reattach_allowance_ms": round(post * 1e3, 1), "bound_ms": round(b * 1e3, 1)}
    enter = args.enter_ms / 1e3
    for kind, b in bounds.items():
        if b < 0.1:
            failures.add(f"{kind} victims of {args.victim_bytes} bytes run too briefly detached ({b * 1e3:.1f} ms) to place a resize; use larger ones")

    stop = threading.Event()
    counts = []  # one Counter per finished thread (list.append is atomic)
    tally = collections.Counter()
    unsure = []
    q = queue.Queue()
    for i, s in enumerate(streams):
        q.put((i, 0) + s.fresh())
    threads = [threading.Thread(target=hammer, args=(i, args.seed, cases, weights, stop, failures, counts), name=f"hammer-{i}")
               for i in range(args.threads)]
    threads += [threading.Thread(target=streamer, args=(streams, q, stop, failures, counts), name=f"streamer-{i}")
                for i in range(args.streamers)]
    threads.append(threading.Thread(target=churn, args=(args.seed, cases, stop, failures, counts), name="churn"))
    threads.append(threading.Thread(target=sharing_pair, args=(args.seed, stop, failures, counts), name="sharer-0"))
    pairs = [Pair() for _ in range(args.pairs)]
    for i, p in enumerate(pairs):
        threads.append(threading.Thread(target=resizer_loop, args=(p, None if gil else bounds, enter, args.slack), name=f"resizer-{i}"))
        threads.append(threading.Thread(target=victim_loop, args=(p, victims, args.seed + i, stop, failures, tally, unsure), name=f"victim-{i}"))
    unordered, resize_only = [], []
    threads += [threading.Thread(target=unordered_pair, args=(args.seed * 100 + i, stop, failures, unordered, resize_only),
                                 name=f"unordered-{i}")
                for i in range(args.unordered_pairs)]
    # The stress makes no reference cycles. A collection stops the world for
    # a whole heap walk, which under TSan takes long enough to push resizes
    # out of their window; the resizers' own pauses stop the world instead.
    gc.collect()
    gc.freeze()
    gc.disable()
    if not failures.count:
        t0 = time.monotonic()
        for t in threads:
            t.start()
        deadline = t0 + args.seconds
        while time.monotonic() < deadline and failures.count == 0:
            time.sleep(min(0.2, max(0.0, deadline - time.monotonic())))
        stop.set()
        for t in threads:
            t.join()
        ran = time.monotonic() - t0
    else:
        threads, ran = [], 0.0

    per_fn = collections.Counter()
    errors_checked = collections.Counter()
    extra = collections.Counter()
    for c in counts:
        for k, n in c.items():
            if isinstance(k, tuple):
                per_fn[k[0]] += n
                if not k[1]:
                    errors_checked[k[0]] += n
            else:
                extra[k] += n
    resize = collections.Counter()
    by_target = collections.Counter()
    for ((kind, target, _op), label), n in tally.items():
        resize[label] += n
        by_target[f"{kind}.{target}"] += n if label not in ("skipped", "unsure") else 0
    calls = sum(per_fn.values())
    if threads:
        for fn_name in cat.FUNCTIONS:
            if per_fn[fn_name] == 0:
                failures.add(f"{fn_name} was never called")
        in_window = resize["fault"] + resize["in window, result"] + resize["refused"]
        if extra["shared-position trials"] == 0:
            failures.add("the threads sharing a position never ran a trial")
        if args.pairs and in_window < args.min_in_window:
            failures.add(f"only {in_window} resizes landed in a detached window (want {args.min_in_window}): {dict(resize)}")
        if resize["unsure"] > max(2, in_window // 20):
            failures.add(f"{resize['unsure']} resizes could not be shown to be in the window (of {in_window}); raise --slack or --victim-bytes")
    unordered_counts = collections.Counter()
    for c in unordered:
        unordered_counts.update({k: v for k, v in c.items() if k != "bad"})
    if threads and args.unordered_pairs:
        if len(unordered) != args.unordered_pairs or unordered_counts["calls"] == 0 or unordered_counts["resizes"] == 0:
            failures.add(f"the unordered pairs did not run: {dict(unordered_counts)}")
        if gil and unordered_counts["resizes refused (BufferError)"]:
            failures.add("with the GIL a resize between calls was refused")
        if not gil and not unordered_counts["resizes refused (BufferError)"]:
            failures.add("without a GIL no resize was refused: the calls do not keep their bytearrays exported")

    summary = {
        "interpreter": sys.version.split()[0] + (" free-threaded" if free_threaded else ""),
        "gil_enabled": gil,
        "threads": len(threads) + int(extra["threads started"]),
        "threads_at_once": len(threads),
        "seconds": round(ran, 1),
        "calls": calls,
        "calls_per_function": dict(sorted(per_fn.items())),
        "error_calls_checked": sum(errors_checked.values()),
        "cold_start_threads": cold,
        "cases": len(cases),
        "stream_handoffs": extra["handoffs"],
        "shared_position_trials": extra["shared-position trials"],
        "streams_completed": extra["streams completed"],
        "short_lived_threads": extra["threads started"],
        "resize_trials": dict(resize),
        "resizes_in_window_by_target": dict(sorted(by_target.items())),
        "unordered_resizes": dict(unordered_counts),
        "resize_only_threads": resize_only,
        "victim_calibration": calib,
        "unsure_trials": unsure[:20],
        "failures": failures.count,
        "total_seconds": round(time.monotonic() - started, 1),
    }
    if args.summary:
        with open(args.summary, "w") as f:
            json.dump(summary, f, indent=1)
    print(f"stress: {summary['threads_at_once']} threads at once ({summary['threads']} in all), {summary['seconds']} s, "
          f"{calls} calls ({summary['error_calls_checked']} on error paths), {summary['stream_handoffs']} stream hand-offs, "
          f"resizes: {dict(resize)}, unordered: {dict(unordered_counts)}")
    for f in failures.items:
        print("FAILURE:", f)
    print("stress: PASS" if failures.count == 0 else f"stress: FAIL ({failures.count} failures)")
    return 0 if failures.count == 0 else 1


if __name__ == "__main__":
    try:
        rc = main()
    except BaseException:  # noqa: B902 - an InternalFault escaping is a failure too
        traceback.print_exc()
        rc = 2
    sys.exit(rc)

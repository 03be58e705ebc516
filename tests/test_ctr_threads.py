"""CTR calls from many threads at once. Independent streams on many threads
give the reference results. A thread that resizes iv, state, data, ivs or
states while another thread's large call runs detached makes that call fail
with InternalFault, never crash, and leaves every object exactly as the
failure rules say; a resize that misses the detached window must instead
give a clean, correct result. Without a GIL the call holds an export of
each bytearray for its whole length, so such a resize fails with
BufferError in the resizing thread and the call is clean."""

import random
import sysconfig
import time

import pytest

import fernquartz as fq
import vectors
from conftest import BIG, HOLDS_EXPORTS

from helpers import ref, run_threads

from test_ctr import FAULT_EMPTY_STATE, add, is_internal_fault, numbers, pack

NIST = vectors.load("ctr_sp800_38a.txt", "Key", "Counter", "Input", "Output")

# The resize tests race on bytearray lengths on purpose; ThreadSanitizer
# would rightly report that, so they are left to the other interpreters.
UNDER_TSAN = "--with-thread-sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or "")


# ------------------------------------------------------ independent streams ---


def one_pass(data, key, counter, start):
    if ref is not None:
        return ref.ctr(data, key, counter, start)
    iv, st = bytearray(counter), bytearray([start])
    return fq.ctr256_encrypt(data, key, iv, st), bytes(iv), st[0]


def stream_plan(r, shared_key, shared_data):
    key = shared_key if r.random() < 0.5 else r.randbytes(32)
    data = shared_data[: r.randint(0, len(shared_data))] if r.random() < 0.5 else r.randbytes(r.randint(0, 300000))
    counter, start = r.randbytes(16), r.choice([0, 5, 15, 200])
    pieces, left = [], len(data)
    while left:
        p = min(left, r.choice([1, 15, 16, 17, 2047, 2048, r.randint(0, 5000), r.randint(0, 70000)]))
        pieces.append((p, r.randrange(6)))
        left -= p
    return key, data, counter, start, pieces


def run_piece(how, piece, key, iv, state):
    if how == 0:
        return fq.ctr256_encrypt(piece, key, iv, state)
    if how == 1:
        return fq.ctr256_decrypt(piece, key, iv, state)
    if how in (2, 3):
        buf = bytearray(piece)
        (fq.ctr256_encrypt_inplace if how == 2 else fq.ctr256_decrypt_inplace)(buf, key, iv, state)
        return bytes(buf)
    # The batch, with this stream's position as its one item.
    sizes = bytearray(len(piece).to_bytes(4, "little"))
    ivs, states = bytearray(iv), bytearray(state[:1])
    out = (fq.ctr256_encrypt_batch if how == 4 else fq.ctr256_decrypt_batch)(piece, sizes, key, ivs, states)
    iv[:], state[0] = ivs, states[0]
    return out


@pytest.mark.parametrize("n_threads", [4, 16, 48])
def test_independent_streams_at_once(n_threads):
    r = random.Random(n_threads)
    shared_key, shared_data = r.randbytes(32), r.randbytes(200000)
    for _round in range(2):
        plans = [stream_plan(r, shared_key, shared_data) for _ in range(n_threads)]
        wanted = [one_pass(data, key, counter, start) for key, data, counter, start, _ in plans]
        got = [None] * n_threads

        def worker(i):
            def work():
                key, data, counter, start, pieces = plans[i]
                iv, state = bytearray(counter), bytearray([start])
                out, at = [], 0
                for p, how in pieces:
                    out.append(run_piece(how, data[at : at + p], key, iv, state))
                    at += p
                # And a published answer, resumed mid-block, on the same thread.
                _, v = NIST[i % len(NIST)]
                cut = i % 64
                niv, nst = bytearray(v["Counter"]), bytearray([0])
                known = fq.ctr256_encrypt(v["Input"][:cut], v["Key"], niv, nst)
                known += run_piece(i % 6, v["Input"][cut:], v["Key"], niv, nst)
                assert known == v["Output"] and bytes(niv) == add(v["Counter"], 4)
                got[i] = (b"".join(out), bytes(iv), state[0])

            return work

        run_threads([worker(i) for i in range(n_threads)])
        for i in range(n_threads):
            assert got[i] == tuple(wanted[i]), i


def test_batches_on_many_threads():
    r = random.Random(0xBA7)
    key = r.randbytes(32)
    jobs = []
    for _ in range(24):
        items = [(r.randbytes(r.choice([0, 16, 33, r.randint(0, 9000)])), r.randbytes(16), r.randint(0, 255)) for _ in range(r.randint(1, 30))]
        jobs.append(items)
    wanted = []
    for items in jobs:
        outs = [one_pass(d, key, c, s) for d, c, s in items]
        wanted.append((b"".join(o for o, _, _ in outs), b"".join(c for _, c, _ in outs), bytes(o for _, _, o in outs)))
    got = [None] * len(jobs)

    def worker(i):
        def work():
            data_flat, sizes, ivs, states = pack(jobs[i])
            for _ in range(3):
                ivs0, states0 = bytes(ivs), bytes(states)
                out = fq.ctr256_encrypt_batch(data_flat, sizes, key, ivs, states)
                got[i] = (out, bytes(ivs), bytes(states))
                ivs[:], states[:] = ivs0, states0

        return work

    run_threads([worker(i) for i in range(len(jobs))])
    assert got == wanted


# ------------------------------------------------------- resizes mid-call ---


def detached_size(at_least=0.002, cap=64):
    """Data large enough that a call spends a good part of `at_least` seconds
    detached on this CPU's engine: from 16 x BIG, doubled while one call
    takes less (a 512-bit engine runs 16 MiB in under half a millisecond,
    shorter than the resizing thread's sleep can aim at)."""
    size = 16 * BIG
    key, iv = bytes(32), bytes(16)
    while size < cap * BIG:
        data = bytes(size)
        took = min(_timed(lambda: fq.ctr256_encrypt(data, key, bytearray(iv), bytearray(1))) for _ in range(3))
        if took >= at_least:
            break
        size *= 2
    return size


def _timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


SIZE = detached_size()


def roomy(content, spare):
    """A bytearray with spare capacity, so that the small resizes below move
    no memory: a racing write-back then still lands inside the allocation."""
    b = bytearray(bytes(content) + bytes(spare))
    del b[len(content) :]
    return b


def attempt(call, resize, delay):
    """Runs call while another thread waits `delay` seconds and resizes;
    returns the call's result or the exception it raised, and whether the
    resize was refused (BufferError: the call held the object)."""
    outcome = []
    refused = []

    def caller():
        try:
            outcome.append(("ok", call()))
        except BaseException as e:  # noqa: B902 - InternalFault derives from BaseException
            outcome.append(("raised", e))

    def resizer():
        time.sleep(delay)
        try:
            resize()
        except BufferError:
            refused.append(True)

    run_threads([caller, resizer])
    return outcome[0] + (bool(refused),)


# What a resize inside the detached window gives.
WINDOW = "refused" if HOLDS_EXPORTS else "fault"


def race(setup, check, min_attempts=4, max_attempts=200):
    """Attempts the race at delays spread over the call's length until the
    detached-window fault (without a GIL: the refused resize) has been seen;
    every outcome must check out."""
    seen = {}
    # A first, undisturbed run gives the call's length.
    objs = setup()
    t0 = time.perf_counter()
    objs["call"]()
    length = time.perf_counter() - t0
    fractions = [0.5, 0.3, 0.7, 0.15, 0.85, 0.4, 0.6, 0.05, 0.95, 0.25, 0.75]
    jitter = random.Random(0x7E)
    for i in range(max_attempts):
        objs = setup()
        delay = length * fractions[i % len(fractions)] * jitter.uniform(0.8, 1.25)
        label = check(objs, attempt(objs["call"], objs["resize"], delay))
        seen[label] = seen.get(label, 0) + 1
        if seen.get(WINDOW) and i + 1 >= min_attempts:
            break
    assert seen.get(WINDOW), f"the resize never landed in the detached window: {seen}"
    return seen


def single_case(inplace, target, how):
    r = random.Random(f"{inplace}/{target}/{how}")
    # An emptied state reads 0 through a stale pointer (see batch_items).
    key, src, iv0, st0 = r.randbytes(32), r.randbytes(SIZE), r.randbytes(16), 0 if target == "state" else 3
    out_full, c1, o1 = one_pass(src, key, iv0, st0)
    change = {
        "grows": lambda b: b.append(0xEE),
        "shrinks": lambda b: b.__delitem__(slice(-1, None)),
        "empties": lambda b: b.clear(),
    }[how]
    after = {"grows": lambda x: bytes(x) + b"\xee", "shrinks": lambda x: bytes(x)[:-1], "empties": lambda x: b""}[how]

    def setup():
        objs = {"iv": roomy(iv0, 8), "state": bytearray([st0]), "data": roomy(src, 64) if inplace else None}
        fn = fq.ctr256_encrypt_inplace if inplace else fq.ctr256_encrypt

        def call():
            return fn(objs["data"] if inplace else src, key, objs["iv"], objs["state"])

        objs["call"] = call
        objs["resize"] = lambda: change(objs[target])
        return objs

    def check(objs, outcome):
        kind, value, refused = outcome
        iv, state, data = bytes(objs["iv"]), bytes(objs["state"]), objs["data"]
        written = bytes(data) if inplace else None
        if refused:
            # Held by the call: nothing resized, a clean call.
            assert HOLDS_EXPORTS and kind == "ok", (kind, value)
            assert (written if inplace else value) == out_full and (iv, state) == (c1, bytes([o1]))
            return "refused"
        if kind == "ok":
            if target == "data" and (iv, state) != (c1, bytes([o1])):
                # Resized before the call read the length: a clean call over it.
                want, c, o = one_pass(after(src), key, iv0, st0)
                assert (written, iv, state) == (want, c, bytes([o]))
                return "before"
            got = written if inplace else value
            if target == "data":
                assert got == after(out_full)
            else:
                assert got == out_full
            assert iv == (after(c1) if target == "iv" else c1)
            assert state == (after(bytes([o1])) if target == "state" else bytes([o1]))
            return "clean"
        assert kind == "raised"
        if type(value) is ValueError:
            # iv resized before its length check: nothing touched.
            assert target == "iv" and str(value) == "IV must be 16 bytes"
            assert iv == after(iv0) and state == bytes([st0])
            assert not inplace or written == src
            return "before"
        assert is_internal_fault(value), repr(value)
        text = value.args[0]
        if target == "state":
            assert text == FAULT_EMPTY_STATE and state == b""
            if iv == iv0:
                # Emptied before the call read it: nothing changed.
                assert not inplace or written == src
                return "before"
            assert iv == c1 and (not inplace or written == out_full)
            return "fault"
        if target == "iv":
            assert numbers(text) == [16, len(iv)] and iv == after(iv0) and state == bytes([st0])
            assert not inplace or written == out_full
            return "fault"
        assert numbers(text) == [SIZE, len(data)]
        assert written == after(src) and iv == iv0 and state == bytes([st0])
        return "fault"

    return setup, check


SINGLE_CASES = [
    (False, "iv", "grows"),
    (False, "iv", "shrinks"),
    (False, "state", "empties"),
    (True, "iv", "grows"),
    (True, "state", "empties"),
    (True, "data", "grows"),
    (True, "data", "shrinks"),
]


@pytest.mark.skipif(UNDER_TSAN, reason="races on bytearray lengths on purpose")
@pytest.mark.parametrize("inplace, target, how", SINGLE_CASES)
def test_resize_during_a_detached_single_call(inplace, target, how):
    race(*single_case(inplace, target, how))


def batch_items(r, layout):
    """The items of a resized batch, and the item where the cut falls.

    A shrink writes the string terminator at the new end. Landing during the
    attached copy, before the state bytes are read, it turns the state byte
    at the cut into 0, so the item there starts at 0 either way."""
    big = (r.randbytes(SIZE), r.randbytes(16), 3)
    if layout == "four":
        return [big, (r.randbytes(100), r.randbytes(16), 200), (r.randbytes(37), b"\xff" * 16, 0), (r.randbytes(5), r.randbytes(16), 15)], 2
    # Short items after the long one: their counter blocks share engine
    # calls (and the long one's last blocks with theirs), and the cut falls
    # in the middle of them.
    short = [(r.randbytes(r.choice([0, 1, 5, 15, 16, 17, 31, 40, 100])), r.randbytes(16), r.choice([0, 7, 15, 200])) for _ in range(40)]
    short[20] = (r.randbytes(23), b"\xff" * 16, 0)
    return [big] + short, 21


def batch_case(target, layout):
    r = random.Random(target if layout == "four" else f"{target}/{layout}")
    key = r.randbytes(32)
    items, at = batch_items(r, layout)
    count = len(items)
    data_flat, sizes, ivs0, states0 = pack(items)
    data_flat += b"tail"
    ivs_w, states_w = bytearray(ivs0), bytearray(states0)
    out_full = fq.ctr256_encrypt_batch(data_flat, sizes, key, ivs_w, states_w)
    new_ivs, new_states = bytes(ivs_w), bytes(states_w)
    # Into the middle of item at's counter block, or just before its state.
    cut = {"ivs": 16 * at + 8, "states": at}[target]

    def setup():
        objs = {"ivs": roomy(ivs0, 16), "states": roomy(states0, 0)}
        objs["call"] = lambda: fq.ctr256_encrypt_batch(data_flat, sizes, key, objs["ivs"], objs["states"])
        objs["resize"] = lambda: objs[target].__delitem__(slice(cut, None))
        return objs

    def written(k_ivs, k_states, n_ivs, n_states):
        """ivs and states with the first k items written back, cut to length."""
        return (new_ivs[: 16 * k_ivs] + ivs0[16 * k_ivs :])[:n_ivs], (new_states[:k_states] + states0[k_states:])[:n_states]

    def check(objs, outcome):
        kind, value, refused = outcome
        ivs, states = bytes(objs["ivs"]), bytes(objs["states"])
        if refused:
            assert HOLDS_EXPORTS and kind == "ok", (kind, value)
            assert (value, ivs, states) == (out_full, new_ivs, new_states)
            return "refused"
        assert len(ivs) == (cut if target == "ivs" else 16 * count) and len(states) == (cut if target == "states" else count)
        if kind == "ok":
            assert value == out_full
            assert (ivs, states) == written(count, count, len(ivs), len(states))
            return "clean"
        if type(value) is ValueError:
            # Resized before the length checks: nothing touched.
            assert str(value) == "ivs must be 16*n bytes"
            assert (ivs, states) == written(0, 0, len(ivs), len(states))
            return "before"
        assert is_internal_fault(value), repr(value)
        text = value.args[0]
        if text.startswith("index out of bounds"):
            k = numbers(text)[1]
            assert text == f"index out of bounds: the len is {len(states)} but the index is {k}"
            # Item k's counter block went back before its state byte was missed.
            assert (ivs, states) == written(k + 1, k, len(ivs), len(states))
            return "fault" if (target, k) == ("states", at) else "during write-back"
        a, b = numbers(text)
        if "end" in text:
            assert a == 16
            k = (len(ivs) - b) // 16
        else:
            assert "start" in text and b == len(ivs) and a % 16 == 0
            k = a // 16
        assert (ivs, states) == written(k, k, len(ivs), len(states))
        return "fault" if (target, k, b) == ("ivs", at, 8) else "during write-back"

    return setup, check


@pytest.mark.skipif(UNDER_TSAN, reason="races on bytearray lengths on purpose")
@pytest.mark.parametrize("layout", ["four", "shared engine calls"])
@pytest.mark.parametrize("target", ["ivs", "states"])
def test_resize_during_a_batch(target, layout):
    race(*batch_case(target, layout))

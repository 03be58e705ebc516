"""pack_message and unpack_message on many Python threads at once (the
free-threaded interpreter): each thread has its own keys and sizes on both
sides of the detach threshold, and every result must be exact."""

import functools
import struct

import pytest

import fernquartz as fq
from conftest import FREE_THREADED

from helpers import needs_ref, ref, run_threads

pytestmark = [
    pytest.mark.skipif(not FREE_THREADED, reason="needs the free-threaded interpreter"),
    needs_ref,
]

THREADS = 12
ROUNDS = 15
# attached and detached on both sides: pack detaches from a 1973-byte body,
# unpack from E = 2048 (a 1989-byte body)
SIZES = [0, 1, 100, 1972, 1973, 1988, 1989, 5000, 70000]


def test_pack_and_unpack_on_many_threads(rng):
    cases = []
    for t in range(THREADS):
        ak, akid, sid = rng.randbytes(256), rng.randbytes(8), rng.randbytes(8)
        items = []
        for i, n in enumerate(SIZES):
            body = rng.randbytes(n)
            msg_id, seq_no, salt = rng.randrange(-(2**63), 2**63), rng.randrange(-(2**31), 2**31), t * 100 + i
            # an incoming envelope sealed by the reference, opened by the threads
            plain = struct.pack("<q8sqiI", salt, sid, msg_id, seq_no, n) + body
            plain += rng.randbytes(((n + 59) & ~15) - len(plain))
            incoming = ref.seal(plain, ak, akid, outgoing=False)
            items.append((body, msg_id, seq_no, salt, incoming))
        cases.append((ak, akid, sid, items))
    packed = [[] for _ in range(THREADS)]

    def worker(t):
        ak, akid, sid, items = cases[t]
        for r in range(ROUNDS):
            for body, msg_id, seq_no, salt, incoming in items[r % len(items) :] + items[: r % len(items)]:
                env = fq.pack_message(msg_id, seq_no, body, salt, sid, ak, akid)
                want = (msg_id, seq_no, len(body), body, len(env) - 40)
                assert fq.unpack_message(env, sid, ak, akid, False) == want
                assert fq.unpack_message(incoming, sid, ak, akid) == (
                    msg_id, seq_no, len(body), body, len(incoming) - 40)
                # failures free the thread's buffer; keep them in the mix
                with pytest.raises(ValueError, match="^msg_key mismatch$"):
                    fq.unpack_message(env + b"\x00", sid, ak, akid, False)
                if r == 0:
                    packed[t].append((env, body, msg_id, seq_no, salt))

    run_threads([functools.partial(worker, t) for t in range(THREADS)])

    # what the threads packed, read back by the reference
    for t, (ak, akid, sid, _) in enumerate(cases):
        assert len(packed[t]) == len(SIZES)
        for env, body, msg_id, seq_no, salt in packed[t]:
            plain = ref.open_plaintext(env, ak, outgoing=True)
            assert env[:8] == akid and ref.msg_key(ak, plain, outgoing=True) == env[8:24]
            assert struct.unpack_from("<q8sqiI", plain) == (salt, sid, msg_id, seq_no, len(body))
            assert plain[32 : 32 + len(body)] == body


def test_one_key_shared_by_all_threads(rng):
    # the same arguments from every thread at once: the job copies must not
    # mix, and every pack still draws its own padding
    ak, akid, sid = rng.randbytes(256), rng.randbytes(8), rng.randbytes(8)
    bodies = [rng.randbytes(n) for n in (3, 2000, 9000)]
    seen = [[] for _ in range(THREADS)]

    def worker(t):
        for _ in range(ROUNDS):
            for body in bodies:
                env = fq.pack_message(t, -t, body, 0, sid, ak, akid)
                assert fq.unpack_message(env, sid, ak, akid, False) == (t, -t, len(body), body, len(env) - 40)
                seen[t].append(env[8:24])

    run_threads([functools.partial(worker, t) for t in range(THREADS)])
    all_keys = [k for ks in seen for k in ks]
    assert len(set(all_keys)) == len(all_keys)

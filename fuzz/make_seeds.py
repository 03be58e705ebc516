"""Writes the starting inputs of every fuzz target into fuzz/corpus/<target>/
(seed-* files): inputs that reach the deep paths from the first run, such
as sealed envelopes that open, counters just below each wrap and lengths
around the engines' batch sizes. Run through `python3 fuzz/fuzz.py seed`;
the corpus that `python3 fuzz/fuzz.py merge` keeps afterwards replaces them."""

import hashlib
import os
import random
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "python"))
import common  # noqa: E402, F401  (import paths)
import fuzz_unpack  # noqa: E402
import reference as ref  # noqa: E402

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
rng = random.Random(0x5EED)


def write(target, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    name = "seed-" + hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def plaintext(e, sid=b"fqfuzzS!", body_len=None):
    p = bytearray(rng.randbytes(e))
    if e >= 16:
        p[8:16] = sid[:8]
    if e >= 32:
        n = rng.randrange(e - 31) if body_len is None else body_len
        struct.pack_into("<i", p, 28, n)
    return bytes(p)


def open_seeds():
    for e in (0, 15, 16, 31, 32, 33, 48, 63, 64, 100, 2047, 2048, 2049, 4096, 4113, 4200):
        for incoming in (0, 1):
            write("fuzz_open", bytes([2 | 4 | 8 | incoming, 0]) + plaintext(e))
    for flags, e in ((2 | 4, 64), (2 | 8, 80), (2 | 4 | 8 | 16, 64), (2 | 4 | 8 | 32, 96), (2 | 4 | 8 | 32, 4100)):
        write("fuzz_open", bytes([flags, rng.randrange(256)]) + plaintext(e))
    write("fuzz_open", bytes([2 | 4, 0]) + plaintext(64, body_len=-5))
    write("fuzz_open", bytes([2 | 4, 0]) + plaintext(64, body_len=33))
    write("fuzz_open", bytes([2 | 4, 0]) + plaintext(64, body_len=32))
    for e in (0, 8, 40, 200):
        write("fuzz_open", bytes([rng.randrange(2), 0]) + rng.randbytes(16 + e))


def ctr_seeds():
    for wrap in range(4):
        for n in (0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 143, 144, 300, 1000):
            for off in (0, 7):
                pieces = [rng.choice([0, 1, 15, 16, 100]) for _ in range(rng.randrange(4))]
                head = bytes([wrap, rng.randrange(8)]) + rng.randbytes(32 + 16) + bytes([off, len(pieces)])
                write("fuzz_ctr", head + b"".join(struct.pack("<H", p) for p in pieces) + rng.randbytes(n))
    for wrap in range(4):
        pieces = [5, 0, 64, 129, 16]
        head = bytes([4 | wrap, 2]) + rng.randbytes(48) + bytes([3, len(pieces)])
        write("fuzz_ctr", head + b"".join(struct.pack("<H", p) for p in pieces) + rng.randbytes(300))
    # Rows of equal whole-block items from offset 0 (the item kernels), some
    # broken by another length; their own generator, so that the seeds of
    # the other targets stay as they were.
    rows = random.Random(0x20E5)
    for pieces in ([16, 16], [16, 16, 16, 16, 17], [32, 32], [64], [64, 64, 48], [128]):
        head = bytes([4 | 8, 0]) + rows.randbytes(48) + bytes([0, len(pieces)])
        write("fuzz_ctr", head + b"".join(struct.pack("<H", p) for p in pieces) + rows.randbytes(16 * sum(pieces)))


def primitive_seeds():
    for n in (0, 16, 64, 128, 130, 256, 1000):
        splits = [rng.choice([0, 1, 55, 56, 63, 64, 65, 200]) for _ in range(rng.randrange(5))]
        write("fuzz_primitives", rng.randbytes(64) + bytes([len(splits)] + splits) + rng.randbytes(n))


def unpack_seeds():
    for body in (0, 4, 5, 20, 100, 1972, 1973, 2100):
        for incoming in (0, 1):
            b = rng.randbytes(body)
            plain = ref.plaintext(rng.getrandbits(62), rng.getrandbits(30), b, 1, fuzz_unpack.SID, b"")
            plain += rng.randbytes(ref.padded_length(body) - len(plain))
            # sealed by the harness, with and without its fix-ups
            write("fuzz_unpack", bytes([128 | incoming, 3 if body % 2 else 0, 0]) + plain)
            if body < 200:
                env = ref.seal(plain, fuzz_unpack.AK, fuzz_unpack.AKID, outgoing=not incoming)
                write("fuzz_unpack", bytes([incoming]) + env)  # as it is
    for fix in (4, 8, 16):
        write("fuzz_unpack", bytes([128, 3 | fix, 77]) + rng.randbytes(64))
    write("fuzz_unpack", bytes([1]) + fuzz_unpack.AKID + bytes(16))


def binding_seeds():
    # The input is a recipe (function, counts, value kinds): random bytes
    # of a few lengths cover every function and kind.
    for _ in range(60):
        write("fuzz_binding", rng.randbytes(rng.randrange(4, 48)))


if __name__ == "__main__":
    open_seeds()
    ctr_seeds()
    primitive_seeds()
    unpack_seeds()
    binding_seeds()

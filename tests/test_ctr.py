"""AES-256-CTR: the four single-stream calls and the two batch calls. NIST
SP 800-38A known answers, differential checks against OpenSSL's CTR (through
`cryptography`), the resumable position (iv + state byte 0), every argument
error in check order with the caller's objects left untouched, and the
internal faults that an empty state raises."""

import random
import re

import pytest

import fernquartz as fq
import vectors
from conftest import BIG
from helpers import SubByteArray, SubBytes, needs_ref, raises, ref
from position import advanced
from position import counter_add as add

KEY = bytes(range(32))
FAULT_EMPTY_STATE = "index out of bounds: the len is 0 but the index is 0"

SINGLE = {
    "encrypt": fq.ctr256_encrypt,
    "decrypt": fq.ctr256_decrypt,
    "encrypt_inplace": fq.ctr256_encrypt_inplace,
    "decrypt_inplace": fq.ctr256_decrypt_inplace,
}
BATCH = {"encrypt_batch": fq.ctr256_encrypt_batch, "decrypt_batch": fq.ctr256_decrypt_batch}

NIST = vectors.load("ctr_sp800_38a.txt", "Key", "Counter", "Input", "Output")


def single(kind, data, key, iv, state):
    """One single-stream call; returns its output as bytes."""
    fn = SINGLE[kind]
    if kind.endswith("_inplace"):
        buf = bytearray(data)
        assert fn(buf, key, iv, state) is None
        return bytes(buf)
    out = fn(bytes(data), key, iv, state)
    assert type(out) is bytes
    return out


def pack(items):
    """Flat batch arguments for items of (data, counter, state byte)."""
    data_flat = b"".join(d for d, _, _ in items)
    sizes = bytearray(b"".join(len(d).to_bytes(4, "little") for d, _, _ in items))
    ivs = bytearray(b"".join(c for _, c, _ in items))
    states = bytearray(s for _, _, s in items)
    return data_flat, sizes, ivs, states


def is_internal_fault(exc):
    t = type(exc)
    return t.__module__ == "native_runtime" and t.__name__ == "InternalFault"


def numbers(text):
    return [int(x) for x in re.findall(r"\d+", text)]


# ---------------------------------------------------------------- vectors ---


@pytest.mark.parametrize("kind", SINGLE)
@pytest.mark.parametrize("label, v", NIST, ids=[l for l, _ in NIST])
def test_nist_single_calls(kind, label, v):
    iv, state = bytearray(v["Counter"]), bytearray([0])
    assert single(kind, v["Input"], v["Key"], iv, state) == v["Output"]
    assert bytes(iv) == add(v["Counter"], 4) and state == bytearray([0])


@pytest.mark.parametrize("kind", SINGLE)
@pytest.mark.parametrize("label, v", NIST, ids=[l for l, _ in NIST])
def test_nist_resumed_at_every_byte(kind, label, v):
    # The example cut at each byte: the second call resumes mid-block.
    for cut in range(len(v["Input"]) + 1):
        iv, state = bytearray(v["Counter"]), bytearray([0])
        out = single(kind, v["Input"][:cut], v["Key"], iv, state)
        assert (bytes(iv), state[0]) == advanced(v["Counter"], 0, cut)
        out += single(kind, v["Input"][cut:], v["Key"], iv, state)
        assert out == v["Output"], cut
        assert bytes(iv) == add(v["Counter"], 4) and state[0] == 0


@pytest.mark.parametrize("fn", BATCH)
@pytest.mark.parametrize("label, v", NIST, ids=[l for l, _ in NIST])
def test_nist_batch(fn, label, v):
    t1, data = v["Counter"], v["Input"]
    layouts = {
        "one item": [(data, t1, 0)],
        # Each block on its own from its published counter block T1..T4.
        "one item per block": [(data[16 * i : 16 * i + 16], add(t1, i), 0) for i in range(4)],
        # One stream cut mid-block: 5 bytes, 11 more from offset 5, the rest.
        "resumed positions": [(data[:5], t1, 0), (data[5:16], t1, 5), (data[16:], add(t1, 1), 0)],
    }
    for name, items in layouts.items():
        data_flat, sizes, ivs, states = pack(items)
        assert BATCH[fn](data_flat, sizes, v["Key"], ivs, states) == v["Output"], name
        want = [advanced(c, s, len(d)) for d, c, s in items]
        assert bytes(ivs) == b"".join(c for c, _ in want), name
        assert list(states) == [o for _, o in want], name


# ------------------------------------------------------------ differential ---


def near_wrap(bits):
    """Counters a few blocks below a carry out of the low `bits` bits, with
    random bits above them."""

    def make(r, blocks):
        high = r.getrandbits(128 - bits) << bits if bits < 128 else 0
        low = (1 << bits) - r.randint(1, max(1, blocks))
        return (high | low).to_bytes(16, "big")

    return make


COUNTERS = {
    "random": lambda r, blocks: r.randbytes(16),
    "2^32 wrap": near_wrap(32),
    "2^64 wrap": near_wrap(64),
    "2^128 wrap": near_wrap(128),
}


@needs_ref
@pytest.mark.parametrize("region", COUNTERS)
@pytest.mark.parametrize("offset", range(16))
@pytest.mark.parametrize("kind", SINGLE)
def test_matches_openssl(kind, offset, region):
    r = random.Random(f"{kind}/{offset}/{region}")
    key = r.randbytes(32)
    for n in (r.randint(0, 48), r.randint(0, 4096), r.randint(2048, 4096)):
        # The stream crosses the wrap whenever it spans a block boundary.
        counter = COUNTERS[region](r, (offset + n) // 16)
        data = r.randbytes(n)
        iv, state = bytearray(counter), bytearray([offset])
        out = single(kind, data, key, iv, state)
        want, c, o = ref.ctr(data, key, counter, offset)
        assert out == want, n
        assert (bytes(iv), state[0]) == (c, o) == advanced(counter, offset, n)


@needs_ref
@pytest.mark.parametrize("offset", [0, 1, 9, 15])
@pytest.mark.parametrize("kind", ["encrypt", "decrypt"])
def test_lengths_around_the_work_chunks_match_openssl(kind, offset):
    # The returning calls work through their data 8 KiB at a time; the
    # stream must run on unbroken across each chunk's end, also when a
    # counter byte carries there (the 2^32 wrap sits at the first chunk's end).
    r = random.Random(f"chunks/{kind}/{offset}")
    key = r.randbytes(32)
    for n in (8191, 8192, 8193, 8192 + 16 - offset, 16384 - 1, 16384 + 17, 3 * 8192 + 5):
        data = r.randbytes(n)
        head = (16 - offset) % 16
        counter = ((r.getrandbits(96) << 32) | ((1 << 32) - (head + 8192) // 16 - (1 if head else 0))).to_bytes(16, "big")
        iv, state = bytearray(counter), bytearray([offset])
        out = single(kind, data, key, iv, state)
        want, c, o = ref.ctr(data, key, counter, offset)
        assert out == want, n
        assert (bytes(iv), state[0]) == (c, o), n


@needs_ref
def test_all_ones_counter_goes_on_at_zero():
    key = bytes(range(100, 132))
    iv, state = bytearray(b"\xff" * 16), bytearray([0])
    out = fq.ctr256_encrypt(bytes(48), key, iv, state)
    keystream = ref.ecb(key).update(b"\xff" * 16 + bytes(16) + add(bytes(16), 1))
    assert out == keystream
    assert bytes(iv) == add(bytes(16), 2) and state[0] == 0


# ---------------------------------------------------------------- position ---


# (offset, n) -> (blocks the counter moves, new offset)
ADVANCE = [
    (0, 0, 0, 0),
    (7, 0, 0, 7),
    (5, 3, 0, 8),
    (5, 11, 1, 0),
    (0, 16, 1, 0),
    (0, 15, 0, 15),
    (0, 17, 1, 1),
    (15, 1, 1, 0),
    (15, 2, 1, 1),
    (1, 15, 1, 0),
    (9, 2047, 128, 8),
    (3, 2048, 128, 3),
    (15, 2049, 129, 0),
    (0, 4096, 256, 0),
]


@pytest.mark.parametrize("offset, n, blocks, new_offset", ADVANCE)
@pytest.mark.parametrize("kind", SINGLE)
def test_advance_rule(kind, offset, n, blocks, new_offset):
    r = random.Random(f"{offset}/{n}")
    counter, data = r.randbytes(16), r.randbytes(n)
    iv, state = bytearray(counter), bytearray([offset])
    out = single(kind, data, KEY, iv, state)
    assert bytes(iv) == add(counter, blocks) and state == bytearray([new_offset])
    if ref is not None:
        assert out == ref.ctr(data, KEY, counter, offset)[0]


@pytest.mark.parametrize("stored", [16, 17, 100, 200, 255])
@pytest.mark.parametrize("n", [0, 5, 16, 33, 2049])
@pytest.mark.parametrize("kind", SINGLE)
def test_state_byte_above_15_starts_the_block(kind, n, stored):
    r = random.Random(f"{n}/{stored}")
    counter, data = r.randbytes(16), r.randbytes(n)
    iv, state = bytearray(counter), bytearray([stored])
    out = single(kind, data, KEY, iv, state)
    iv0, state0 = bytearray(counter), bytearray([0])
    assert out == single("encrypt", data, KEY, iv0, state0)
    assert (iv, state) == (iv0, state0) and state[0] == n % 16
    if ref is not None:
        assert out == ref.ctr(data, KEY, counter, 0)[0]


@pytest.mark.parametrize("n", [0, 3, 9, 40, 3000])
@pytest.mark.parametrize("kind", SINGLE)
def test_only_state_byte_0_is_read_and_written(kind, n):
    r = random.Random(n)
    counter, data = r.randbytes(16), r.randbytes(n)
    long_state = bytearray([7, 0xAA, 0x55, 0x10, 200])
    short_state = bytearray([7])
    iv_a, iv_b = bytearray(counter), bytearray(counter)
    assert single(kind, data, KEY, iv_a, long_state) == single(kind, data, KEY, iv_b, short_state)
    assert iv_a == iv_b
    assert long_state == bytearray([short_state[0], 0xAA, 0x55, 0x10, 200])


@pytest.mark.parametrize("stored, written", [(0, 0), (9, 9), (15, 15), (16, 0), (200, 0), (255, 0)])
@pytest.mark.parametrize("kind", SINGLE)
def test_empty_input_rewrites_only_the_state_byte(kind, stored, written):
    counter = bytes(range(0xF0, 0x100))
    iv, state = bytearray(counter), bytearray([stored, 77])
    if kind.endswith("_inplace"):
        buf = bytearray()
        assert SINGLE[kind](buf, KEY, iv, state) is None
        assert buf == bytearray()
    else:
        out = SINGLE[kind](b"", KEY, iv, state)
        assert out == b"" and type(out) is bytes
    assert bytes(iv) == counter and state == bytearray([written, 77])


PIECES = {
    "1 15 16 100 868": [1, 15, 16, 100, 868],
    "bytes one by one": [1] * 40,
    "around the detach size": [2047, 1, 2048, 2049, 2047],
    "empty pieces": [0, 5, 0, 0, 27, 0],
    "odd sizes": [3, 29, 61, 127, 129, 255, 257, 1],
}


@pytest.mark.parametrize("pieces", PIECES.values(), ids=PIECES)
def test_pieces_equal_one_pass(pieces):
    r = random.Random(str(pieces))
    counter, data = r.randbytes(16), r.randbytes(sum(pieces))
    for start in (0, 7, 15, 200):
        iv1, st1 = bytearray(counter), bytearray([start])
        whole = fq.ctr256_encrypt(data, KEY, iv1, st1)
        iv2, st2 = bytearray(counter), bytearray([start])
        out, at = b"", 0
        for i, p in enumerate(pieces):
            kind = list(SINGLE)[i % 4]
            out += single(kind, data[at : at + p], KEY, iv2, st2)
            at += p
        assert out == whole and (iv2, st2) == (iv1, st1), start
        if ref is not None:
            assert whole == ref.ctr(data, KEY, counter, start)[0]


def test_random_splits_equal_one_pass():
    r = random.Random(0x5717)
    for trial in range(60):
        n = r.choice([r.randint(0, 300), r.randint(0, 6000)])
        counter, data, start = r.randbytes(16), r.randbytes(n), r.randint(0, 20)
        cuts = sorted(r.randint(0, n) for _ in range(r.randint(1, 6)))
        iv1, st1 = bytearray(counter), bytearray([start])
        whole = fq.ctr256_encrypt(data, KEY, iv1, st1)
        iv2, st2 = bytearray(counter), bytearray([start])
        out = b""
        for a, b in zip([0] + cuts, cuts + [n]):
            out += single(r.choice(list(SINGLE)), data[a:b], KEY, iv2, st2)
        assert out == whole, (trial, cuts)
        assert (iv2, st2) == (iv1, st1), (trial, cuts)


SIZES = [0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 2047, 2048, 2049, 4103, 65536, BIG + 3]


@pytest.mark.parametrize("n", SIZES)
def test_twins_and_in_place_agree(n):
    r = random.Random(n)
    counter, data, start = r.randbytes(16), r.randbytes(n), r.randint(0, 15)
    results = {}
    for kind in SINGLE:
        iv, state = bytearray(counter), bytearray([start])
        results[kind] = (single(kind, data, KEY, iv, state), iv, state)
    first = results["encrypt"]
    assert all(res == first for res in results.values())
    if ref is not None:
        assert first[0] == ref.ctr(data, KEY, counter, start)[0]
    # Decrypting with fresh copies of the starting position gives the data back.
    assert fq.ctr256_decrypt(first[0], KEY, bytearray(counter), bytearray([start])) == data
    buf = bytearray(first[0])
    fq.ctr256_decrypt_inplace(buf, KEY, bytearray(counter), bytearray([start]))
    assert buf == data


def test_keywords_and_subclasses():
    counter, data = bytes(range(16)), bytes(range(200))
    iv, state = bytearray(counter), bytearray([4])
    want = fq.ctr256_encrypt(data, KEY, iv, state)
    iv2, state2 = SubByteArray(counter), SubByteArray([4])
    assert fq.ctr256_encrypt(state=state2, iv=iv2, key=SubBytes(KEY), src=SubBytes(data)) == want
    assert (iv2, state2) == (iv, state)
    buf, iv3, state3 = SubByteArray(data), bytearray(counter), bytearray([4])
    assert fq.ctr256_decrypt_inplace(data=buf, key=KEY, iv=iv3, state=state3) is None
    assert buf == want and (iv3, state3) == (iv, state)


# ------------------------------------------------------------------ errors ---


WRONG_FIRST = object()

# (case, argument changes, exception, text, note). WRONG_FIRST puts a
# bytearray for src and bytes for data.
SINGLE_ERRORS = [
    ("key 31", {"key": bytes(31)}, ValueError, "Key must be 32 bytes", None),
    ("key 33", {"key": bytes(33)}, ValueError, "Key must be 32 bytes", None),
    ("key empty", {"key": b""}, ValueError, "Key must be 32 bytes", None),
    ("iv 15", {"iv": bytearray(15)}, ValueError, "IV must be 16 bytes", None),
    ("iv 17", {"iv": bytearray(17)}, ValueError, "IV must be 16 bytes", None),
    ("iv empty", {"iv": bytearray()}, ValueError, "IV must be 16 bytes", None),
    ("key before iv", {"key": bytes(31), "iv": bytearray(17)}, ValueError, "Key must be 32 bytes", None),
    ("key before empty state", {"key": bytes(33), "state": bytearray()}, ValueError, "Key must be 32 bytes", None),
    ("iv before empty state", {"iv": bytearray(15), "state": bytearray()}, ValueError, "IV must be 16 bytes", None),
    ("iv as bytes", {"iv": bytes(16)}, TypeError, "'bytes' object is not an instance of 'bytearray'", "iv"),
    ("iv as memoryview", {"iv": memoryview(bytearray(16))}, TypeError, "'memoryview' object is not an instance of 'bytearray'", "iv"),
    ("iv None", {"iv": None}, TypeError, "'None' is not an instance of 'bytearray'", "iv"),
    ("state as bytes", {"state": b"\x00"}, TypeError, "'bytes' object is not an instance of 'bytearray'", "state"),
    ("state as int", {"state": 0}, TypeError, "'int' object is not an instance of 'bytearray'", "state"),
    ("key as bytearray", {"key": bytearray(32)}, TypeError, "'bytearray' object is not an instance of 'bytes'", "key"),
    ("key as str", {"key": "k" * 32}, TypeError, "'str' object is not an instance of 'bytes'", "key"),
    ("types before lengths", {"key": bytes(31), "state": b"\x00"}, TypeError, "'bytes' object is not an instance of 'bytearray'", "state"),
    ("key type before iv type", {"key": None, "iv": b""}, TypeError, "'None' is not an instance of 'bytes'", "key"),
    ("first argument type first", {"first": WRONG_FIRST, "key": None}, TypeError, None, None),
]


def single_args(kind, n=40):
    first = bytearray(b"p" * n) if kind.endswith("_inplace") else b"p" * n
    return {"first": first, "key": KEY, "iv": bytearray(range(16)), "state": bytearray([3, 9])}


@pytest.mark.parametrize("n", [40, 4096])
@pytest.mark.parametrize("case, changes, exc, text, note", SINGLE_ERRORS, ids=[c[0] for c in SINGLE_ERRORS])
@pytest.mark.parametrize("kind", SINGLE)
def test_single_errors_leave_everything_unchanged(kind, case, changes, exc, text, note, n):
    args = single_args(kind, n)
    args.update(changes)
    if args["first"] is WRONG_FIRST:
        inplace = kind.endswith("_inplace")
        args["first"] = bytes(n) if inplace else bytearray(n)
        text = f"'{'bytes' if inplace else 'bytearray'}' object is not an instance of '{'bytearray' if inplace else 'bytes'}'"
        note = "data" if inplace else "src"
    before = {k: bytes(v) if isinstance(v, bytearray) else v for k, v in args.items()}
    raises(lambda: SINGLE[kind](args["first"], args["key"], args["iv"], args["state"]), exc, text, note)
    for k, v in args.items():
        if isinstance(v, bytearray):
            assert bytes(v) == before[k], k


BINDING_ERRORS = [
    (lambda: fq.ctr256_encrypt(b"", KEY, bytearray(16)), "ctr256_encrypt() missing 1 required positional argument: 'state'"),
    (lambda: fq.ctr256_decrypt_inplace(), "ctr256_decrypt_inplace() missing 4 required positional arguments: 'data', 'key', 'iv', and 'state'"),
    (lambda: fq.ctr256_decrypt(b"", KEY, bytearray(16), bytearray(1), 0), "ctr256_decrypt() takes 4 positional arguments but 5 were given"),
    (lambda: fq.ctr256_encrypt(data=b"", key=KEY, iv=bytearray(16), state=bytearray(1)), "ctr256_encrypt() got an unexpected keyword argument 'data'"),
    (lambda: fq.ctr256_encrypt_inplace(src=bytearray(), key=KEY, iv=bytearray(16), state=bytearray(1)), "ctr256_encrypt_inplace() got an unexpected keyword argument 'src'"),
    (lambda: fq.ctr256_encrypt(b"", KEY, bytearray(16), bytearray(1), 0, iv=bytearray(16)), "ctr256_encrypt() takes 4 positional arguments but 5 were given"),
    (lambda: fq.ctr256_encrypt(b"", KEY, bytearray(16), key=KEY), "ctr256_encrypt() got multiple values for argument 'key'"),
    (lambda: fq.ctr256_decrypt_batch(b"", bytearray(), KEY, bytearray()), "ctr256_decrypt_batch() missing 1 required positional argument: 'states'"),
    (lambda: fq.ctr256_encrypt_batch(b"", bytearray(), KEY), "ctr256_encrypt_batch() missing 2 required positional arguments: 'ivs' and 'states'"),
    (lambda: fq.ctr256_encrypt_batch(b"", bytearray(), KEY, bytearray(), bytearray(), 1), "ctr256_encrypt_batch() takes 5 positional arguments but 6 were given"),
]


@pytest.mark.parametrize("call, text", BINDING_ERRORS)
def test_binding_errors_name_the_function(call, text):
    raises(call, TypeError, text, None)


# -------------------------------------------------------------- the faults ---


@pytest.mark.parametrize("n", [0, 100, 2047, 2048, 5000])
@pytest.mark.parametrize("kind", SINGLE)
def test_empty_state_is_an_internal_fault(kind, n):
    counter = bytes(range(16))
    args = single_args(kind, n)
    data_before = bytes(args["first"])
    iv, state = bytearray(counter), bytearray()
    with pytest.raises(BaseException) as info:
        SINGLE[kind](args["first"], KEY, iv, state)
    exc = info.value
    assert is_internal_fault(exc) and not isinstance(exc, Exception)
    assert exc.args == (FAULT_EMPTY_STATE,)
    assert bytes(iv) == counter and state == bytearray()
    assert bytes(args["first"]) == data_before
    # The thread goes on working (its scratch buffer was released, not lost).
    assert single(kind, data_before, KEY, bytearray(counter), bytearray(1)) == single(
        "encrypt", data_before, KEY, bytearray(counter), bytearray(1)
    )


# ------------------------------------------------------------------- batch ---


def items_for(r, n_items, max_size, big=0):
    items = []
    for _ in range(n_items):
        size = r.choice([0, r.randint(0, 16), r.randint(0, max_size)])
        region = r.choice(list(COUNTERS))
        items.append((r.randbytes(size), COUNTERS[region](r, (size + 15) // 16), r.choice([0, 15, 16, 200, r.randint(0, 255)])))
    # Long items among the short ones: their whole blocks go through the
    # engine's counter kernel, in chunks brought from data_flat beside the
    # short items' bytes, which the keystream queue reads from data_flat.
    for _ in range(big):
        items.append((r.randbytes(r.choice([70000, 8192 * 2 + 5, 300])), r.randbytes(16), r.choice([0, r.randint(1, 15)])))
    r.shuffle(items)
    return items


@pytest.mark.parametrize("fn", BATCH)
@pytest.mark.parametrize("n_items, max_size, big", [(1, 100, 0), (2, 40, 0), (7, 600, 0), (40, 300, 1), (60, 300, 4), (300, 70, 0)])
def test_batch_equals_single_calls(fn, n_items, max_size, big):
    r = random.Random(f"{fn}/{n_items}/{max_size}")
    key = r.randbytes(32)
    for _ in range(3):
        items = items_for(r, n_items, max_size, big)
        tail = r.randbytes(r.choice([0, 1, 33]))
        data_flat, sizes, ivs, states = pack(items)
        out = BATCH[fn](data_flat + tail, sizes, key, ivs, states)
        assert type(out) is bytes and len(out) == len(data_flat) + len(tail)
        at = 0
        for i, (d, c, s) in enumerate(items):
            iv, st = bytearray(c), bytearray([s])
            assert out[at : at + len(d)] == fq.ctr256_encrypt(d, key, iv, st), i
            assert bytes(ivs[16 * i : 16 * i + 16]) == bytes(iv) and states[i] == st[0], i
            if ref is not None:
                assert out[at : at + len(d)] == ref.ctr(d, key, c, s)[0]
            at += len(d)
        assert out[at:] == tail


# The most counter blocks an engine keeps in flight (kMaxInFlight in
# src/platform/aes/engine.h, the 512-bit VAES engine's; the native
# AllEngines.WidestInFlightIsTheBound checks the two agree); the batch
# gathers the blocks of consecutive short items into calls of that many.
IN_FLIGHT = 32


@pytest.mark.parametrize("fn", BATCH)
def test_batch_of_every_shape_equals_single_calls(fn):
    # Every item length up to three full calls and a block more, each from
    # offset 0, an odd offset and a state byte above 15, shuffled into one
    # batch: the calls mix items of every shape, split items across calls,
    # and run some counters across a wrap.
    r = random.Random(f"shapes/{fn}")
    key = r.randbytes(32)
    items = []
    for size in range(16 * (3 * IN_FLIGHT + 1) + 1):
        for state in (0, 2 * (size % 8) + 1, r.choice([16, 200, 255])):
            region = r.choice(list(COUNTERS))
            items.append((r.randbytes(size), COUNTERS[region](r, size // 16 + 1), state))
    r.shuffle(items)
    data_flat, sizes, ivs, states = pack(items)
    out = BATCH[fn](data_flat, sizes, key, ivs, states)
    at = 0
    for i, (d, c, s) in enumerate(items):
        iv, st = bytearray(c), bytearray([s])
        assert out[at : at + len(d)] == fq.ctr256_encrypt(d, key, iv, st), (i, len(d), s)
        assert bytes(ivs[16 * i : 16 * i + 16]) == bytes(iv) and states[i] == st[0], (i, len(d), s)
        if ref is not None:
            assert out[at : at + len(d)] == ref.ctr(d, key, c, s)[0], (i, len(d), s)
        at += len(d)
    assert at == len(out)


@pytest.mark.parametrize("fn", BATCH)
@pytest.mark.parametrize("short", [1, 16, 33])
def test_batch_long_item_after_written_short_ones(fn, short):
    # Enough short items to fill the keystream queue and have it written
    # out, then long ones from offset 0, whose runs are brought into the
    # result from data_flat before the counter kernel: the short items'
    # finished bytes must stay as they are.
    r = random.Random(f"after-short/{fn}/{short}")
    key = r.randbytes(32)
    items = [(r.randbytes(short), bytes(15) + bytes([i]), 0) for i in range(2 * IN_FLIGHT + 3)]
    items += [(r.randbytes(9000), r.randbytes(16), 0), (r.randbytes(5), r.randbytes(16), 0), (r.randbytes(700), r.randbytes(16), 0)]
    data_flat, sizes, ivs, states = pack(items)
    out = BATCH[fn](data_flat, sizes, key, ivs, states)
    at = 0
    for i, (d, c, s) in enumerate(items):
        assert out[at : at + len(d)] == fq.ctr256_encrypt(d, key, bytearray(c), bytearray([s])), i
        at += len(d)


def test_batch_item_rules():
    counter = bytes(range(0xA0, 0xB0))
    five, seven = b"12345", b"abcdefg"
    data_flat, sizes, ivs, states = pack(
        [
            (b"", counter, 9),  # size 0: position kept
            (b"", counter, 200),  # size 0: above 15 written back as 0
            (five, counter, 200),  # starts at offset 0, writes 5
            (seven, counter, 200),  # same counter and state: same keystream
        ]
    )
    out = fq.ctr256_encrypt_batch(data_flat, sizes, KEY, ivs, states)
    ks = fq.ctr256_encrypt(bytes(16), KEY, bytearray(counter), bytearray([0]))
    assert out == bytes(a ^ b for a, b in zip(five, ks)) + bytes(a ^ b for a, b in zip(seven, ks))
    assert bytes(ivs) == counter * 4
    assert list(states) == [9, 0, 5, 7]


@pytest.mark.parametrize(
    "size_bytes, n",
    [(b"\x10\x00\x00\x00", 16), (b"\x02\x01\x00\x00", 258), (b"\x00\x00\x00\x00", 0), (b"\x01\x00\x01\x00", 65537)],
)
def test_batch_sizes_are_little_endian(size_bytes, n):
    counter = bytes(16)
    data = bytes(range(256)) * (n // 256 + 1)
    data, tail = data[:n], b"tail"
    ivs, states = bytearray(counter), bytearray([3])
    out = fq.ctr256_decrypt_batch(data + tail, bytearray(size_bytes), KEY, ivs, states)
    iv, st = bytearray(counter), bytearray([3])
    assert out == fq.ctr256_encrypt(data, KEY, iv, st) + tail
    assert (ivs, states) == (iv, st)


def test_batch_twice_with_reset_positions_gives_the_input_back():
    r = random.Random(0xBA7C)
    items = items_for(r, 25, 500, big=1)
    data_flat, sizes, ivs, states = pack(items)
    data_flat += b"after the items"
    ivs0, states0 = bytes(ivs), bytes(states)
    once = fq.ctr256_encrypt_batch(data_flat, sizes, KEY, ivs, states)
    after_first = (bytes(ivs), bytes(states))
    ivs[:], states[:] = ivs0, states0
    assert fq.ctr256_decrypt_batch(once, sizes, KEY, ivs, states) == data_flat
    assert (bytes(ivs), bytes(states)) == after_first
    # The other function with the same inputs: the same result and positions.
    ivs[:], states[:] = ivs0, states0
    assert fq.ctr256_decrypt_batch(data_flat, sizes, KEY, ivs, states) == once
    assert (bytes(ivs), bytes(states)) == after_first


def test_batch_subclasses():
    data_flat, sizes, ivs, states = pack([(b"x" * 20, bytes(16), 0)])
    want = fq.ctr256_encrypt_batch(data_flat, bytearray(sizes), KEY, bytearray(ivs), bytearray(states))
    sivs, sstates = SubByteArray(ivs), SubByteArray(states)
    out = fq.ctr256_encrypt_batch(SubBytes(data_flat), SubByteArray(sizes), SubBytes(KEY), sivs, sstates)
    assert out == want and type(out) is bytes
    assert bytes(sivs) == add(bytes(16), 1) and sstates == bytearray([4])


# (case, argument changes, exception, text, note) over a good 3-item batch:
# sizes 10, 0, 50 over 100 bytes of data.
BATCH_ERRORS = [
    ("key 31", {"key": bytes(31)}, ValueError, "Key must be 32 bytes", None),
    ("key 33", {"key": bytes(33)}, ValueError, "Key must be 32 bytes", None),
    ("bad key before empty batch", {"key": bytes(31), "states": bytearray(), "ivs": bytearray(5), "sizes": bytearray(3)}, ValueError, "Key must be 32 bytes", None),
    ("ivs 16n+1", {"ivs": bytearray(49)}, ValueError, "ivs must be 16*n bytes", None),
    ("ivs 16n-1", {"ivs": bytearray(47)}, ValueError, "ivs must be 16*n bytes", None),
    ("ivs empty", {"ivs": bytearray()}, ValueError, "ivs must be 16*n bytes", None),
    ("ivs before sizes", {"ivs": bytearray(49), "sizes": bytearray(11)}, ValueError, "ivs must be 16*n bytes", None),
    ("ivs before data length", {"ivs": bytearray(32), "data_flat": b""}, ValueError, "ivs must be 16*n bytes", None),
    ("key before ivs", {"key": b"", "ivs": bytearray(1)}, ValueError, "Key must be 32 bytes", None),
    ("sizes 4n-1", {"sizes": bytearray(11)}, ValueError, "sizes must be 4*n bytes", None),
    ("sizes 4n+1", {"sizes": bytearray(13)}, ValueError, "sizes must be 4*n bytes", None),
    ("sizes before data length", {"sizes": bytearray(8), "data_flat": b""}, ValueError, "sizes must be 4*n bytes", None),
    ("data_flat one short", {"data_flat": bytes(59)}, ValueError, "data_flat too short for given sizes", None),
    ("data_flat empty", {"data_flat": b""}, ValueError, "data_flat too short for given sizes", None),
    # Read little-endian this is 2^24 bytes; read big-endian it would fit.
    ("sizes read little-endian", {"sizes": bytearray(b"\x00\x00\x00\x01" + bytes(8))}, ValueError, "data_flat too short for given sizes", None),
    ("largest sizes", {"sizes": bytearray(b"\xff" * 12)}, ValueError, "data_flat too short for given sizes", None),
    ("data_flat as bytearray", {"data_flat": bytearray(100)}, TypeError, "'bytearray' object is not an instance of 'bytes'", "data_flat"),
    ("sizes as bytes", {"sizes": bytes(12)}, TypeError, "'bytes' object is not an instance of 'bytearray'", "sizes"),
    ("key as bytearray", {"key": bytearray(32)}, TypeError, "'bytearray' object is not an instance of 'bytes'", "key"),
    ("ivs as bytes", {"ivs": bytes(48)}, TypeError, "'bytes' object is not an instance of 'bytearray'", "ivs"),
    ("states as bytes", {"states": bytes(3)}, TypeError, "'bytes' object is not an instance of 'bytearray'", "states"),
    ("states None", {"states": None}, TypeError, "'None' is not an instance of 'bytearray'", "states"),
    ("sizes list", {"sizes": [10, 0, 50]}, TypeError, "'list' object is not an instance of 'bytearray'", "sizes"),
    ("types before the key length", {"key": bytes(31), "states": b"\x00"}, TypeError, "'bytes' object is not an instance of 'bytearray'", "states"),
    ("types in argument order", {"sizes": b"", "ivs": b""}, TypeError, "'bytes' object is not an instance of 'bytearray'", "sizes"),
]


def batch_args():
    data_flat, sizes, ivs, states = pack([(b"a" * 10, bytes(16), 1), (b"", b"\x01" * 16, 200), (b"c" * 50, b"\xff" * 16, 15)])
    return {"data_flat": data_flat + bytes(40), "sizes": sizes, "key": KEY, "ivs": ivs, "states": states}


@pytest.mark.parametrize("case, changes, exc, text, note", BATCH_ERRORS, ids=[c[0] for c in BATCH_ERRORS])
@pytest.mark.parametrize("fn", BATCH)
def test_batch_errors_leave_everything_unchanged(fn, case, changes, exc, text, note):
    args = batch_args()
    args.update(changes)
    before = {k: bytes(v) if isinstance(v, bytearray) else v for k, v in args.items()}
    raises(lambda: BATCH[fn](**args), exc, text, note)
    for k, v in args.items():
        if isinstance(v, bytearray):
            assert bytes(v) == before[k], k


@pytest.mark.parametrize(
    "data_flat, sizes, ivs",
    [(b"", bytearray(), bytearray()), (b"data", bytearray(7), bytearray(3)), (bytes(5000), bytearray(b"\xff" * 4), bytearray(16))],
)
@pytest.mark.parametrize("fn", BATCH)
def test_empty_batch_returns_empty_bytes(fn, data_flat, sizes, ivs):
    sizes0, ivs0 = bytes(sizes), bytes(ivs)
    out = BATCH[fn](data_flat, sizes, KEY, ivs, bytearray())
    assert out == b"" and type(out) is bytes
    assert (bytes(sizes), bytes(ivs)) == (sizes0, ivs0)

"""ige256_encrypt and ige256_decrypt against the reference IGE built on
OpenSSL's AES-ECB: every short length, the detach threshold, 1 MiB, the
argument checks in their order, chaining, and many threads at once."""

import functools

import pytest

import fernquartz as fq
import vectors
from conftest import BIG, FREE_THREADED
from helpers import needs_ref, raises, ref, run_threads


OPS = {
    "encrypt": (fq.ige256_encrypt, True),
    "decrypt": (fq.ige256_decrypt, False),
}


@pytest.fixture(scope="module")
def keys():
    import random

    r = random.Random(0x16E)
    # an all-zero pair too: a chain that ignores the IV would still pass
    # random-IV cases only by luck, and zero shows the raw cipher
    return [(bytes(32), bytes(32))] + [(r.randbytes(32), r.randbytes(32)) for _ in range(3)]


@needs_ref
@pytest.mark.parametrize("op", OPS)
def test_every_short_length_matches_reference(rng, keys, op):
    fn, encrypt = OPS[op]
    for key, iv in keys:
        for n in range(301):
            data = rng.randbytes(n)
            out = fn(data, key, iv)
            assert type(out) is bytes
            assert out == ref.ige(data, key, iv, encrypt), (n, key.hex())


@needs_ref
@pytest.mark.parametrize("n", [2047, 2048, 2049, 2063, 2064, 4096 + 7, BIG, BIG + 5])
@pytest.mark.parametrize("op", OPS)
def test_long_data_matches_reference(rng, n, op):
    # 2048 bytes and up run detached; the result must not change with that
    fn, encrypt = OPS[op]
    key, iv, data = rng.randbytes(32), rng.randbytes(32), rng.randbytes(n)
    out = fn(data, key, iv)
    assert out == ref.ige(data, key, iv, encrypt)


@needs_ref
@pytest.mark.parametrize("op", OPS)
def test_lengths_around_the_work_chunks_match_reference(rng, op):
    # The chain runs 4 KiB at a time into the result and must carry across
    # each chunk's end, with a tail after a whole or a partial last chunk.
    fn, encrypt = OPS[op]
    key, iv = rng.randbytes(32), rng.randbytes(32)
    for n in (4080, 4095, 4096, 4097, 4111, 4112, 8192, 8192 + 15, 3 * 4096 + 16):
        data = rng.randbytes(n)
        assert fn(data, key, iv) == ref.ige(data, key, iv, encrypt), n


@pytest.mark.parametrize("n", [0, 1, 15, 16, 17, 31, 32, 33, 2047, 2048, 2049, BIG])
def test_decrypt_undoes_encrypt(rng, n):
    key, iv, data = rng.randbytes(32), rng.randbytes(32), rng.randbytes(n)
    c = fq.ige256_encrypt(data, key, iv)
    assert len(c) == n
    assert fq.ige256_decrypt(c, key, iv) == data
    assert fq.ige256_encrypt(fq.ige256_decrypt(data, key, iv), key, iv) == data


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("n", range(1, 16))
def test_less_than_one_block_is_returned_unchanged(rng, op, n):
    data = rng.randbytes(n)
    assert OPS[op][0](data, rng.randbytes(32), rng.randbytes(32)) == data


@pytest.mark.parametrize("op", OPS)
def test_empty_data(op):
    fn = OPS[op][0]
    assert fn(b"", bytes(32), bytes(32)) == b""
    with pytest.raises(ValueError, match="^Key must be 32 bytes$"):
        fn(b"", bytes(31), bytes(32))
    with pytest.raises(ValueError, match="^IV must be 32 bytes$"):
        fn(b"", bytes(32), bytes(31))


def test_seventeen_bytes_transform_one_block_and_copy_the_last(rng):
    key, iv, data = rng.randbytes(32), rng.randbytes(32), rng.randbytes(17)
    c = fq.ige256_encrypt(data, key, iv)
    assert c[16] == data[16]
    assert c[:16] != data[:16]
    assert c[:16] == fq.ige256_encrypt(data[:16], key, iv)
    assert fq.ige256_decrypt(c, key, iv) == data


# FIPS 197 appendix C.3 (AES-256): with a zero IV, IGE of one block is the
# bare cipher, C[0] = E(P[0] ^ 0) ^ 0, so the known answer (of
# tests/vectors/aes256_ecb.txt) holds here too.
_FIPS197 = dict(vectors.load("aes256_ecb.txt", "Key", "Plaintext", "Ciphertext"))["FIPS-197 C.3"]
FIPS197_KEY, FIPS197_PLAIN, FIPS197_CIPHER = _FIPS197["Key"], _FIPS197["Plaintext"], _FIPS197["Ciphertext"]


def test_fips197_block_with_zero_iv():
    assert fq.ige256_encrypt(FIPS197_PLAIN, FIPS197_KEY, bytes(32)) == FIPS197_CIPHER
    assert fq.ige256_decrypt(FIPS197_CIPHER, FIPS197_KEY, bytes(32)) == FIPS197_PLAIN


def _xor(a: bytes, b: bytes) -> bytes:
    return bytes(x ^ y for x, y in zip(a, b))


@pytest.mark.parametrize("op", OPS)
def test_iv_halves_have_their_own_roles(op):
    # bytes 0..15 are C[-1] and 16..31 are P[-1] in both directions
    fn, encrypt = OPS[op]
    src = FIPS197_PLAIN if encrypt else FIPS197_CIPHER
    dst = FIPS197_CIPHER if encrypt else FIPS197_PLAIN
    half = bytes(range(100, 116))
    before, after = (half + bytes(16), bytes(16) + half) if encrypt else (bytes(16) + half, half + bytes(16))
    # the half that enters before the cipher call, then the one XORed after it
    assert fn(_xor(src, half), FIPS197_KEY, before) == dst
    assert fn(src, FIPS197_KEY, after) == _xor(dst, half)


K32, IV32 = bytes(32), bytes(32)

ARG_ERRORS = [
    # (data, key, iv, exception, text, note)
    (b"x" * 32, bytes(31), IV32, ValueError, "Key must be 32 bytes", None),
    (b"x" * 32, bytes(33), IV32, ValueError, "Key must be 32 bytes", None),
    (b"x" * 32, b"", IV32, ValueError, "Key must be 32 bytes", None),
    (b"x" * 32, K32, bytes(16), ValueError, "IV must be 32 bytes", None),
    (b"x" * 32, K32, bytes(33), ValueError, "IV must be 32 bytes", None),
    (b"x" * 32, bytes(16), bytes(16), ValueError, "Key must be 32 bytes", None),
    (bytearray(32), bytes(31), IV32, TypeError, "'bytearray' object is not an instance of 'bytes'", "data"),
    (memoryview(bytes(32)), K32, IV32, TypeError, "'memoryview' object is not an instance of 'bytes'", "data"),
    (b"", bytearray(32), bytes(16), TypeError, "'bytearray' object is not an instance of 'bytes'", "key"),
    (b"", bytes(31), bytearray(32), TypeError, "'bytearray' object is not an instance of 'bytes'", "iv"),
    (None, None, None, TypeError, "'None' is not an instance of 'bytes'", "data"),
]


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("data,key,iv,exc,text,note", ARG_ERRORS)
def test_argument_errors_in_order(op, data, key, iv, exc, text, note):
    raises(lambda: OPS[op][0](data, key, iv), exc, text, note)


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("n", [48, 4096])
def test_inputs_unchanged_and_results_fresh(rng, op, n):
    fn = OPS[op][0]
    key, iv, data = rng.randbytes(32), rng.randbytes(32), rng.randbytes(n)
    saved = (bytes(bytearray(data)), bytes(bytearray(key)), bytes(bytearray(iv)))
    a = fn(data, key, iv)
    b = fn(data, key, iv)
    assert (data, key, iv) == saved
    assert a == b and a is not b and a is not data


def test_keywords_and_bytes_subclasses(rng):
    class B(bytes):
        pass

    key, iv, data = rng.randbytes(32), rng.randbytes(32), rng.randbytes(64)
    want = fq.ige256_encrypt(data, key, iv)
    assert fq.ige256_encrypt(iv=iv, key=key, data=data) == want
    got = fq.ige256_encrypt(B(data), B(key), B(iv))
    assert got == want and type(got) is bytes
    assert fq.ige256_decrypt(B(want), key, iv=B(iv)) == data


@pytest.mark.parametrize("a_blocks", [1, 2, 130])
@pytest.mark.parametrize("b_len", [0, 16, 37, 3000])
def test_continuation(rng, a_blocks, b_len):
    """Splitting at a block boundary and carrying C[-1] || P[-1] over gives
    the same bytes as one call, in both directions."""
    key, iv = rng.randbytes(32), rng.randbytes(32)
    a, b = rng.randbytes(16 * a_blocks), rng.randbytes(b_len)
    whole = fq.ige256_encrypt(a + b, key, iv)
    ca = fq.ige256_encrypt(a, key, iv)
    assert whole[: len(a)] == ca
    assert fq.ige256_encrypt(b, key, ca[-16:] + a[-16:]) == whole[len(a) :]

    # decrypting: B's IV is A's last ciphertext block, then A's last plaintext block
    ct = a + b
    whole = fq.ige256_decrypt(ct, key, iv)
    pa = fq.ige256_decrypt(a, key, iv)
    assert whole[: len(a)] == pa
    assert fq.ige256_decrypt(b, key, a[-16:] + pa[-16:]) == whole[len(a) :]


@pytest.mark.parametrize("blocks,flip_block", [(8, 0), (8, 3), (8, 7), (300, 1)])
def test_one_changed_byte_garbles_every_later_block(rng, blocks, flip_block):
    key, iv, plain = rng.randbytes(32), rng.randbytes(32), rng.randbytes(16 * blocks)
    ct = bytearray(fq.ige256_encrypt(plain, key, iv))
    ct[16 * flip_block + 5] ^= 0x01
    out = fq.ige256_decrypt(bytes(ct), key, iv)
    for i in range(blocks):
        same = out[16 * i : 16 * i + 16] == plain[16 * i : 16 * i + 16]
        assert same == (i < flip_block), i


@needs_ref
def test_sizes_up_and_down_on_one_thread(rng):
    # the thread's buffer grows, is dropped above 2 MiB, and is reused when
    # smaller; stale bytes from a longer call must never show
    key, iv = rng.randbytes(32), rng.randbytes(32)
    for n in [100, 50, 5, 0, 3000, 17, (3 << 20) + 1, 33, 2 << 20, 2049, 1]:
        data = rng.randbytes(n)
        got = fq.ige256_encrypt(data, key, iv)
        assert len(got) == n
        assert fq.ige256_decrypt(got, key, iv) == data
        if n <= 4096:
            assert got == ref.ige(data, key, iv, True), n


@needs_ref
@pytest.mark.skipif(not FREE_THREADED, reason="needs the free-threaded interpreter")
def test_many_threads_at_once(rng):
    threads, rounds = 12, 40
    sizes = [0, 15, 16, 100, 2047, 2048, 2049, 40000]
    cases = []  # per thread, every size, under its own key and IV
    for _ in range(threads):
        mine = []
        for n in sizes:
            key, iv, data = rng.randbytes(32), rng.randbytes(32), rng.randbytes(n)
            mine.append((key, iv, data, ref.ige(data, key, iv, True), ref.ige(data, key, iv, False)))
        cases.append(mine)
    failures = []

    def worker(t):
        mine = cases[t]
        for r in range(rounds):
            for key, iv, data, enc, dec in mine[r % len(mine) :] + mine[: r % len(mine)]:
                if fq.ige256_encrypt(data, key, iv) != enc or fq.ige256_decrypt(data, key, iv) != dec:
                    failures.append((t, len(data)))
                if fq.ige256_decrypt(enc, key, iv) != data:
                    failures.append((t, len(data), "round trip"))

    run_threads([functools.partial(worker, t) for t in range(threads)])
    assert failures == []

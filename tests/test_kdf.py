"""kdf against the hashlib reference, and which auth_key bytes matter."""

import pytest

import fernquartz as fq
import reference as ref


# A and B fit one padded block up to 19 bytes of msg_key, two up to 83 (hashed side
# by side), and are hashed one after the other beyond.
@pytest.mark.parametrize("msg_key_len", [0, 1, 15, 16, 17, 19, 20, 32, 64, 83, 84, 100, 200])
@pytest.mark.parametrize("outgoing", [True, False])
def test_matches_reference(rng, msg_key_len, outgoing):
    for _ in range(5):
        ak = rng.randbytes(256)
        mk = rng.randbytes(msg_key_len)
        key, iv = fq.kdf(ak, mk, outgoing)
        assert (key, iv) == ref.kdf(ak, mk, outgoing)
        assert type(key) is bytes and type(iv) is bytes and len(key) == len(iv) == 32


@pytest.mark.parametrize("n", [0, 255, 257, 128])
def test_auth_key_length(n):
    with pytest.raises(ValueError) as info:
        fq.kdf(bytes(n), bytes(16), True)
    assert str(info.value) == "auth_key must be 256 bytes"
    assert getattr(info.value, "__notes__", None) is None


def test_length_check_comes_after_all_conversions():
    with pytest.raises(TypeError):
        fq.kdf(bytes(5), bytes(16), 1)


def _flip(b: bytes, i: int) -> bytes:
    a = bytearray(b)
    a[i] ^= 0x80
    return bytes(a)


def test_directions_and_the_bytes_they_read(auth_key):
    mk = bytes(range(16))
    out, inc = fq.kdf(auth_key, mk, True), fq.kdf(auth_key, mk, False)
    assert out != inc
    for i in (128, 200, 255):
        changed = _flip(auth_key, i)
        assert fq.kdf(changed, mk, True) == out and fq.kdf(changed, mk, False) == inc
    changed = _flip(auth_key, 0)
    assert fq.kdf(changed, mk, True) != out and fq.kdf(changed, mk, False) == inc
    # incoming reads 8..43 and 48..83; outgoing 0..35 and 40..75
    changed = _flip(auth_key, 80)
    assert fq.kdf(changed, mk, True) == out and fq.kdf(changed, mk, False) != inc


def test_msg_key_is_hashed_whole(auth_key):
    a = fq.kdf(auth_key, bytes(16), True)
    b = fq.kdf(auth_key, bytes(17), True)
    assert a[0] != b[0] and a[1] != b[1]


def test_equal_arguments_give_equal_new_objects(auth_key):
    a = fq.kdf(auth_key, bytes(16), True)
    b = fq.kdf(auth_key, bytes(16), True)
    assert a == b and a is not b and a[0] is not b[0]

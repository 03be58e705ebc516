"""Typed use of every function, as a caller writes it: mypy --strict must
accept this file, and it runs against the installed module."""

import os

import numpy
from typing_extensions import assert_type

import fernquartz
from fernquartz import (
    ctr256_decrypt,
    ctr256_decrypt_batch,
    ctr256_decrypt_inplace,
    ctr256_encrypt,
    ctr256_encrypt_batch,
    ctr256_encrypt_inplace,
    ige256_decrypt,
    ige256_encrypt,
    kdf,
    pack_message,
    unpack_message,
)


class MsgId:
    """Integers are converted through __index__."""

    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value


class Key(bytes):
    """Subclasses of bytes are accepted wherever bytes are."""


class Position(bytearray):
    """Subclasses of bytearray are accepted wherever bytearray is."""


def main() -> None:
    key = Key(os.urandom(32))
    ige_iv = os.urandom(32)

    ct = ige256_encrypt(b"sixteen byte msg" * 2 + b"tail", key, ige_iv)
    assert_type(ct, bytes)
    assert ige256_decrypt(data=ct, key=key, iv=ige_iv) == b"sixteen byte msg" * 2 + b"tail"

    iv, state = bytearray(16), Position(1)
    first = ctr256_encrypt(b"hello, ", key, iv, state)
    assert_type(first, bytes)
    buf = bytearray(b"world")
    assert_type(ctr256_encrypt_inplace(buf, key, iv, state), None)
    iv2, state2 = bytearray(16), bytearray(1)
    assert ctr256_decrypt(first, key, iv2, state2) == b"hello, "
    ctr256_decrypt_inplace(data=buf, key=key, iv=iv2, state=state2)
    assert buf == b"world"

    sizes = bytearray((3).to_bytes(4, "little") + (2).to_bytes(4, "little"))
    ivs, states = bytearray(32), bytearray(2)
    flat = ctr256_encrypt_batch(b"abcde", sizes, key, ivs, states)
    assert_type(flat, bytes)
    assert ctr256_decrypt_batch(flat, sizes, key, bytearray(32), bytearray(2)) == b"abcde"

    auth_key, auth_key_id, session_id = os.urandom(256), os.urandom(8), os.urandom(8)
    aes_key, aes_iv = kdf(auth_key, os.urandom(16), outgoing=True)
    assert_type(aes_key, bytes)
    assert len(aes_key) == len(aes_iv) == 32
    # A numpy boolean scalar, such as a comparison of numpy values gives,
    # stands for a bool.
    msg_key = os.urandom(16)
    outgoing = numpy.int64(3) > 2
    assert kdf(auth_key, msg_key, outgoing) == kdf(auth_key, msg_key, True)
    assert kdf(auth_key, msg_key, numpy.False_) == kdf(auth_key, msg_key, False)

    envelope = pack_message(MsgId(0x5F00_0000_0000_0004), True, b"body", -1, session_id, auth_key, auth_key_id)
    assert_type(envelope, bytes)
    opened = unpack_message(envelope, session_id, auth_key, auth_key_id, incoming=False)
    assert_type(opened, tuple[int, int, int, bytes, int])
    msg_id, seq_no, length, body, _ = opened
    assert (msg_id, seq_no, length, body) == (0x5F00_0000_0000_0004, 1, 4, b"body")
    assert unpack_message(envelope, session_id, auth_key, auth_key_id, numpy.bool_(False)) == opened

    names: list[str] = fernquartz.__all__
    assert len(names) == 11


if __name__ == "__main__":
    main()
    print("usage: ran")

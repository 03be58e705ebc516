"""An MTProto 2.0 session's envelopes on fernquartz: pack what we send, open
what the server sends, and make the checks that `unpack_message` leaves to
the caller.

    python examples/envelope_session.py

packs a message, opens a server-direction envelope made by
`server_envelope` (for tests: `pack_message` makes client-direction ones
only) and shows what each rejection looks like.

What `unpack_message(packed, session_id, auth_key, auth_key_id)` does: it
checks auth_key_id, decrypts, checks msg_key (in constant time) and
session_id and that the body length fits, and returns a 5-tuple
`(msg_id, seq_no, length, body, rest)`, where `rest` is the number of
decrypted bytes after salt and session_id (the encrypted part's length
less 16). It does not check or return the salt, and does not look at the
padding, msg_id or seq_no. `Session.open` below does:

- the encrypted part is whole 16-byte blocks (unpack_message hashes a
  partial tail but leaves it undecrypted) and the padding,
  `rest - 16 - length`, is 12 to 1024 bytes;
- msg_id: a server's is 1 or 3 modulo 4, lies within 300 s before and
  30 s after our clock (corrected by the server's time), and is not one we
  have already accepted;
- seq_no: not negative; odd for a content-related message, when the caller
  knows (the body's constructor says);
- the salt: read from the first decrypted block with `kdf` and
  `ige256_decrypt`, after unpack_message has checked msg_key, for a caller
  that keeps track of the server's salts.
"""

from __future__ import annotations

import hashlib
import os
import struct
import time
from typing import NamedTuple

import fernquartz

# The time window for a server's msg_id, in seconds.
PAST, FUTURE = 300, 30


def as_int64(salt: int) -> int:
    """A salt as `pack_message` takes it, signed 64-bit, from an unsigned
    value (salts are often kept as 8 bytes or an unsigned integer)."""
    if not -(1 << 63) <= salt < 1 << 64:
        raise OverflowError("salt does not fit in 64 bits")
    return salt - (1 << 64) if salt >= 1 << 63 else salt


class Incoming(NamedTuple):
    msg_id: int
    seq_no: int
    body: bytes
    salt: int


def server_envelope(auth_key: bytes, session_id: bytes, salt: int, msg_id: int, seq_no: int, body: bytes,
                    padding: bytes | None = None) -> bytes:
    """An envelope in the server's direction, as a test server sends it.
    Its msg_key hashes auth_key bytes 96..127 (x = 8) with the plaintext, and
    kdf(..., outgoing=False) gives the AES key and IV; the padding makes the
    plaintext whole blocks, 12 to 27 bytes unless given."""
    head = struct.pack("<q8sqiI", as_int64(salt), session_id, msg_id, seq_no, len(body)) + body
    if padding is None:
        padding = os.urandom(12 + (-(len(head) + 12) % 16))
    plaintext = head + padding
    msg_key = hashlib.sha256(auth_key[96:128] + plaintext).digest()[8:24]
    key, iv = fernquartz.kdf(auth_key, msg_key, False)
    auth_key_id = hashlib.sha1(auth_key).digest()[-8:]
    return auth_key_id + msg_key + fernquartz.ige256_encrypt(plaintext, key, iv)


class Session:
    """One session under one authorization key. The clock is a parameter so
    that tests can set it."""

    def __init__(self, auth_key: bytes, *, salt: int = 0, session_id: bytes | None = None, clock=time.time):
        self.auth_key = auth_key
        self.auth_key_id = hashlib.sha1(auth_key).digest()[-8:]   # the low 64 bits of SHA-1(auth_key)
        self.session_id = session_id or os.urandom(8)
        self.salt = as_int64(salt)
        self.clock = clock
        self.time_offset = 0.0          # server time minus ours, from the server's first msg_id, say
        self._last_msg_id = 0
        self._content_related = 0
        self._accepted: dict[int, float] = {}

    def _now(self) -> float:
        return self.clock() + self.time_offset

    def new_msg_id(self) -> int:
        # About the time * 2^32, a multiple of 4 for a client, always growing.
        msg_id = int(self._now() * 2**32) & ~3
        self._last_msg_id = msg_id = max(msg_id, self._last_msg_id + 4)
        return msg_id

    def new_seq_no(self, content_related: bool) -> int:
        seq_no = 2 * self._content_related + int(content_related)
        self._content_related += int(content_related)
        return seq_no

    def pack(self, body: bytes, content_related: bool = True) -> tuple[int, bytes]:
        """(msg_id, envelope) of an outgoing message."""
        msg_id = self.new_msg_id()
        envelope = fernquartz.pack_message(msg_id, self.new_seq_no(content_related), body, self.salt,
                                           self.session_id, self.auth_key, self.auth_key_id)
        return msg_id, envelope

    def open(self, packed: bytes, content_related: bool | None = None) -> Incoming:
        """An incoming envelope's fields, after unpack_message's checks
        (its ValueErrors pass through) and the caller's own."""
        msg_id, seq_no, length, body, rest = fernquartz.unpack_message(
            packed, self.session_id, self.auth_key, self.auth_key_id)
        if (len(packed) - 24) % 16:
            raise ValueError("encrypted part not a whole number of blocks")
        if not 12 <= rest - 16 - length <= 1024:
            raise ValueError(f"padding of {rest - 16 - length} bytes")
        if msg_id % 4 not in (1, 3):
            raise ValueError("not a server msg_id")
        now = self._now()
        if not now - PAST <= msg_id / 2**32 <= now + FUTURE:
            raise ValueError("msg_id outside the time window")
        for old in [m for m, t in self._accepted.items() if t < now - PAST]:
            del self._accepted[old]
        if msg_id in self._accepted:
            raise ValueError("msg_id already seen")
        if seq_no < 0 or (content_related is not None and seq_no % 2 != content_related):
            raise ValueError("seq_no does not fit the message")
        self._accepted[msg_id] = now
        # The salt: the first 8 bytes of the first block, which IGE decrypts
        # with the IV alone. msg_key is checked, so this block is the server's.
        key, iv = fernquartz.kdf(self.auth_key, packed[8:24], False)
        salt = struct.unpack("<q", fernquartz.ige256_decrypt(packed[24:40], key, iv)[:8])[0]
        return Incoming(msg_id, seq_no, body, salt)


def demo() -> None:
    auth_key = os.urandom(256)
    session = Session(auth_key, salt=0xFEDC_BA98_7654_3210)     # an unsigned salt, taken as signed
    msg_id, envelope = session.pack(b"\x00" * 20)
    print(f"packed msg_id {msg_id:#x}: {len(envelope)} bytes")
    # Our own envelope opens with incoming=False.
    assert fernquartz.unpack_message(envelope, session.session_id, auth_key, session.auth_key_id,
                                     incoming=False)[3] == b"\x00" * 20

    reply_id = (int(time.time() * 2**32) & ~3) | 1          # a server's response: 1 modulo 4
    reply = server_envelope(auth_key, session.session_id, 0x1122_3344_5566_7788, reply_id, 1, b"pong" * 3)
    got = session.open(reply, content_related=True)
    assert (got.msg_id, got.seq_no, got.body, got.salt) == (reply_id, 1, b"pong" * 3, 0x1122_3344_5566_7788)
    print(f"opened msg_id {got.msg_id:#x}, seq_no {got.seq_no}, salt {got.salt:#x}: {got.body!r}")

    for what, packed in [
            ("the same msg_id again", reply),
            ("a client's msg_id", server_envelope(auth_key, session.session_id, 0, reply_id + 3, 1, b"x" * 4)),
            ("padding of 8 bytes", server_envelope(auth_key, session.session_id, 0, reply_id + 4, 1, b"x" * 8,
                                                   padding=bytes(8))),
            ("one changed byte", reply[:-1] + bytes([reply[-1] ^ 1]))]:
        try:
            session.open(packed)
        except ValueError as e:
            print(f"{what}: ValueError: {e}")
        else:
            raise AssertionError(f"{what} was accepted")


if __name__ == "__main__":
    demo()

# Types of the fernquartz extension module. The module itself carries no
# annotations (a single shared object cannot hold inline types); these
# stubs ship beside it in the same wheel. Parameter types are those the
# module accepts at run time: bytes where it reads, bytearray where it
# writes back, SupportsIndex where an integer goes through __index__.
from typing import Literal, Protocol, SupportsIndex, TypeAlias

class _NumpyBool(Protocol):
    # numpy's boolean scalar (numpy.bool_, numpy.bool in numpy 2), which the
    # module takes as a bool, described by its shape so that the stubs need
    # no numpy: a scalar (no dimensions) whose item is a bool. No other
    # numpy scalar's item is a bool, and arrays have dimensions.
    @property
    def ndim(self) -> Literal[0]: ...
    def item(self) -> bool: ...

# The bool parameters: True or False, or a numpy boolean scalar; not an int.
_Bool: TypeAlias = bool | _NumpyBool

__all__ = [
    "ige256_encrypt",
    "ige256_decrypt",
    "ctr256_encrypt",
    "ctr256_decrypt",
    "ctr256_encrypt_inplace",
    "ctr256_decrypt_inplace",
    "ctr256_encrypt_batch",
    "ctr256_decrypt_batch",
    "kdf",
    "pack_message",
    "unpack_message",
]

def ige256_encrypt(data: bytes, key: bytes, iv: bytes) -> bytes:
    """AES-256-IGE encryption of the whole 16-byte blocks of data.

    key is 32 bytes; iv is 32 bytes: bytes 0..15 the ciphertext block taken
    to precede the first block, bytes 16..31 the plaintext block taken to
    precede it. Returns len(data) bytes; the last len(data) % 16 bytes are
    copied unchanged, so they stay in clear (data under 16 bytes comes back
    as it was). MTProto always pads to whole blocks: pad your own data
    before encrypting it. Neither data nor iv is changed.

    Raises ValueError "Key must be 32 bytes" or "IV must be 32 bytes".
    """

def ige256_decrypt(data: bytes, key: bytes, iv: bytes) -> bytes:
    """AES-256-IGE decryption of the whole 16-byte blocks of data.

    The same key and iv as for ige256_encrypt give the input back. The last
    len(data) % 16 bytes are copied unchanged: ige256_encrypt left them in
    clear (MTProto always pads to whole blocks).

    Raises ValueError "Key must be 32 bytes" or "IV must be 32 bytes".
    """

def ctr256_encrypt(src: bytes, key: bytes, iv: bytearray, state: bytearray) -> bytes:
    """AES-256-CTR over src from the position held in iv and state.

    iv is the 16-byte counter block (a 128-bit big-endian counter); byte 0
    of state (at least 1 byte) is the offset 0..15 into its keystream, a
    value above 15 counting as 0. Both are advanced in place, so the next
    call goes on with the same stream. Returns len(src) bytes.

    Raises ValueError "Key must be 32 bytes" or "IV must be 16 bytes".
    """

def ctr256_decrypt(src: bytes, key: bytes, iv: bytearray, state: bytearray) -> bytes:
    """AES-256-CTR over src: the same operation as ctr256_encrypt.

    Raises ValueError "Key must be 32 bytes" or "IV must be 16 bytes".
    """

def ctr256_encrypt_inplace(data: bytearray, key: bytes, iv: bytearray, state: bytearray) -> None:
    """AES-256-CTR over data, written back into data; returns None.

    The position in iv and state is read and advanced as by ctr256_encrypt.

    Raises ValueError "Key must be 32 bytes" or "IV must be 16 bytes".
    """

def ctr256_decrypt_inplace(data: bytearray, key: bytes, iv: bytearray, state: bytearray) -> None:
    """AES-256-CTR over data, written back into data: the same operation
    as ctr256_encrypt_inplace.

    Raises ValueError "Key must be 32 bytes" or "IV must be 16 bytes".
    """

def ctr256_encrypt_batch(data_flat: bytes, sizes: bytearray, key: bytes, ivs: bytearray, states: bytearray) -> bytes:
    """AES-256-CTR over n independent streams under one key, n = len(states).

    data_flat holds the items back to back; sizes holds their lengths as
    4-byte little-endian unsigned values (4*n bytes); ivs holds their
    16-byte counter blocks (16*n bytes); states holds one offset byte per
    item. Every item's position is advanced in ivs and states. Returns
    len(data_flat) bytes; bytes after the last item are copied unchanged.
    An empty states returns b"" at once.

    Raises ValueError "Key must be 32 bytes", "ivs must be 16*n bytes",
    "sizes must be 4*n bytes", "total data size overflow" or
    "data_flat too short for given sizes".
    """

def ctr256_decrypt_batch(data_flat: bytes, sizes: bytearray, key: bytes, ivs: bytearray, states: bytearray) -> bytes:
    """AES-256-CTR over n independent streams: the same operation as
    ctr256_encrypt_batch.

    Raises ValueError "Key must be 32 bytes", "ivs must be 16*n bytes",
    "sizes must be 4*n bytes", "total data size overflow" or
    "data_flat too short for given sizes".
    """

def kdf(auth_key: bytes, msg_key: bytes, outgoing: _Bool) -> tuple[bytes, bytes]:
    """The MTProto 2.0 AES-256 key and IGE IV of a message: (key, iv).

    auth_key is the 256-byte authorization key; msg_key (normally 16 bytes,
    any length is hashed whole) selects the message; outgoing True is the
    client-to-server direction. Both results are 32 bytes.

    Raises ValueError "auth_key must be 256 bytes".
    """

def pack_message(
    msg_id: SupportsIndex,
    seq_no: SupportsIndex,
    body: bytes,
    salt: SupportsIndex,
    session_id: bytes,
    auth_key: bytes,
    auth_key_id: bytes,
) -> bytes:
    """An encrypted MTProto 2.0 message envelope, in the outgoing direction.

    msg_id and salt are signed 64-bit, seq_no signed 32-bit; session_id and
    auth_key_id are 8 bytes, auth_key 256 bytes. Returns auth_key_id,
    msg_key and the AES-256-IGE ciphertext of salt, session_id, msg_id,
    seq_no, len(body), body and 12 to 27 random padding bytes.

    Raises ValueError "auth_key must be 256 bytes", "auth_key_id must be
    8 bytes" or "session_id must be 8 bytes"; OverflowError for integers
    out of range.
    """

def unpack_message(
    packed: bytes,
    session_id: bytes,
    auth_key: bytes,
    auth_key_id: bytes,
    incoming: _Bool = True,
) -> tuple[int, int, int, bytes, int]:
    """Checks and opens an MTProto 2.0 message envelope.

    incoming True (the default) opens envelopes from the server; False
    opens our own (those of pack_message). Returns (msg_id, seq_no,
    body length, body, number of decrypted bytes after salt and session_id).

    Raises ValueError "auth_key must be 256 bytes", "auth_key_id must be
    8 bytes", "packed data too short", "auth_key_id mismatch",
    "msg_key mismatch", "session_id mismatch", "negative body length" or
    "body length exceeds decrypted data".
    """

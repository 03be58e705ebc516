"""Independent references for the tests: the MTProto 2.0 key schedule on
hashlib, IGE and CTR on OpenSSL's AES (through the `cryptography` package,
or through ctypes where that package does not install), and the envelope
built from those. Slow and simple on purpose."""

import hashlib
import struct

from position import advanced

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    def ecb(key: bytes, encrypt: bool = True):
        c = Cipher(algorithms.AES(key), modes.ECB())
        return c.encryptor() if encrypt else c.decryptor()

    def ctr_cipher(key: bytes, counter: bytes):
        return Cipher(algorithms.AES(key), modes.CTR(bytes(counter))).encryptor()

    def cbc(key: bytes, iv: bytes, encrypt: bool = True):
        c = Cipher(algorithms.AES(key), modes.CBC(bytes(iv)))
        return c.encryptor() if encrypt else c.decryptor()

    BACKEND = "cryptography"
except ImportError:  # free-threaded 3.13: no wheel, and cffi does not build there
    from openssl_ref import cbc, ecb  # noqa: F401  (cbc: the same names as above)
    from openssl_ref import ctr as ctr_cipher

    BACKEND = "libcrypto via ctypes"


def sha256(*parts: bytes) -> bytes:
    return hashlib.sha256(b"".join(parts)).digest()


def kdf(auth_key: bytes, msg_key: bytes, outgoing: bool):
    x = 0 if outgoing else 8
    a = sha256(msg_key, auth_key[x : x + 36])
    b = sha256(auth_key[40 + x : 76 + x], msg_key)
    return a[:8] + b[8:24] + a[24:], b[:8] + a[8:24] + b[24:]


def msg_key(auth_key: bytes, plaintext: bytes, outgoing: bool) -> bytes:
    x = 0 if outgoing else 8
    return sha256(auth_key[88 + x : 120 + x], plaintext)[8:24]


def _xor(a: bytes, b: bytes) -> bytes:
    return bytes(x ^ y for x, y in zip(a, b))


def ige(data: bytes, key: bytes, iv: bytes, encrypt: bool) -> bytes:
    """IGE over the whole blocks; the tail is copied unchanged."""
    e = ecb(key, encrypt)
    prev_c, prev_p = iv[:16], iv[16:]
    out = bytearray()
    whole = len(data) // 16 * 16
    for i in range(0, whole, 16):
        block = data[i : i + 16]
        if encrypt:
            c = _xor(e.update(_xor(block, prev_c)), prev_p)
            prev_p, prev_c = block, c
            out += c
        else:
            p = _xor(e.update(_xor(block, prev_p)), prev_c)
            prev_c, prev_p = block, p
            out += p
    return bytes(out) + data[whole:]


def ctr(data: bytes, key: bytes, counter: bytes, offset: int):
    """CTR from (counter, offset) through OpenSSL's CTR; returns the output
    and the advanced (counter, offset)."""
    if offset > 15:
        offset = 0
    out = ctr_cipher(key, counter).update(bytes(offset) + bytes(data))[offset:]
    return (out, *advanced(counter, offset, len(data)))


def padded_length(body_len: int) -> int:
    return (body_len + 59) & ~15


def plaintext(msg_id: int, seq_no: int, body: bytes, salt: int, session_id: bytes, padding: bytes) -> bytes:
    return struct.pack("<q8sqiI", salt, session_id, msg_id, seq_no, len(body)) + body + padding


def seal(plain: bytes, auth_key: bytes, auth_key_id: bytes, outgoing: bool) -> bytes:
    """An envelope around a ready plaintext (a whole number of blocks)."""
    mk = msg_key(auth_key, plain, outgoing)
    key, iv = kdf(auth_key, mk, outgoing)
    return auth_key_id + mk + ige(plain, key, iv, encrypt=True)


def open_plaintext(envelope: bytes, auth_key: bytes, outgoing: bool) -> bytes:
    key, iv = kdf(auth_key, envelope[8:24], outgoing)
    return ige(envelope[24:], key, iv, encrypt=False)

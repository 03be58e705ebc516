"""What a Python user has without fernquartz: the peers of the benchmarks.

AES-256-CBC and -CTR through the `cryptography` package and through
PyCryptodome (the other library users pick), AES-256-IGE built in Python on
cryptography's AES-ECB (one block at a time, as the chain demands), and the
MTProto 2.0 envelope and key derivation from hashlib's SHA-256 and that IGE.
These are benchmark references, not hardened code: nothing here is wiped.
"""

import hashlib
import hmac
import os
import struct

from Crypto.Cipher import AES as _PCD_AES
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

_AES = algorithms.AES
_sha256 = hashlib.sha256
_PCD_CTR = _PCD_AES.MODE_CTR
_PCD_CBC = _PCD_AES.MODE_CBC
_pcd_new = _PCD_AES.new


def cbc_encrypt_new(data, key, iv16):
    """AES-256-CBC encryption with a new encryptor, as one call would do it."""
    enc = Cipher(_AES(key), modes.CBC(iv16)).encryptor()
    out = enc.update(data)
    enc.finalize()
    return out


def ctr_new(data, key, iv16):
    """AES-256-CTR with a new encryptor per call."""
    return Cipher(_AES(key), modes.CTR(iv16)).encryptor().update(data)


def ctr_long_lived(key, iv16):
    """The update method of one AES-256-CTR encryptor kept across calls."""
    return Cipher(_AES(key), modes.CTR(iv16)).encryptor().update


def pcd_cbc_encrypt_new(data, key, iv16):
    """PyCryptodome's AES-256-CBC encryption with a new cipher per call."""
    return _pcd_new(key, _PCD_CBC, iv=iv16).encrypt(data)


def pcd_ctr_new(data, key, iv16):
    """PyCryptodome's AES-256-CTR with a new cipher per call. An empty nonce
    makes the whole 16-byte block the counter, as in fernquartz."""
    return _pcd_new(key, _PCD_CTR, nonce=b"", initial_value=iv16).encrypt(data)


def pcd_ctr_long_lived(key, iv16):
    """The encrypt method of one PyCryptodome AES-256-CTR cipher kept across calls."""
    return _pcd_new(key, _PCD_CTR, nonce=b"", initial_value=iv16).encrypt


def pycryptodome_version():
    import Crypto
    return Crypto.__version__


def ige_encrypt(data, key, iv):
    """IGE over AES-ECB, C[i] = E(P[i] ^ C[i-1]) ^ P[i-1]; the tail is copied."""
    ecb = Cipher(_AES(key), modes.ECB()).encryptor().update
    c_prev = int.from_bytes(iv[:16], "big")
    p_prev = int.from_bytes(iv[16:32], "big")
    whole = len(data) & ~15
    out = bytearray()
    for i in range(0, whole, 16):
        p = int.from_bytes(data[i:i + 16], "big")
        c = int.from_bytes(ecb((p ^ c_prev).to_bytes(16, "big")), "big") ^ p_prev
        out += c.to_bytes(16, "big")
        c_prev, p_prev = c, p
    out += data[whole:]
    return bytes(out)


def ige_decrypt(data, key, iv):
    """IGE decryption over AES-ECB, P[i] = D(C[i] ^ P[i-1]) ^ C[i-1]."""
    ecb = Cipher(_AES(key), modes.ECB()).decryptor().update
    c_prev = int.from_bytes(iv[:16], "big")
    p_prev = int.from_bytes(iv[16:32], "big")
    whole = len(data) & ~15
    out = bytearray()
    for i in range(0, whole, 16):
        c = int.from_bytes(data[i:i + 16], "big")
        p = int.from_bytes(ecb((c ^ p_prev).to_bytes(16, "big")), "big") ^ c_prev
        out += p.to_bytes(16, "big")
        c_prev, p_prev = c, p
    out += data[whole:]
    return bytes(out)


def kdf(auth_key, msg_key, outgoing):
    """The MTProto 2.0 AES key and IGE IV from an auth key and a msg_key."""
    x = 0 if outgoing else 8
    a = _sha256(msg_key + auth_key[x:x + 36]).digest()
    b = _sha256(auth_key[40 + x:76 + x] + msg_key).digest()
    return a[:8] + b[8:24] + a[24:32], b[:8] + a[8:24] + b[24:32]


def pack_message(msg_id, seq_no, body, salt, session_id, auth_key, auth_key_id, outgoing=True):
    """An envelope: auth_key_id, msg_key, IGE of the padded plaintext.

    outgoing=False builds the envelope the other side would send, so that
    unpack_message can be benchmarked with its default direction.
    """
    x = 0 if outgoing else 8
    n = len(body)
    p = (n + 59) & ~15
    plain = struct.pack("<q8sqiI", salt, session_id, msg_id, seq_no, n) + body + os.urandom(p - 32 - n)
    msg_key = _sha256(auth_key[88 + x:120 + x] + plain).digest()[8:24]
    key, iv = kdf(auth_key, msg_key, outgoing)
    return auth_key_id + msg_key + ige_encrypt(plain, key, iv)


def unpack_message(packed, session_id, auth_key, auth_key_id, incoming=True):
    """Opens an envelope with the checks of fernquartz.unpack_message."""
    if len(auth_key) != 256:
        raise ValueError("auth_key must be 256 bytes")
    if len(auth_key_id) != 8:
        raise ValueError("auth_key_id must be 8 bytes")
    if len(packed) < 24:
        raise ValueError("packed data too short")
    if packed[:8] != auth_key_id:
        raise ValueError("auth_key_id mismatch")
    x = 8 if incoming else 0
    msg_key = packed[8:24]
    key, iv = kdf(auth_key, msg_key, not incoming)
    plain = ige_decrypt(packed[24:], key, iv)
    e = len(plain)
    if e < 32:
        raise ValueError("msg_key mismatch")
    if not hmac.compare_digest(_sha256(auth_key[88 + x:120 + x] + plain).digest()[8:24], msg_key):
        raise ValueError("msg_key mismatch")
    if plain[8:16] != session_id:
        raise ValueError("session_id mismatch")
    msg_id, seq_no, n = struct.unpack_from("<qii", plain, 16)
    if n < 0:
        raise ValueError("negative body length")
    if n + 32 > e:
        raise ValueError("body length exceeds decrypted data")
    return msg_id, seq_no, n, plain[32:32 + n], e - 16

"""AES-256 ECB/CTR/CBC straight from the system's OpenSSL (libcrypto) via
ctypes, for interpreters where the `cryptography` package does not install
(free-threaded CPython 3.13). The same library `cryptography` wraps."""

import ctypes
import ctypes.util

_names = [ctypes.util.find_library("crypto"), "libcrypto.so.3", "libcrypto.so"]
_lib = None
for _n in _names:
    if not _n:
        continue
    try:
        _lib = ctypes.CDLL(_n)
        break
    except OSError:
        pass
if _lib is None:
    raise ImportError("libcrypto not found")

_vp = ctypes.c_void_p
_lib.EVP_CIPHER_CTX_new.restype = _vp
_lib.EVP_CIPHER_CTX_free.argtypes = [_vp]
for _f in ("EVP_aes_256_ecb", "EVP_aes_256_ctr", "EVP_aes_256_cbc"):
    getattr(_lib, _f).restype = _vp
_lib.EVP_CipherInit_ex.argtypes = [_vp, _vp, _vp, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
_lib.EVP_CIPHER_CTX_set_padding.argtypes = [_vp, ctypes.c_int]
_lib.EVP_CipherUpdate.argtypes = [_vp, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int), ctypes.c_char_p, ctypes.c_int]


class _Context:
    def __init__(self, mode: str, key: bytes, iv, encrypt: bool):
        if len(key) != 32:
            raise ValueError("AES-256 needs a 32-byte key")
        self._ctx = _lib.EVP_CIPHER_CTX_new()
        cipher = getattr(_lib, f"EVP_aes_256_{mode}")()
        if not _lib.EVP_CipherInit_ex(self._ctx, cipher, None, key, iv, 1 if encrypt else 0):
            raise RuntimeError("EVP_CipherInit_ex failed")
        _lib.EVP_CIPHER_CTX_set_padding(self._ctx, 0)

    def update(self, data: bytes) -> bytes:
        out = ctypes.create_string_buffer(len(data) + 32)
        n = ctypes.c_int(0)
        if not _lib.EVP_CipherUpdate(self._ctx, out, ctypes.byref(n), bytes(data), len(data)):
            raise RuntimeError("EVP_CipherUpdate failed")
        return out.raw[: n.value]

    def __del__(self):
        ctx, self._ctx = getattr(self, "_ctx", None), None
        if ctx:
            _lib.EVP_CIPHER_CTX_free(ctx)


def ecb(key: bytes, encrypt: bool = True) -> _Context:
    return _Context("ecb", key, None, encrypt)


def ctr(key: bytes, counter: bytes) -> _Context:
    return _Context("ctr", key, bytes(counter), True)


def cbc(key: bytes, iv: bytes, encrypt: bool = True) -> _Context:
    return _Context("cbc", key, bytes(iv), encrypt)

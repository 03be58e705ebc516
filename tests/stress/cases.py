"""The catalogue of calls that the thread stress and the leak driver repeat:
for every function, success cases (short, at the 2048-byte detach threshold,
large) and every error it can raise from Python (binding and conversion
errors, each reachable ValueError text, the InternalFault of an empty
state), each with its outcome computed once on one thread."""

import functools
import hashlib
import os
import random
import struct
import sys

import fernquartz as fq

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import catalogue  # noqa: E402  tests/catalogue.py

FUNCTIONS = tuple(catalogue.NAMES)

FAULT = "native_runtime.InternalFault"
FAULT_EMPTY_STATE = "index out of bounds: the len is 0 but the index is 0"


def qualname(t):
    return f"{t.__module__}.{t.__qualname__}"


def outcome(call):
    """("ok", result) or ("raised", exception class, text, notes)."""
    try:
        return ("ok", call())
    except BaseException as e:  # InternalFault derives from BaseException
        return ("raised", qualname(type(e)), str(e), tuple(getattr(e, "__notes__", ())))


def _nothing():
    return ()


class Case:
    """One call shape. make() returns (call, read): call runs the function on
    fresh copies of its mutable arguments, read gives their contents after."""

    __slots__ = ("family", "label", "make", "kind", "text", "note", "normalize", "weight", "expected")

    def __init__(self, family, label, make, kind="ok", text=None, note=None, normalize=None, weight=1.0):
        self.family = family
        self.label = label
        self.make = make
        self.kind = kind  # "ok", or the exception's qualified name
        self.text = text  # the exact message, where it is ours to fix
        self.note = note
        self.normalize = normalize
        self.weight = weight
        self.expected = None

    def run(self):
        call, read = self.make()
        got = outcome(call)
        if self.normalize is not None and got[0] == "ok":
            got = ("ok", self.normalize(got[1]))
        return got, read()

    def settle(self):
        """Runs once on this thread, keeps the outcome, and checks that the
        catalogue says the same; returns a complaint or None."""
        self.expected = self.run()
        (status, *rest) = self.expected[0]
        if self.kind == "ok":
            return None if status == "ok" else f"{self.label}: expected success, got {self.expected[0]}"
        if status != "raised" or rest[0] != self.kind:
            return f"{self.label}: expected {self.kind}, got {_short(self.expected[0])}"
        if self.text is not None and rest[1] != self.text:
            return f"{self.label}: text {rest[1]!r}, expected {self.text!r}"
        notes = () if self.note is None else (f"while processing '{self.note}'",)
        if rest[2] != notes:
            return f"{self.label}: notes {rest[2]!r}, expected {notes!r}"
        return None


def _short(o):
    r = repr(o)
    return r if len(r) < 200 else r[:200] + "..."


def fixed(fn, *args, **kw):
    """make() for a call whose arguments are all immutable. Calls are
    partial objects, so that calling one adds no Python frame."""
    call = functools.partial(fn, *args, **kw)

    def make():
        return call, _nothing

    return make


# --------------------------------------------------------------- material ---


class Material:
    """Keys, envelopes and data shared (read only) by every thread."""

    def __init__(self, seed, big):
        r = random.Random(seed)
        self.r = r
        self.auth_keys = [r.randbytes(256) for _ in range(2)]
        self.auth_key_ids = [r.randbytes(8) for _ in range(2)]
        self.session_ids = [r.randbytes(8) for _ in range(2)]
        self.keys = [r.randbytes(32) for _ in range(2)]
        self.ige_ivs = [r.randbytes(32) for _ in range(2)]
        self.pool = r.randbytes(max(big, 70000) + 64)
        self.big = big
        # Counters near the 2^32, 2^64 and 2^128 carries, and plain ones.
        self.counters = [
            r.randbytes(16),
            r.randbytes(12) + b"\xff\xff\xff\xfe",
            r.randbytes(8) + b"\xff" * 7 + b"\xf0",
            b"\xff" * 15 + b"\xfd",
        ]

    def data(self, n, at=0):
        return self.pool[at : at + n]


def seal(auth_key, auth_key_id, plaintext, outgoing):
    """An envelope around a whole-block plaintext of our choosing, so that the
    checks after decryption can be reached with a valid msg_key."""
    x = 0 if outgoing else 8
    msg_key = hashlib.sha256(auth_key[88 + x : 120 + x] + plaintext).digest()[8:24]
    key, iv = fq.kdf(auth_key, msg_key, outgoing)
    return auth_key_id + msg_key + fq.ige256_encrypt(plaintext, key, iv)


def plaintext(salt, session_id, msg_id, seq_no, length_field, body, pad_to=16):
    head = struct.pack("<q8sqiI", salt, session_id, msg_id, seq_no, length_field & 0xFFFFFFFF)
    p = head + body
    p += bytes(12 + (-(len(p) + 12)) % pad_to)
    return p


# ------------------------------------------------------------ the cases ---


def success_cases(m, sizes):
    """Success paths of every function over the given data sizes."""
    out = []
    ak, akid, sid = m.auth_keys[0], m.auth_key_ids[0], m.session_ids[0]

    def w(n):  # large calls are slow under the sanitizers: pick them less
        return 1.0 if n <= 5000 else (0.25 if n <= 70000 else 0.03)

    for i, outgoing in enumerate((True, False)):
        for mk_len in (16, 0, 40):
            mk = m.data(mk_len, 100 * i)
            out.append(Case("kdf", f"kdf/{outgoing}/{mk_len}", fixed(fq.kdf, m.auth_keys[i], mk, outgoing)))
    out.append(Case("kdf", "kdf/keywords", fixed(fq.kdf, outgoing=False, msg_key=m.data(16), auth_key=ak)))
    out.append(Case("kdf", "kdf/numpy-bool_", fixed(fq.kdf, ak, m.data(16), _numpy_like("bool_", lambda self: True)())))

    for n in sizes:
        for name in ("ige256_encrypt", "ige256_decrypt"):
            fn = getattr(fq, name)
            out.append(Case(name, f"{name}/{n}", fixed(fn, m.data(n, 3), m.keys[n % 2], m.ige_ivs[n % 2]), weight=w(n)))

    for n in sizes:
        body = m.data(n, 7)

        def norm(r, ak=ak, akid=akid, sid=sid):
            return (len(r), r[:8], fq.unpack_message(r, sid, ak, akid, False))

        args = (0x5F00_0000_0000_0004 + n, n % 1000, body, -12345 - n, sid, ak, akid)
        out.append(Case("pack_message", f"pack_message/{n}", fixed(fq.pack_message, *args), normalize=norm, weight=w(n)))
        env = seal(ak, akid, plaintext(7, sid, 1000 + n, 2 * n + 1, n, body), outgoing=False)
        out.append(Case("unpack_message", f"unpack_message/{n}", fixed(fq.unpack_message, env, sid, ak, akid), weight=w(n)))
        env_out = seal(ak, akid, plaintext(8, sid, -n, -1, n, body), outgoing=True)
        out.append(Case("unpack_message", f"unpack_message/outgoing/{n}",
                        fixed(fq.unpack_message, env_out, sid, ak, akid, incoming=False), weight=w(n)))

    for n in sizes:
        src = m.data(n, 11)
        for j, start in enumerate((0, 5, 15, 200)):
            counter = m.counters[(n + j) % len(m.counters)]
            key = m.keys[j % 2]
            for name in ("ctr256_encrypt", "ctr256_decrypt"):
                out.append(Case(name, f"{name}/{n}/{start}", _ctr_make(getattr(fq, name), src, key, counter, start, False),
                                weight=w(n)))
            for name in ("ctr256_encrypt_inplace", "ctr256_decrypt_inplace"):
                out.append(Case(name, f"{name}/{n}/{start}", _ctr_make(getattr(fq, name), src, key, counter, start, True),
                                weight=w(n)))

    r = random.Random(len(sizes))
    top = max(sizes)
    layouts = [[0], [1], [17, 0, 2048], [r.randint(0, 3000) for _ in range(40)], [r.randint(0, 20) for _ in range(300)]]
    if top > 70000:
        layouts.append([top, 5])
    for k, layout in enumerate(layouts):
        total = sum(layout)
        flat = m.data(total + 5, 13)  # five bytes past the last item
        sizes_ba = bytearray(b"".join(s.to_bytes(4, "little") for s in layout))
        ivs0 = b"".join(m.counters[(k + i) % len(m.counters)][:12] + i.to_bytes(4, "big") for i in range(len(layout)))
        states0 = bytes(r.choice((0, 3, 15, 16, 255)) for _ in layout)
        for name in ("ctr256_encrypt_batch", "ctr256_decrypt_batch"):
            out.append(Case(name, f"{name}/{len(layout)}x/{total}", _batch_make(getattr(fq, name), flat, sizes_ba, m.keys[k % 2], ivs0, states0),
                            weight=w(total)))
        # The same sizes object serves every thread: the batch only reads it.
    for name in ("ctr256_encrypt_batch", "ctr256_decrypt_batch"):
        out.append(Case(name, f"{name}/empty", _batch_make(getattr(fq, name), b"abc", bytearray(3), m.keys[0], b"", b"")))
    return out


def _ctr_make(fn, src, key, counter, start, inplace):
    state0 = bytes([start, 0x77]) if start == 5 else bytes([start])  # a longer state keeps its other bytes

    if inplace:
        def make():
            data, iv, st = bytearray(src), bytearray(counter), bytearray(state0)
            return functools.partial(fn, data, key, iv, st), (lambda: (bytes(data), bytes(iv), bytes(st)))
    else:
        def make():
            iv, st = bytearray(counter), bytearray(state0)
            return functools.partial(fn, src, key, iv, st), (lambda: (bytes(iv), bytes(st)))
    return make


def _batch_make(fn, flat, sizes_ba, key, ivs0, states0):
    def make():
        ivs, states = bytearray(ivs0), bytearray(states0)
        return functools.partial(fn, flat, sizes_ba, key, ivs, states), (lambda: (bytes(ivs), bytes(states)))
    return make


def _numpy_like(name, to_bool=None):
    ns = {"__module__": "numpy"}
    if to_bool is not None:
        ns["__bool__"] = to_bool
    return type(name, (), ns)


def _raise_zero(self):
    return 1 // 0


def error_cases(m):
    """Every error each function can raise from Python, once each."""
    ak, akid, sid = m.auth_keys[0], m.auth_key_ids[0], m.session_ids[0]
    key, mk, ige_iv = m.keys[0], m.data(16), m.ige_ivs[0]
    c = []

    def add(family, label, make, kind, text=None, note=None):
        c.append(Case(family, f"{family}/{label}", make, kind=kind, text=text, note=note))

    TE, VE, OE = "builtins.TypeError", "builtins.ValueError", "builtins.OverflowError"

    # Binding (every function binds the same way; kdf and unpack_message
    # cover the required-only and the optional-parameter forms).
    add("kdf", "missing-all", fixed(fq.kdf), TE, "kdf() missing 3 required positional arguments: 'auth_key', 'msg_key', and 'outgoing'")
    add("kdf", "missing-one", fixed(fq.kdf, ak, mk), TE, "kdf() missing 1 required positional argument: 'outgoing'")
    add("kdf", "too-many", fixed(fq.kdf, ak, mk, True, 1), TE, "kdf() takes 3 positional arguments but 4 were given")
    add("kdf", "multiple", fixed(fq.kdf, ak, mk, True, auth_key=ak), TE, "kdf() got multiple values for argument 'auth_key'")
    add("kdf", "unexpected", fixed(fq.kdf, ak, mk, True, flag=1), TE, "kdf() got an unexpected keyword argument 'flag'")
    add("unpack_message", "too-many", fixed(fq.unpack_message, b"", sid, ak, akid, True, 1), TE,
        "unpack_message() takes from 4 to 5 positional arguments but 6 were given")
    # Conversion, with the note naming the argument.
    add("kdf", "auth_key-str", fixed(fq.kdf, "x", mk, True), TE, "'str' object is not an instance of 'bytes'", "auth_key")
    add("kdf", "auth_key-None", fixed(fq.kdf, None, mk, True), TE, "'None' is not an instance of 'bytes'", "auth_key")
    add("kdf", "msg_key-bytearray", fixed(fq.kdf, ak, bytearray(16), True), TE, "'bytearray' object is not an instance of 'bytes'", "msg_key")
    add("kdf", "outgoing-int", fixed(fq.kdf, ak, mk, 1), TE, "'int' object is not an instance of 'bool'", "outgoing")
    add("kdf", "auth_key-255", fixed(fq.kdf, ak[:255], mk, True), VE, "auth_key must be 256 bytes")
    # The numpy-bool path of the bool conversion, with stand-in classes whose
    # module is named numpy (numpy itself is not needed).
    add("kdf", "numpy-bool_-no-__bool__", fixed(fq.kdf, ak, mk, _numpy_like("bool_")()), TE, None, "outgoing")
    add("kdf", "numpy-bool_-raises", fixed(fq.kdf, ak, mk, _numpy_like("bool_", _raise_zero)()), "builtins.ZeroDivisionError", None, "outgoing")
    add("kdf", "numpy-bool-not-bool", fixed(fq.kdf, ak, mk, _numpy_like("bool", lambda self: 2)()), TE, None, "outgoing")
    add("kdf", "numpy-float64", fixed(fq.kdf, ak, mk, _numpy_like("float64", lambda self: True)()), TE, "'float64' object is not an instance of 'bool'", "outgoing")
    add("ctr256_encrypt_batch", "missing-all", fixed(fq.ctr256_encrypt_batch), TE,
        "ctr256_encrypt_batch() missing 5 required positional arguments: 'data_flat', 'sizes', 'key', 'ivs', and 'states'")
    pack = (1, 2, b"body", 3, sid, ak, akid)
    add("pack_message", "msg_id-str", fixed(fq.pack_message, "1", *pack[1:]), TE, None, "msg_id")
    add("pack_message", "msg_id-2^63", fixed(fq.pack_message, 1 << 63, *pack[1:]), OE, None, "msg_id")
    add("pack_message", "seq_no-2^31", fixed(fq.pack_message, 1, 1 << 31, *pack[2:]), OE, "number too large to fit in target type", "seq_no")
    add("pack_message", "seq_no--2^31-1", fixed(fq.pack_message, 1, -(1 << 31) - 1, *pack[2:]), OE, "number too small to fit in target type", "seq_no")
    add("pack_message", "salt-float", fixed(fq.pack_message, *pack[:3], 1.5, *pack[4:]), TE, None, "salt")
    add("pack_message", "body-bytearray", fixed(fq.pack_message, *pack[:2], bytearray(4), *pack[3:]), TE, "'bytearray' object is not an instance of 'bytes'", "body")
    add("pack_message", "auth_key-257", fixed(fq.pack_message, *pack[:5], ak + b"x", akid), VE, "auth_key must be 256 bytes")
    add("pack_message", "auth_key_id-7", fixed(fq.pack_message, *pack[:6], akid[:7]), VE, "auth_key_id must be 8 bytes")
    add("pack_message", "session_id-9", fixed(fq.pack_message, *pack[:4], sid + b"x", *pack[5:]), VE, "session_id must be 8 bytes")

    body = m.data(40, 5)
    good_env = seal(ak, akid, plaintext(1, sid, 2, 3, len(body), body), outgoing=False)
    bad_mk = good_env[:10] + bytes([good_env[10] ^ 1]) + good_env[11:]
    add("unpack_message", "incoming-int", fixed(fq.unpack_message, good_env, sid, ak, akid, 1), TE, "'int' object is not an instance of 'bool'", "incoming")
    add("unpack_message", "packed-str", fixed(fq.unpack_message, "x", sid, ak, akid), TE, "'str' object is not an instance of 'bytes'", "packed")
    add("unpack_message", "auth_key-0", fixed(fq.unpack_message, good_env, sid, b"", akid), VE, "auth_key must be 256 bytes")
    add("unpack_message", "auth_key_id-9", fixed(fq.unpack_message, good_env, sid, ak, akid + b"x"), VE, "auth_key_id must be 8 bytes")
    add("unpack_message", "too-short", fixed(fq.unpack_message, good_env[:23], sid, ak, akid), VE, "packed data too short")
    add("unpack_message", "auth_key_id-mismatch", fixed(fq.unpack_message, good_env, sid, ak, m.auth_key_ids[1]), VE, "auth_key_id mismatch")
    add("unpack_message", "msg_key-mismatch", fixed(fq.unpack_message, bad_mk, sid, ak, akid), VE, "msg_key mismatch")
    add("unpack_message", "wrong-direction", fixed(fq.unpack_message, good_env, sid, ak, akid, incoming=False), VE, "msg_key mismatch")
    add("unpack_message", "session_id-mismatch", fixed(fq.unpack_message, good_env, m.session_ids[1], ak, akid), VE, "session_id mismatch")
    neg = seal(ak, akid, plaintext(1, sid, 2, 3, -16, body), outgoing=False)
    add("unpack_message", "negative-length", fixed(fq.unpack_message, neg, sid, ak, akid), VE, "negative body length")
    long_ = seal(ak, akid, plaintext(1, sid, 2, 3, 4000, body), outgoing=False)
    add("unpack_message", "length-exceeds", fixed(fq.unpack_message, long_, sid, ak, akid), VE, "body length exceeds decrypted data")
    big_bad = seal(ak, akid, plaintext(1, sid, 2, 3, 5000, m.data(3000)), outgoing=False)  # detached, then refused
    add("unpack_message", "length-exceeds-detached", fixed(fq.unpack_message, big_bad, sid, ak, akid), VE, "body length exceeds decrypted data")

    for name in ("ige256_encrypt", "ige256_decrypt"):
        fn = getattr(fq, name)
        add(name, "data-bytearray", fixed(fn, bytearray(16), key, ige_iv), TE, "'bytearray' object is not an instance of 'bytes'", "data")
        add(name, "iv-memoryview", fixed(fn, b"", key, memoryview(ige_iv)), TE, "'memoryview' object is not an instance of 'bytes'", "iv")
        add(name, "key-31", fixed(fn, b"x" * 32, key[:31], ige_iv), VE, "Key must be 32 bytes")
        add(name, "iv-16", fixed(fn, b"x" * 32, key, ige_iv[:16]), VE, "IV must be 32 bytes")

    for name in ("ctr256_encrypt", "ctr256_decrypt", "ctr256_encrypt_inplace", "ctr256_decrypt_inplace"):
        fn = getattr(fq, name)
        inplace = name.endswith("inplace")
        first = "data" if inplace else "src"

        def mk_ctr(data_n=40, key_=key, iv_n=16, state_n=1, iv_type=bytearray, first_type=None, fn=fn, inplace=inplace):
            def make():
                d = (first_type or (bytearray if inplace else bytes))(m.data(data_n, 1))
                iv = iv_type(bytes(iv_n))
                st = bytearray(state_n)
                return functools.partial(fn, d, key_, iv, st), (lambda: (bytes(iv), bytes(st)))
            return make

        wrong_first = bytes if inplace else bytearray
        add(name, f"{first}-type", mk_ctr(first_type=wrong_first), TE, f"'{wrong_first.__name__}' object is not an instance of '{'bytearray' if inplace else 'bytes'}'", first)
        add(name, "key-bytearray", mk_ctr(key_=bytearray(32)), TE, "'bytearray' object is not an instance of 'bytes'", "key")
        add(name, "iv-bytes", mk_ctr(iv_type=bytes), TE, "'bytes' object is not an instance of 'bytearray'", "iv")
        add(name, "key-33", mk_ctr(key_=key + b"x"), VE, "Key must be 32 bytes")
        add(name, "iv-15", mk_ctr(iv_n=15), VE, "IV must be 16 bytes")
        add(name, "empty-state", mk_ctr(state_n=0), FAULT, FAULT_EMPTY_STATE)
        add(name, "empty-state-detached", mk_ctr(data_n=4096, state_n=0), FAULT, FAULT_EMPTY_STATE)

    for name in ("ctr256_encrypt_batch", "ctr256_decrypt_batch"):
        fn = getattr(fq, name)

        def mk_batch(flat=b"x" * 40, sizes=b"\x10\0\0\0\x18\0\0\0", key_=key, ivs_n=32, states_n=2, sizes_type=bytearray, fn=fn):
            def make():
                s, ivs, st = sizes_type(sizes), bytearray(ivs_n), bytearray(states_n)
                return functools.partial(fn, flat, s, key_, ivs, st), (lambda: (bytes(ivs), bytes(st)))
            return make

        add(name, "sizes-bytes", mk_batch(sizes_type=bytes), TE, "'bytes' object is not an instance of 'bytearray'", "sizes")
        add(name, "states-list", fixed(fn, b"", bytearray(), key, bytearray(), []), TE, "'list' object is not an instance of 'bytearray'", "states")
        add(name, "key-0", mk_batch(key_=b""), VE, "Key must be 32 bytes")
        add(name, "ivs-33", mk_batch(ivs_n=33), VE, "ivs must be 16*n bytes")
        add(name, "sizes-7", mk_batch(sizes=b"\x10\0\0\0\x18\0\0"), VE, "sizes must be 4*n bytes")
        add(name, "data_flat-short", mk_batch(flat=b"x" * 39), VE, "data_flat too short for given sizes")
    return c


def all_cases(seed=0xF3, sizes=(0, 1, 15, 16, 17, 100, 2047, 2048, 2049, 5000, 65543), big=None):
    """Material and every case, settled on this thread. The complaints list
    any case whose settled outcome is not what the catalogue says."""
    sizes = tuple(sizes) + ((big,) if big else ())
    m = Material(seed, big or max(sizes))
    cases = success_cases(m, sizes) + error_cases(m)
    complaints = [x for x in (case.settle() for case in cases) if x]
    return m, cases, complaints

"""Fuzz target: argument binding, conversion and the checks of every
function. Each input becomes one call: a function, 0 to 8 positional
arguments and up to 3 keywords (real parameter names, other functions'
names and junk), with values of many types, mostly of the right kind and
length so that bodies run too. The call must end exactly as model.predict
says: the same result and caller bytearrays, or the same exception type,
text and note; InternalFault only for an empty `state`. Anything else
(another outcome, a crash, a sanitizer report) stops the fuzzer."""

import os
import random
import struct
import sys

from common import Source, main
import model
import reference as ref

import fernquartz as fq

try:
    import numpy
except ImportError:  # the numpy-bool path is then reached only through look-alikes
    numpy = None

FUNCS = sorted(model.SIGNATURES)
AK = bytes((i * 167 + 13) % 256 for i in range(256))
AKID = b"fq-akid!"
SID = b"fq-sess!"
KEY = bytes(range(100, 132))
LENGTHS = [0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 47, 48, 55, 56, 63, 64, 65, 72, 88, 255, 256, 257]
BIG = [2047, 2048, 2049, 2071, 2072]
INTS = [0, 1, -1, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 2**64, 10**30]


class SubBytes(bytes):
    pass


class SubByteArray(bytearray):
    pass


class MyInt(int):
    pass


class StrKw(str):
    def __str__(self):
        return "StrKw!"


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class BadIndex:
    def __index__(self):
        raise ValueError("no index here")


def _numpy_like(name, module, **body):
    return type(name, (), {"__module__": module, **body})


def _bool_raises(self):
    raise RuntimeError("bool refused")


FAKE_BOOLS = [
    _numpy_like("bool_", "numpy", __bool__=lambda self: True),
    _numpy_like("bool", "numpy", __bool__=lambda self: False),
    _numpy_like("bool_", "numpy", __bool__=_bool_raises),
    _numpy_like("bool_", "numpy", __bool__=lambda self: 2),
    _numpy_like("bool_", "numpy"),
    _numpy_like("bool_", "numpyx", __bool__=lambda self: True),
    _numpy_like("boolean", "numpy", __bool__=lambda self: True),
    _numpy_like("bool", 5, __bool__=lambda self: True),
]

JUNK_KEYWORDS = ["flag", "Key", "", "auth_key ", "ключ", "\ud800", "data\x00", StrKw("key"), StrKw("nope"), "IV"]
ALL_PARAMS = sorted({p for params, _ in model.SIGNATURES.values() for p, _ in params})


class Call:
    """Per-call context: the byte source, a seeded generator for contents,
    the batch size shared by sizes/ivs/states, and the objects made so far
    (for aliasing)."""

    def __init__(self, src):
        self.src = src
        self.rng = random.Random(src.u16())
        self.n = src.u8() % 5
        self.lens = [self.rng.choice([0, 1, 5, 15, 16, 17, 64, 100]) for _ in range(self.n)]
        self.made = []

    def length(self):
        b = self.src.u8()
        if b < 200:
            return LENGTHS[b % len(LENGTHS)]
        if b < 210:
            return BIG[b % len(BIG)]
        return self.rng.randrange(600)

    def blob(self, n=None):
        return self.rng.randbytes(self.length() if n is None else n)

    def envelope(self):
        """A valid envelope under AK/AKID/SID, now and then spoiled."""
        outgoing = self.rng.random() < 0.5
        body = self.blob(self.rng.choice([0, 4, 5, 20, 100, 2020]))
        plain = ref.plaintext(self.rng.getrandbits(63), self.rng.getrandbits(31), body, 7, SID, b"")
        plain += self.rng.randbytes(ref.padded_length(len(body)) - len(plain))
        how = self.src.u8() % 8
        if how == 1:
            plain = plain[:28] + struct.pack("<i", -self.rng.randrange(1, 2**31)) + plain[32:]
        elif how == 2:
            plain = plain[:28] + struct.pack("<I", len(plain) - 32 + self.rng.randrange(1, 9)) + plain[32:]
        elif how == 3:
            plain = plain[:28] + struct.pack("<I", len(plain) - 32) + plain[32:]
        elif how == 4:
            plain = plain[:8] + b"other-id" + plain[16:]
        env = ref.seal(plain, AK, AKID, outgoing)
        if how == 5:
            env += self.rng.randbytes(self.rng.randrange(1, 16))
        elif how == 6:
            i = self.rng.randrange(8, len(env))
            env = env[:i] + bytes([env[i] ^ 1]) + env[i + 1 :]
        return env

    def right(self, fname, pname):
        """A value of the right kind, mostly of the right length."""
        r = self.rng
        if pname in ("outgoing", "incoming"):
            return r.random() < 0.5
        if pname in ("msg_id", "salt"):
            return r.choice(INTS[:4] + [r.getrandbits(63) - 2**62])
        if pname == "seq_no":
            return r.choice([0, 1, -1, 2**31 - 1, -(2**31), r.getrandbits(31)])
        if pname == "auth_key":
            return AK
        if pname == "auth_key_id":
            return AKID
        if pname == "session_id":
            return SID
        if pname == "key":
            return KEY
        if pname == "msg_key":
            return self.blob(16 if r.random() < 0.8 else None)
        if pname == "packed":
            return self.envelope() if r.random() < 0.8 else AKID + self.blob()
        if pname == "iv" and fname.startswith("ige"):
            return self.blob(32)
        if pname == "iv":
            c = bytearray(self.blob(16))
            k = r.choice([1, 4, 8, 16])
            c[16 - k :] = b"\xff" * k  # a carry across 8, 32, 64 or 128 bits
            return c if r.random() < 0.5 else bytearray(self.blob(16))
        if pname == "state":
            if r.random() < 0.05:
                return bytearray()  # InternalFault: no offset byte to read
            return bytearray([r.randrange(256)]) + bytearray(r.choice([0, 0, 0, 2]))
        if pname == "data" and fname.endswith("_inplace"):
            return bytearray(self.blob())
        if pname == "sizes":
            return bytearray(struct.pack(f"<{self.n}I", *self.lens))
        if pname == "ivs":
            return bytearray(self.blob(16 * self.n))
        if pname == "states":
            return bytearray(r.randrange(256) for _ in range(self.n))
        if pname == "data_flat":
            return self.blob(max(0, sum(self.lens) + r.choice([0, 0, 3, -1])))
        return self.blob()  # data, src, body

    def value(self, fname, pname):
        b = self.src.u8()
        if b < 200 and pname:
            v = self.right(fname, pname)
        else:
            v = self.other(b % 24)
        self.made.append(v)
        return v

    def other(self, k):
        r = self.rng
        if k == 0:
            return self.blob()
        if k == 1:
            return bytearray(self.blob())
        if k == 2:
            return SubBytes(self.blob())
        if k == 3:
            return SubByteArray(self.blob())
        if k == 4:
            return memoryview(self.blob())
        if k == 5:
            return self.blob().hex()[: r.randrange(40)]
        if k == 6:
            return r.choice(INTS)
        if k == 7:
            return r.random() < 0.5
        if k == 8:
            return None
        if k == 9:
            return r.choice([0.0, 1.5, float("nan")])
        if k == 10:
            return Index(r.choice(INTS))
        if k == 11:
            return BadIndex()
        if k == 12:
            return Index("7")
        if k == 13:
            return r.choice(FAKE_BOOLS)()
        if k == 14 and numpy is not None:
            return numpy.bool_(r.random() < 0.5)
        if k == 15:
            return MyInt(r.choice(INTS))
        if k == 16:
            return r.choice([[], (), {}, object(), int, fq])
        if k in (17, 18, 19) and self.made:
            return r.choice(self.made)  # the same object twice in one call
        if k == 20:
            return self.envelope()
        return self.blob()


def build(src):
    c = Call(src)
    fname = src.pick(FUNCS)
    params = [p for p, _ in model.SIGNATURES[fname][0]]
    # Mostly the usual count, so that bodies run; any count from 0 to 8 too.
    b = src.u8()
    nargs = len(params) if b < 128 else min(b % 9, len(params)) if b < 200 else b % 9
    args = [c.value(fname, params[i] if i < len(params) else None) for i in range(nargs)]
    kwargs = {}
    for _ in range(max(0, src.u8() % 8 - 4)):
        b = src.u8()
        if b < 170:
            name = params[b % len(params)]
        elif b < 210:
            name = ALL_PARAMS[b % len(ALL_PARAMS)]
        else:
            name = JUNK_KEYWORDS[b % len(JUNK_KEYWORDS)]
        kwargs[name] = c.value(fname, name if name in params else None)
    return fname, args, kwargs, c.made


def _is_fault(e):
    return type(e).__name__ == "InternalFault" and type(e).__module__ == "native_runtime"


def check_pack(got, v):
    assert type(got) is bytes, type(got)
    body = v["body"]
    assert len(got) == 24 + ref.padded_length(len(body)), len(got)
    assert got[:8] == v["auth_key_id"]
    plain = ref.open_plaintext(got, v["auth_key"], outgoing=True)
    assert ref.msg_key(v["auth_key"], plain, True) == got[8:24], "msg_key"
    fields = struct.unpack_from("<q8sqiI", plain)
    assert fields == (v["salt"], v["session_id"], v["msg_id"], v["seq_no"], len(body)), fields
    assert plain[32 : 32 + len(body)] == body


def run(fname, args, kwargs, made):
    arrays = {id(o): o for o in made if isinstance(o, bytearray)}
    world = {k: bytearray(o) for k, o in arrays.items()}
    before = {k: bytes(o) for k, o in arrays.items()}
    try:
        want, outcome = model.predict(fname, args, kwargs, world), "ok"
    except model.Raise as r:
        want, outcome = r, "raise"
    except model.Fault as f:
        want, outcome = f, "fault"

    fn = getattr(fq, fname)
    quiet = outcome == "fault"
    if quiet:  # the module's fault diagnostic, expected here, would flood the log
        saved = os.dup(2)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 2)
    try:
        got, error = fn(*args, **kwargs), None
    except BaseException as e:  # InternalFault derives from BaseException
        got, error = None, e
    finally:
        if quiet:
            os.dup2(saved, 2)
            os.close(saved)
            os.close(null)

    where = f"{fname}(*{args!r:.300}, **{kwargs!r:.300})"
    if outcome == "raise":
        assert error is not None, f"{where}: returned {got!r:.200}, expected {want.exc_type.__name__}: {want.text}"
        assert type(error) is want.exc_type and str(error) == want.text, (
            f"{where}: raised {type(error).__name__}: {error}, expected {want.exc_type.__name__}: {want.text}"
        )
        notes = getattr(error, "__notes__", None)
        want_notes = [f"while processing '{want.note}'"] if want.note and sys.version_info >= (3, 11) else None
        assert notes == want_notes, f"{where}: notes {notes}, expected {want_notes}"
    elif outcome == "fault":
        assert error is not None and _is_fault(error), f"{where}: {error!r}, expected InternalFault"
        assert str(error) == want.text, f"{where}: fault text {error}"
    else:
        assert error is None, f"{where}: raised {type(error).__name__}: {error}"
        if isinstance(want, tuple) and want[:1] == ("pack",):
            check_pack(got, want[1])
        else:
            assert type(got) is type(want) and got == want, f"{where}: returned {got!r:.200}, expected {want!r:.200}"
    for k, o in arrays.items():
        expect = bytes(world[k]) if outcome == "ok" else before[k]
        assert bytes(o) == expect, f"{where}: a bytearray argument ends as {bytes(o)!r:.100}, expected {expect!r:.100}"


def TestOneInput(data: bytes) -> None:
    run(*build(Source(data)))


if __name__ == "__main__":
    main(TestOneInput)

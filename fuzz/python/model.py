"""What every call of the module must do, written out from the binding
rules, the conversion rules and each function's checks, with the results
taken from tests/reference.py (hashlib and OpenSSL). `predict` turns a call
into the one outcome it must have; `check` runs the call and compares."""

import operator
import struct

import catalogue  # tests/catalogue.py
import reference as ref

# name -> (parameters with their kinds, number required)
SIGNATURES = {name: (params, required) for name, (params, required, _) in catalogue.TABLE.items()}

FAULT_EMPTY_STATE = "index out of bounds: the len is 0 but the index is 0"


class Raise(Exception):
    """The outcome "this exception, with this text and this note"."""

    def __init__(self, exc_type, text, note=None):
        super().__init__(exc_type, text, note)
        self.exc_type, self.text, self.note = exc_type, text, note


class Fault(Exception):
    """The outcome InternalFault with this text."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text


# ------------------------------------------------------------- binding ---


def _name_list(names):
    quoted = [f"'{n}'" for n in names]
    if len(quoted) == 1:
        return quoted[0]
    if len(quoted) == 2:
        return quoted[0] + " and " + quoted[1]
    return ", ".join(quoted[:-1]) + ", and " + quoted[-1]


def bind(fname, args, kwargs):
    params, required = SIGNATURES[fname]
    names = [p for p, _ in params]
    n = len(names)
    f = fname + "()"
    if len(args) > n:
        w = "was" if len(args) == 1 else "were"
        if required == n:
            raise Raise(TypeError, f"{f} takes {n} positional arguments but {len(args)} {w} given")
        raise Raise(TypeError, f"{f} takes from {required} to {n} positional arguments but {len(args)} {w} given")
    slots = list(args) + [None] * (n - len(args))
    filled = [True] * len(args) + [False] * (n - len(args))
    for kw, value in kwargs.items():
        try:
            text = kw.encode("utf-8")
        except UnicodeEncodeError:
            raise Raise(TypeError, f"{f} got an unexpected keyword argument '{str(kw)}'") from None
        match = [i for i, p in enumerate(names) if p.encode() == text]
        if not match:
            raise Raise(TypeError, f"{f} got an unexpected keyword argument '{str(kw)}'")
        i = match[0]
        if filled[i]:
            raise Raise(TypeError, f"{f} got multiple values for argument '{names[i]}'")
        slots[i], filled[i] = value, True
    if len(args) < required and not all(filled[len(args) : required]):
        missing = [names[i] for i in range(required) if not filled[i]]
        a = "argument" if len(missing) == 1 else "arguments"
        raise Raise(TypeError, f"{f} missing {len(missing)} required positional {a}: {_name_list(missing)}")
    return slots, filled


# ---------------------------------------------------------- conversion ---


def _mismatch(obj, expected, name):
    if obj is None:
        return Raise(TypeError, f"'None' is not an instance of '{expected}'", name)
    return Raise(TypeError, f"'{type(obj).__qualname__}' object is not an instance of '{expected}'", name)


def _as_long(obj, name):
    # PyLong_AsLong: an int as it is, anything else through __index__.
    try:
        v = int.__index__(obj) if isinstance(obj, int) else operator.index(obj)
    except Exception as e:  # the interpreter's own error passes through
        raise Raise(type(e), str(e), name) from None
    if not -(1 << 63) <= v < (1 << 63):
        raise Raise(OverflowError, "Python int too large to convert to C long", name)
    return v


def _numpy_bool_type(t):
    # A heap type's module is its own __module__ entry; a static type's comes
    # from the dotted part of its name, as t.__module__ gives it.
    mod = t.__dict__.get("__module__") if t.__flags__ & (1 << 9) else t.__module__
    return isinstance(mod, str) and mod == "numpy" and t.__name__ in ("bool_", "bool")


def convert(obj, kind, name):
    if kind == "bytes":
        if not isinstance(obj, bytes):
            raise _mismatch(obj, "bytes", name)
        return obj
    if kind == "bytearray":
        if not isinstance(obj, bytearray):
            raise _mismatch(obj, "bytearray", name)
        return obj
    if kind == "int64":
        return _as_long(obj, name)
    if kind == "int32":
        v = _as_long(obj, name)
        if v < -(1 << 31):
            raise Raise(OverflowError, "number too small to fit in target type", name)
        if v > (1 << 31) - 1:
            raise Raise(OverflowError, "number too large to fit in target type", name)
        return v
    assert kind == "bool"
    if type(obj) is bool:
        return obj
    t = type(obj)
    if _numpy_bool_type(t):
        if getattr(t, "__bool__", None) is None:
            raise Raise(TypeError, f"object of type '{t}' does not define a '__bool__' conversion", name)
        try:
            return bool(obj)
        except Exception as e:
            raise Raise(type(e), str(e), name) from None
    raise _mismatch(obj, "bool", name)


# --------------------------------------------------------------- bodies ---


def _s32(v):
    return (v + (1 << 31)) % (1 << 32) - (1 << 31)


def open_envelope(packed, session_id, auth_key, auth_key_id, incoming):
    """unpack_message from its checks down, on the reference primitives."""
    if len(auth_key) != 256:
        raise Raise(ValueError, "auth_key must be 256 bytes")
    if len(auth_key_id) != 8:
        raise Raise(ValueError, "auth_key_id must be 8 bytes")
    if len(packed) < 24:
        raise Raise(ValueError, "packed data too short")
    if packed[:8] != auth_key_id:
        raise Raise(ValueError, "auth_key_id mismatch")
    outgoing = not incoming
    mk = bytes(packed[8:24])
    e = len(packed) - 24
    key, iv = ref.kdf(auth_key, mk, outgoing)
    dec = ref.ige(bytes(packed[24:]), key, iv, encrypt=False)
    if e < 32 or ref.msg_key(auth_key, dec, outgoing) != mk:
        raise Raise(ValueError, "msg_key mismatch")
    if len(session_id) != 8 or dec[8:16] != session_id:
        raise Raise(ValueError, "session_id mismatch")
    (n,) = struct.unpack_from("<i", dec, 28)
    if n < 0:
        raise Raise(ValueError, "negative body length")
    if n + 32 > e:
        raise Raise(ValueError, "body length exceeds decrypted data")
    msg_id, seq_no = struct.unpack_from("<qi", dec, 16)
    return (msg_id, seq_no, n, dec[32 : 32 + n], _s32(e - 16))


def _position(state):
    if len(state) == 0:
        raise Fault(FAULT_EMPTY_STATE)
    return state[0] if state[0] <= 15 else 0


def body(fname, v, given, world):
    """The body's checks in order and its result; caller bytearrays are
    looked up in `world` (object id -> model copy), so that aliased
    arguments see each other's writes in the order the body makes them."""
    W = lambda o: world[id(o)]  # noqa: E731
    if fname == "kdf":
        if len(v["auth_key"]) != 256:
            raise Raise(ValueError, "auth_key must be 256 bytes")
        return ref.kdf(v["auth_key"], v["msg_key"], v["outgoing"])
    if fname == "pack_message":
        for arg, size in (("auth_key", 256), ("auth_key_id", 8), ("session_id", 8)):
            if len(v[arg]) != size:
                raise Raise(ValueError, f"{arg} must be {size} bytes")
        return ("pack", v)
    if fname == "unpack_message":
        incoming = v["incoming"] if given["incoming"] else True
        return open_envelope(v["packed"], v["session_id"], v["auth_key"], v["auth_key_id"], incoming)
    if fname.startswith("ige256_"):
        if len(v["key"]) != 32:
            raise Raise(ValueError, "Key must be 32 bytes")
        if len(v["iv"]) != 32:
            raise Raise(ValueError, "IV must be 32 bytes")
        return ref.ige(v["data"], v["key"], v["iv"], encrypt=fname.endswith("encrypt"))
    if fname.endswith("_batch"):
        if len(v["key"]) != 32:
            raise Raise(ValueError, "Key must be 32 bytes")
        ivs, states, sizes = W(v["ivs"]), W(v["states"]), W(v["sizes"])
        n = len(states)
        if n == 0:
            return b""
        if len(ivs) != 16 * n:
            raise Raise(ValueError, "ivs must be 16*n bytes")
        if len(sizes) != 4 * n:
            raise Raise(ValueError, "sizes must be 4*n bytes")
        lens = struct.unpack(f"<{n}I", bytes(sizes))
        flat = v["data_flat"]
        if sum(lens) > len(flat):
            raise Raise(ValueError, "data_flat too short for given sizes")
        out, at, ends = bytearray(flat), 0, []
        for i, size in enumerate(lens):
            piece, counter, off = ref.ctr(flat[at : at + size], v["key"], bytes(ivs[16 * i : 16 * i + 16]), states[i])
            out[at : at + size] = piece
            ends.append((counter, off))
            at += size
        for i, (counter, off) in enumerate(ends):
            ivs[16 * i : 16 * i + 16] = counter
            states[i] = off
        return bytes(out)
    # the four single CTR calls
    first = "data" if fname.endswith("_inplace") else "src"
    if len(v["key"]) != 32:
        raise Raise(ValueError, "Key must be 32 bytes")
    iv, state = W(v["iv"]), W(v["state"])
    if len(iv) != 16:
        raise Raise(ValueError, "IV must be 16 bytes")
    src = bytes(W(v[first])) if first == "data" else v[first]
    counter = bytes(iv)
    off = _position(state)
    out, counter, off = ref.ctr(src, v["key"], counter, off)
    if first == "data":
        W(v["data"])[:] = out
    iv[:] = counter
    state[0] = off
    return None if first == "data" else out


def predict(fname, args, kwargs, world):
    """The outcome of fname(*args, **kwargs): a Raise or Fault exception is
    raised, or the expected result is returned (the model's copies of the
    caller bytearrays in `world` are updated as the call must update them)."""
    params, _ = SIGNATURES[fname]
    slots, filled = bind(fname, args, kwargs)
    values, given = {}, {}
    for (name, kind), obj, is_given in zip(params, slots, filled):
        given[name] = is_given
        if is_given:
            values[name] = convert(obj, kind, name)
    return body(fname, values, given, world)

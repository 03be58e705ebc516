"""Argument binding and conversion: every binding message, the five
argument kinds, the argument notes, and the order in which checks run."""

import operator

import pytest

import fernquartz as fq
from helpers import SubByteArray, SubBytes, raises

AK = bytes(range(256))
MK = bytes(16)
SID = b"S" * 8
AKID = b"I" * 8
KEY = bytes(32)
IV32 = bytes(32)

class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def interpreter_text(call):
    # The text of an error that the module passes through from the
    # interpreter, which words it differently from one version to another.
    try:
        call()
    except Exception as e:  # noqa: BLE001 - any error: its text is the point
        return str(e)
    raise AssertionError("the call did not fail")


BINDING = [
    ("two positional", lambda: fq.kdf(AK, MK), "kdf() missing 1 required positional argument: 'outgoing'"),
    ("none", lambda: fq.kdf(), "kdf() missing 3 required positional arguments: 'auth_key', 'msg_key', and 'outgoing'"),
    ("two missing", lambda: fq.kdf(AK), "kdf() missing 2 required positional arguments: 'msg_key' and 'outgoing'"),
    ("missing by keyword gap", lambda: fq.kdf(outgoing=True), "kdf() missing 2 required positional arguments: 'auth_key' and 'msg_key'"),
    ("too many, R = N", lambda: fq.kdf(AK, MK, True, 1), "kdf() takes 3 positional arguments but 4 were given"),
    (
        "too many, R < N",
        lambda: fq.unpack_message(b"", SID, AK, AKID, True, 1),
        "unpack_message() takes from 4 to 5 positional arguments but 6 were given",
    ),
    ("too many wins over keywords", lambda: fq.kdf(AK, MK, True, 1, flag=1), "kdf() takes 3 positional arguments but 4 were given"),
    ("multiple values", lambda: fq.kdf(AK, MK, True, auth_key=AK), "kdf() got multiple values for argument 'auth_key'"),
    ("unexpected keyword", lambda: fq.kdf(AK, MK, True, flag=1), "kdf() got an unexpected keyword argument 'flag'"),
    ("keyword case is exact", lambda: fq.kdf(AK, MK, Outgoing=True), "kdf() got an unexpected keyword argument 'Outgoing'"),
    (
        "keyword error before missing",
        lambda: fq.kdf(nope=1),
        "kdf() got an unexpected keyword argument 'nope'",
    ),
    (
        "missing beats a wrong type",
        lambda: fq.kdf("x", MK),
        "kdf() missing 1 required positional argument: 'outgoing'",
    ),
    (
        "pack missing many",
        lambda: fq.pack_message(1, 2, b""),
        "pack_message() missing 4 required positional arguments: 'salt', 'session_id', 'auth_key', and 'auth_key_id'",
    ),
    ("one given", lambda: fq.ige256_encrypt(b"", KEY, IV32, b"", b""), "ige256_encrypt() takes 3 positional arguments but 5 were given"),
    ("too many, five parameters", lambda: fq.ctr256_decrypt_batch(*[b""] * 6), "ctr256_decrypt_batch() takes 5 positional arguments but 6 were given"),
    (
        "too many, R < N, with keywords",
        lambda: fq.unpack_message(b"", SID, AK, AKID, True, 1, incoming=True),
        "unpack_message() takes from 4 to 5 positional arguments but 6 were given",
    ),
    # Keywords are looked at in the order given.
    ("unexpected keyword first", lambda: fq.kdf(AK, flag=1, auth_key=AK), "kdf() got an unexpected keyword argument 'flag'"),
    ("filled slot first", lambda: fq.kdf(AK, auth_key=AK, flag=1), "kdf() got multiple values for argument 'auth_key'"),
    ("multiple values before missing", lambda: fq.kdf(AK, auth_key=AK), "kdf() got multiple values for argument 'auth_key'"),
    ("keyword with a trailing NUL", lambda: fq.kdf(AK, MK, **{"outgoing\0": True}), "kdf() got an unexpected keyword argument 'outgoing\x00'"),
    # A name matches only whole: not by a prefix, nor by an extension.
    ("keyword a prefix of a name", lambda: fq.kdf(AK, MK, outgo=True), "kdf() got an unexpected keyword argument 'outgo'"),
    ("keyword extending a name", lambda: fq.kdf(AK, MK, outgoings=True), "kdf() got an unexpected keyword argument 'outgoings'"),
    (
        "a name extending another's fills its own slot",
        lambda: fq.unpack_message(b"", SID, auth_key_id=AKID),
        "unpack_message() missing 1 required positional argument: 'auth_key'",
    ),
    (
        "keywords leave gaps in the missing list",
        lambda: fq.unpack_message(packed=b"", auth_key=AK, incoming=True),
        "unpack_message() missing 2 required positional arguments: 'session_id' and 'auth_key_id'",
    ),
    (
        "optional parameter is never missing",
        lambda: fq.unpack_message(b""),
        "unpack_message() missing 3 required positional arguments: 'session_id', 'auth_key', and 'auth_key_id'",
    ),
]


@pytest.mark.parametrize("case,call,text", BINDING, ids=[c[0] for c in BINDING])
def test_binding_errors(case, call, text):
    raises(call, TypeError, text)


def test_surrogate_keyword_is_unexpected():
    name = "a\udcff"
    with pytest.raises(TypeError) as info:
        fq.kdf(AK, MK, True, **{name: 1})
    assert str(info.value) == f"kdf() got an unexpected keyword argument '{name}'"


def test_keywords_in_any_order():
    assert fq.kdf(outgoing=True, msg_key=MK, auth_key=AK) == fq.kdf(AK, MK, True)
    assert fq.kdf(AK, outgoing=False, msg_key=MK) == fq.kdf(AK, MK, False)


CONVERSION = [
    ("str for bytes", lambda: fq.kdf("x", MK, True), TypeError, "'str' object is not an instance of 'bytes'", "auth_key"),
    ("None for bytes", lambda: fq.kdf(None, MK, True), TypeError, "'None' is not an instance of 'bytes'", "auth_key"),
    ("bytearray for bytes", lambda: fq.kdf(bytearray(AK), MK, True), TypeError, "'bytearray' object is not an instance of 'bytes'", "auth_key"),
    ("memoryview for bytes", lambda: fq.kdf(memoryview(AK), MK, True), TypeError, "'memoryview' object is not an instance of 'bytes'", "auth_key"),
    ("first wrong argument wins", lambda: fq.kdf(bytearray(AK), "m", 1), TypeError, "'bytearray' object is not an instance of 'bytes'", "auth_key"),
    ("second argument", lambda: fq.kdf(AK, 5, True), TypeError, "'int' object is not an instance of 'bytes'", "msg_key"),
    ("int for bool", lambda: fq.kdf(AK, MK, 1), TypeError, "'int' object is not an instance of 'bool'", "outgoing"),
    ("zero for bool", lambda: fq.kdf(AK, MK, 0), TypeError, "'int' object is not an instance of 'bool'", "outgoing"),
    ("None for bool", lambda: fq.kdf(AK, MK, None), TypeError, "'None' is not an instance of 'bool'", "outgoing"),
    ("qualified type name", lambda: fq.kdf(AK, MK, SubBytes.Nested()), TypeError, "'SubBytes.Nested' object is not an instance of 'bool'", "outgoing"),
    ("conversion before length", lambda: fq.kdf(AK[:5], MK, "yes"), TypeError, "'str' object is not an instance of 'bool'", "outgoing"),
    ("seq_no too large", lambda: fq.pack_message(1, 2**31, b"", 0, SID, AK, AKID), OverflowError, "number too large to fit in target type", "seq_no"),
    ("seq_no too small", lambda: fq.pack_message(1, -(2**31) - 1, b"", 0, SID, AK, AKID), OverflowError, "number too small to fit in target type", "seq_no"),
    ("seq_no beyond 64 bits", lambda: fq.pack_message(1, 2**64, b"", 0, SID, AK, AKID), OverflowError, "Python int too large to convert to C long", "seq_no"),
    ("msg_id 2**63", lambda: fq.pack_message(2**63, 0, b"", 0, SID, AK, AKID), OverflowError, "Python int too large to convert to C long", "msg_id"),
    ("salt 2**63", lambda: fq.pack_message(0, 0, b"", 2**63, SID, AK, AKID), OverflowError, "Python int too large to convert to C long", "salt"),
    ("float for int", lambda: fq.pack_message(1.5, 0, b"", 0, SID, AK, AKID), TypeError, "'float' object cannot be interpreted as an integer", "msg_id"),
    ("bytearray body", lambda: fq.pack_message(0, 0, bytearray(), 0, SID, AK[:5], AKID), TypeError, "'bytearray' object is not an instance of 'bytes'", "body"),
    ("bytes for bytearray", lambda: fq.ctr256_encrypt(b"", KEY, bytes(16), bytearray(1)), TypeError, "'bytes' object is not an instance of 'bytearray'", "iv"),
    ("bytearray for src", lambda: fq.ctr256_encrypt(bytearray(), KEY, bytearray(16), bytearray(1)), TypeError, "'bytearray' object is not an instance of 'bytes'", "src"),
    ("bytes for data", lambda: fq.ctr256_encrypt_inplace(b"", KEY, bytearray(16), bytearray(1)), TypeError, "'bytes' object is not an instance of 'bytearray'", "data"),
    ("sizes as bytes", lambda: fq.ctr256_encrypt_batch(b"", b"", KEY, bytearray(), bytearray()), TypeError, "'bytes' object is not an instance of 'bytearray'", "sizes"),
    ("incoming as int", lambda: fq.unpack_message(b"", SID, AK, AKID, 1), TypeError, "'int' object is not an instance of 'bool'", "incoming"),
    ("incoming as None", lambda: fq.unpack_message(b"", SID, AK, AKID, incoming=None), TypeError, "'None' is not an instance of 'bool'", "incoming"),
    ("keywords convert in parameter order", lambda: fq.kdf(outgoing=1, msg_key=5, auth_key="x"), TypeError, "'str' object is not an instance of 'bytes'", "auth_key"),
    ("str for int", lambda: fq.pack_message("1", 0, b"", 0, SID, AK, AKID), TypeError, "'str' object cannot be interpreted as an integer", "msg_id"),
    ("None for int32", lambda: fq.pack_message(0, None, b"", 0, SID, AK, AKID), TypeError, "'NoneType' object cannot be interpreted as an integer", "seq_no"),
    ("__index__ gives a str", lambda: fq.pack_message(0, Index("7"), b"", 0, SID, AK, AKID), TypeError, interpreter_text(lambda: operator.index(Index("7"))), "seq_no"),
    ("__index__ beyond 32 bits", lambda: fq.pack_message(0, Index(2**31), b"", 0, SID, AK, AKID), OverflowError, "number too large to fit in target type", "seq_no"),
    ("salt before session_id", lambda: fq.pack_message(0, 0, b"", None, "s", AK, AKID), TypeError, "'NoneType' object cannot be interpreted as an integer", "salt"),
    ("None for bytearray", lambda: fq.ctr256_encrypt(b"", KEY, None, bytearray(1)), TypeError, "'None' is not an instance of 'bytearray'", "iv"),
    ("memoryview for bytearray", lambda: fq.ctr256_decrypt_inplace(memoryview(bytearray(4)), KEY, bytearray(16), bytearray(1)), TypeError, "'memoryview' object is not an instance of 'bytearray'", "data"),
    ("last parameter", lambda: fq.ctr256_encrypt_batch(b"", bytearray(), KEY, bytearray(), b""), TypeError, "'bytes' object is not an instance of 'bytearray'", "states"),
]


SubBytes.Nested = type("Nested", (), {"__qualname__": "SubBytes.Nested"})


@pytest.mark.parametrize("case,call,exc,text,note", CONVERSION, ids=[c[0] for c in CONVERSION])
def test_conversion_errors(case, call, exc, text, note):
    raises(call, exc, text, note)


def test_int_edges_convert():
    for seq_no in (2**31 - 1, -(2**31), True, Index(7)):
        assert len(fq.pack_message(-(2**63), seq_no, b"", 2**63 - 1, SID, AK, AKID)) == 72
    assert len(fq.pack_message(Index(-1), -1, b"", -1, SID, AK, AKID)) == 72


def test_index_error_passes_through_with_note():
    class Bad:
        def __index__(self):
            raise ZeroDivisionError("boom")

    raises(lambda: fq.pack_message(Bad(), 0, b"", 0, SID, AK, AKID), ZeroDivisionError, "boom", "msg_id")


class NoteRecorder(Exception):
    def add_note(self, note):
        self.recorded = note


class NoteRefuser(Exception):
    def add_note(self, note):
        raise RuntimeError("no notes here")


@pytest.mark.parametrize("exc_type", [NoteRecorder, NoteRefuser])
def test_note_goes_through_the_exceptions_add_note(exc_type):
    # On every version, 3.10 included: the note is added by calling the
    # exception's add_note, and a failure there is dropped.
    class Bad:
        def __index__(self):
            raise exc_type("bad index")

    with pytest.raises(exc_type) as info:
        fq.pack_message(0, Bad(), b"", 0, SID, AK, AKID)
    assert info.value.args == ("bad index",)
    assert getattr(info.value, "__notes__", None) is None
    assert info.value.__context__ is None
    if exc_type is NoteRecorder:
        assert info.value.recorded == "while processing 'seq_no'"


def test_incoming_defaults_to_true():
    packed = fq.pack_message(1, 2, b"body", 3, SID, AK, AKID)
    assert fq.unpack_message(packed, SID, AK, AKID, False)[3] == b"body"
    for call in (
        lambda: fq.unpack_message(packed, SID, AK, AKID),
        lambda: fq.unpack_message(packed, SID, AK, AKID, True),
        lambda: fq.unpack_message(auth_key_id=AKID, auth_key=AK, session_id=SID, packed=packed),
    ):
        raises(call, ValueError, "msg_key mismatch")


def test_subclasses_accepted():
    assert fq.kdf(SubBytes(AK), SubBytes(MK), True) == fq.kdf(AK, MK, True)
    out = fq.ctr256_encrypt(SubBytes(b"abc"), SubBytes(KEY), SubByteArray(16), SubByteArray(1))
    assert len(out) == 3


def test_numpy_bools():
    np = pytest.importorskip("numpy")
    assert fq.kdf(AK, MK, np.bool_(True)) == fq.kdf(AK, MK, True)
    assert fq.kdf(AK, MK, np.bool_(False)) == fq.kdf(AK, MK, False)
    # numpy integers are not bools
    raises(lambda: fq.kdf(AK, MK, np.int64(1)), TypeError, "'int64' object is not an instance of 'bool'", "outgoing")


def test_fake_numpy_type_without_bool():
    # A type named like numpy's bool but without a truth slot.
    fake = type("bool_", (object,), {"__module__": "numpy"})
    raises(
        lambda: fq.kdf(AK, MK, fake()),
        TypeError,
        f"object of type '{fake}' does not define a '__bool__' conversion",
        "outgoing",
    )


def test_fake_numpy_bool_errors_pass_through():
    class Boom:
        def __bool__(self):
            raise RuntimeError("no truth")

    fake = type("bool", (Boom,), {"__module__": "numpy"})
    raises(lambda: fq.kdf(AK, MK, fake()), RuntimeError, "no truth", "outgoing")
    yes = type("bool", (object,), {"__module__": "numpy", "__bool__": lambda self: True})
    assert fq.kdf(AK, MK, yes()) == fq.kdf(AK, MK, True)


class _ModuleProperty(type):
    # A metaclass that answers __module__ itself, whatever the type holds.
    __module__ = property(lambda cls: cls.__dict__.get("_meta_module"))


def _truth(value):
    return lambda self: value


class _EqualsAll(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


# Types that look like numpy's bool scalar to a varying degree. Only the
# type's own __module__ and its name (not its qualified name) decide; the
# text of a mismatch uses the qualified name.
NUMPY_LIKE = [
    ("bool_ true", "bool_", {"__module__": "numpy", "__bool__": _truth(True)}, True),
    ("bool false", "bool", {"__module__": "numpy", "__bool__": _truth(False)}, False),
    ("module is a str subclass", "bool_", {"__module__": type("S", (str,), {})("numpy"), "__bool__": _truth(True)}, True),
    ("qualified name differs", "bool_", {"__module__": "numpy", "__qualname__": "Outer.bool_", "__bool__": _truth(False)}, False),
    ("metaclass hides numpy", "bool_", {"__module__": "numpy", "_meta_module": "other", "__bool__": _truth(True)}, True),
    # The interpreter's own error from the truth slot (the text of bool(obj)).
    ("truth slot answers an int", "bool_", {"__module__": "numpy", "__bool__": _truth(2)}, (TypeError, None)),
    ("other numpy scalar", "float64", {"__module__": "numpy", "__bool__": _truth(True)}, "'float64' object is not an instance of 'bool'"),
    ("only the qualified name matches", "x", {"__module__": "numpy", "__qualname__": "bool_", "__bool__": _truth(True)}, "'bool_' object is not an instance of 'bool'"),
    ("numpy submodule", "bool_", {"__module__": "numpy.core", "__bool__": _truth(True)}, "'bool_' object is not an instance of 'bool'"),
    ("module not a str", "bool_", {"__module__": 5, "__bool__": _truth(True)}, "'bool_' object is not an instance of 'bool'"),
    ("module str equal to everything", "bool_", {"__module__": _EqualsAll("numpi"), "__bool__": _truth(True)}, "'bool_' object is not an instance of 'bool'"),
    ("metaclass claims numpy", "bool_", {"__module__": "mine", "_meta_module": "numpy", "__bool__": _truth(True)}, "'bool_' object is not an instance of 'bool'"),
]


@pytest.mark.parametrize("case,name,ns,expected", NUMPY_LIKE, ids=[c[0] for c in NUMPY_LIKE])
def test_numpy_like_types(case, name, ns, expected):
    meta = _ModuleProperty if "_meta_module" in ns else type
    obj = meta(name, (), dict(ns))()
    if isinstance(expected, bool):
        assert fq.kdf(AK, MK, obj) == fq.kdf(AK, MK, expected)
        assert fq.kdf(AK, MK, obj) != fq.kdf(AK, MK, not expected)
    elif isinstance(expected, tuple):
        exc_type, text = expected
        raises(lambda: fq.kdf(AK, MK, obj), exc_type, text or interpreter_text(lambda: bool(obj)), "outgoing")
    else:
        raises(lambda: fq.kdf(AK, MK, obj), TypeError, expected, "outgoing")


def test_internal_fault_type(capfd):
    with pytest.raises(BaseException) as info:
        fq.ctr256_encrypt(b"", KEY, bytearray(16), bytearray())
    err = capfd.readouterr().err
    assert "internal fault" in err and "index out of bounds: the len is 0 but the index is 0" in err
    t = type(info.value)
    assert t.__name__ == "InternalFault"
    assert t.__module__ == "native_runtime"
    assert t.__bases__ == (BaseException,)
    assert not issubclass(t, Exception)
    assert "BaseException" in t.__doc__ and "SystemExit" in t.__doc__ and "internal fault" in t.__doc__
    assert info.value.args == ("index out of bounds: the len is 0 but the index is 0",)
    assert getattr(info.value, "__notes__", None) is None
    # the same type every time, and later calls work
    with pytest.raises(t):
        fq.ctr256_decrypt(b"x", KEY, bytearray(16), bytearray())
    assert fq.kdf(AK, MK, True) == fq.kdf(AK, MK, True)


def test_internal_fault_escapes_except_exception():
    try:
        try:
            fq.ctr256_encrypt(b"", KEY, bytearray(16), bytearray())
        except Exception:  # noqa: BLE001 - the point is that it does not catch
            pytest.fail("InternalFault was caught as Exception")
    except BaseException as e:  # noqa: BLE001
        assert type(e).__name__ == "InternalFault"

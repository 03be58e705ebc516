"""pack_message and unpack_message: envelope layout and padding, the fields
read back through the reference (hashlib and OpenSSL AES), round trips,
incoming envelopes sealed by the reference, every rejection reached with a
crafted envelope, and the order of the checks."""

import struct

import pytest

import fernquartz as fq
from conftest import BIG
from helpers import needs_ref, raises, ref

MSG_ID, SEQ_NO, SALT = 0x0123456789ABCDEF, 77, -0x5EED5EED5EED


def padded(body_len):
    return (body_len + 59) & ~15


@pytest.fixture
def keys(auth_key, auth_key_id, session_id):
    return auth_key, auth_key_id, session_id


def pack(keys, body, msg_id=MSG_ID, seq_no=SEQ_NO, salt=SALT):
    ak, akid, sid = keys
    return fq.pack_message(msg_id, seq_no, body, salt, sid, ak, akid)


def fields(plain):
    """(salt, session_id, msg_id, seq_no, body length, rest) of a plaintext."""
    return struct.unpack_from("<q8sqiI", plain) + (plain[32:],)


# ------------------------------------------------------------ packing ---

# (L, P, padding, envelope length)
LENGTHS = [
    (0, 48, 16, 72),
    (4, 48, 12, 72),
    (5, 64, 27, 88),
    (20, 64, 12, 88),
    (21, 80, 27, 104),
    (1972, 2016, 12, 2040),
    (1973, 2032, 27, 2056),
]


@pytest.mark.parametrize("body_len,p,pad,total", LENGTHS)
def test_envelope_length_table(keys, rng, body_len, p, pad, total):
    env = pack(keys, rng.randbytes(body_len))
    assert len(env) == total == 24 + p == 24 + 32 + body_len + pad


def test_envelope_length_rule_for_every_short_body(keys):
    for n in range(0, 400):
        env = pack(keys, bytes(n))
        pad = len(env) - 24 - 32 - n
        assert (len(env) - 24) % 16 == 0 and 12 <= pad <= 27, n
        assert len(env) == 24 + padded(n)


@needs_ref
@pytest.mark.parametrize("body_len", list(range(0, 301)) + [1972, 1973, 1988, 1989, BIG])
def test_every_field_reads_back(keys, rng, body_len):
    # decrypted by the reference and by the module's own kdf + IGE
    ak, akid, sid = keys
    body = rng.randbytes(body_len)
    env = pack(keys, body)
    assert env[:8] == akid
    plain = ref.open_plaintext(env, ak, outgoing=True)
    key, iv = fq.kdf(ak, env[8:24], True)
    assert fq.ige256_decrypt(env[24:], key, iv) == plain
    assert ref.msg_key(ak, plain, outgoing=True) == env[8:24]
    assert len(plain) == padded(body_len)
    salt, got_sid, msg_id, seq_no, n, rest = fields(plain)
    assert (salt, got_sid, msg_id, seq_no, n) == (SALT, sid, MSG_ID, SEQ_NO, body_len)
    assert rest[:body_len] == body


@needs_ref
@pytest.mark.parametrize(
    "msg_id,seq_no,salt",
    [(-(2**63), -(2**31), -(2**63)), (2**63 - 1, 2**31 - 1, 2**63 - 1), (-1, -1, -1), (0, 0, 0), (1, 1, 1)],
)
def test_integer_fields_are_little_endian_and_signed(keys, msg_id, seq_no, salt):
    ak = keys[0]
    env = pack(keys, b"body", msg_id=msg_id, seq_no=seq_no, salt=salt)
    plain = ref.open_plaintext(env, ak, outgoing=True)
    assert fields(plain)[:5] == (salt, keys[2], msg_id, seq_no, 4)


@needs_ref
@pytest.mark.parametrize("body_len", [0, 4, 5, 21])
def test_padding_is_drawn_anew_on_every_call(keys, body_len):
    ak = keys[0]
    envs = [pack(keys, b"\xab" * body_len) for _ in range(64)]
    assert len({len(e) for e in envs}) == 1
    assert len({e[:8] for e in envs}) == 1
    assert len({e[8:24] for e in envs}) == 64, "msg_key must change with the padding"
    assert len({e[24:] for e in envs}) == 64
    pads = [ref.open_plaintext(e, ak, outgoing=True)[32 + body_len :] for e in envs]
    assert len(set(pads)) == 64
    # every padding byte position takes several values, so no byte is left zero
    for i in range(len(pads[0])):
        assert len({p[i] for p in pads}) > 8, i


def test_inputs_unchanged_and_bytes_subclasses(keys, rng):
    class B(bytes):
        pass

    ak, akid, sid = keys
    body = rng.randbytes(100)
    saved = [bytes(bytearray(x)) for x in (body, sid, ak, akid)]
    env = fq.pack_message(MSG_ID, SEQ_NO, B(body), SALT, B(sid), B(ak), B(akid))
    assert type(env) is bytes and len(env) == 24 + padded(100)
    assert [body, sid, ak, akid] == saved
    env = fq.pack_message(
        auth_key_id=akid, auth_key=ak, session_id=sid, salt=SALT, body=body, seq_no=SEQ_NO, msg_id=MSG_ID
    )
    assert fq.unpack_message(env, sid, ak, akid, False)[3] == body


AK, AKID, SID = bytes(range(256)), b"I" * 8, b"S" * 8

PACK_ERRORS = [
    # (args as (msg_id, seq_no, body, salt, session_id, auth_key, auth_key_id), exception, text, note)
    ((0, 0, b"", 0, SID, AK[:255], AKID), ValueError, "auth_key must be 256 bytes", None),
    ((0, 0, b"", 0, SID, AK + b"x", AKID), ValueError, "auth_key must be 256 bytes", None),
    ((0, 0, b"", 0, SID[:7], AK[:255], AKID), ValueError, "auth_key must be 256 bytes", None),
    ((0, 0, b"", 0, b"", b"", b""), ValueError, "auth_key must be 256 bytes", None),
    ((0, 0, b"", 0, SID, AK, AKID * 2), ValueError, "auth_key_id must be 8 bytes", None),
    ((0, 0, b"", 0, SID[:7], AK, AKID[:7]), ValueError, "auth_key_id must be 8 bytes", None),
    ((0, 0, b"", 0, SID[:7], AK, AKID), ValueError, "session_id must be 8 bytes", None),
    ((0, 0, b"", 0, SID + b"x", AK, AKID), ValueError, "session_id must be 8 bytes", None),
    ((0, 0, b"", 0, b"", AK, AKID), ValueError, "session_id must be 8 bytes", None),
    ((0, 0, bytearray(), 0, SID, AK[:5], AKID), TypeError, "'bytearray' object is not an instance of 'bytes'", "body"),
    ((0, 0, bytearray(), 1.5, SID, AK, AKID), TypeError, "'bytearray' object is not an instance of 'bytes'", "body"),
    ((0, 0, b"", 1.5, bytearray(SID), AK, AKID), TypeError, "'float' object cannot be interpreted as an integer", "salt"),
    ((0, 0, b"", 0, bytearray(SID), AK[:5], AKID), TypeError, "'bytearray' object is not an instance of 'bytes'", "session_id"),
    ((0, 0, b"", 0, SID, bytearray(AK), b""), TypeError, "'bytearray' object is not an instance of 'bytes'", "auth_key"),
    ((0, 0, b"", 0, SID, AK[:1], None), TypeError, "'None' is not an instance of 'bytes'", "auth_key_id"),
    ((0, 2**31, bytearray(), 0, SID, AK, AKID), OverflowError, "number too large to fit in target type", "seq_no"),
]


@pytest.mark.parametrize("args,exc,text,note", PACK_ERRORS)
def test_pack_errors_in_order(args, exc, text, note):
    raises(lambda: fq.pack_message(*args), exc, text, note)


# ---------------------------------------------------------- unpacking ---

# opening decrypts and hashes in 4 KiB chunks: E on both sides of 4096 and
# 8192 (a body of E - 48 gives P = E)
CHUNK_EDGES = [e - 48 for k in (1, 2) for e in (4096 * k - 16, 4096 * k, 4096 * k + 16)]
ROUND_TRIP_LENGTHS = list(range(0, 301)) + [1972, 1973, 1988, 1989, 2100, *CHUNK_EDGES, BIG]


@pytest.mark.parametrize("body_len", ROUND_TRIP_LENGTHS)
def test_round_trip(keys, rng, body_len):
    ak, akid, sid = keys
    body = rng.randbytes(body_len)
    msg_id, seq_no = rng.randrange(-(2**63), 2**63), rng.randrange(-(2**31), 2**31)
    env = pack(keys, body, msg_id=msg_id, seq_no=seq_no)
    got = fq.unpack_message(env, sid, ak, akid, False)
    assert type(got) is tuple
    assert got == (msg_id, seq_no, body_len, body, padded(body_len) - 16)
    assert [type(v) for v in got] == [int, int, int, bytes, int]
    # an outgoing envelope does not open as an incoming one
    raises(lambda: fq.unpack_message(env, sid, ak, akid), ValueError, "msg_key mismatch")
    raises(lambda: fq.unpack_message(env, sid, ak, akid, True), ValueError, "msg_key mismatch")


def sealed(keys, body, *, outgoing=False, length_field=None, padding=b"\x5a" * 12, msg_id=MSG_ID, seq_no=SEQ_NO):
    """An envelope made by the reference around a chosen plaintext; the body
    length field can be set apart from the body, and the plaintext need not
    be a whole number of blocks (the tail is sealed as it stands)."""
    ak, akid, sid = keys
    n = len(body) if length_field is None else length_field
    plain = struct.pack("<q8sqiI", SALT, sid, msg_id, seq_no, n) + body + padding
    return ref.seal(plain, ak, akid, outgoing=outgoing)


@needs_ref
@pytest.mark.parametrize("body_len", list(range(0, 80)) + [1972, 1988, 1989, 4000, BIG])
def test_incoming_envelopes_from_the_reference(keys, rng, body_len):
    ak, akid, sid = keys
    body = rng.randbytes(body_len)
    pad = rng.randbytes(padded(body_len) - 32 - body_len)
    msg_id, seq_no = rng.randrange(-(2**63), 2**63), rng.randrange(-(2**31), 2**31)
    env = sealed(keys, body, padding=pad, msg_id=msg_id, seq_no=seq_no)
    assert fq.unpack_message(env, sid, ak, akid) == (msg_id, seq_no, body_len, body, len(env) - 40)
    assert fq.unpack_message(env, sid, ak, akid, incoming=True)[3] == body
    raises(lambda: fq.unpack_message(env, sid, ak, akid, False), ValueError, "msg_key mismatch")
    # kdf of the incoming direction gives the key and IV it was sealed with
    key, iv = fq.kdf(ak, env[8:24], False)
    assert fq.ige256_decrypt(env[24:], key, iv)[32 : 32 + body_len] == body


@needs_ref
@pytest.mark.parametrize("extra", [1, 7, 15])
@pytest.mark.parametrize("outgoing", [False, True])
@pytest.mark.parametrize("body_len", [0, 5, 200, 2100, 4048])
def test_tail_is_hashed_as_received(keys, rng, extra, outgoing, body_len):
    # E is not a multiple of 16: the last E mod 16 bytes are not decrypted,
    # yet they enter the msg_key hash as they are
    ak, akid, sid = keys
    body = rng.randbytes(body_len)
    pad_len = padded(body_len) - 32 - body_len
    env = sealed(keys, body, outgoing=outgoing, padding=rng.randbytes(pad_len + extra))
    assert (len(env) - 24) % 16 == extra % 16
    got = fq.unpack_message(env, sid, ak, akid, not outgoing)
    assert got == (MSG_ID, SEQ_NO, body_len, body, len(env) - 40)


@needs_ref
@pytest.mark.parametrize("e", [32, 48, 63, 64, 100, 2048, 2055, 5000])
def test_body_filling_everything_is_accepted(keys, rng, e):
    # no padding at all: n == E - 32, with or without an undecrypted tail
    ak, akid, sid = keys
    body = rng.randbytes(e - 32)
    env = sealed(keys, body, padding=b"")
    assert len(env) == 24 + e
    assert fq.unpack_message(env, sid, ak, akid) == (MSG_ID, SEQ_NO, e - 32, body, e - 16)


@needs_ref
@pytest.mark.parametrize(
    "body,length_field,text",
    [
        (b"", 0x80000000, "negative body length"),
        (b"", 0xFFFFFFFF, "negative body length"),
        (b"x" * 40, 0xFFFFFFD8, "negative body length"),  # -40
        (b"", 17, "body length exceeds decrypted data"),  # E = 48: 16 of room
        (b"a" * 20, 33, "body length exceeds decrypted data"),
        (b"", 0x7FFFFFFF, "body length exceeds decrypted data"),
        (b"y" * 3000, 3000 + 25, "body length exceeds decrypted data"),  # E = 3056
        (b"y" * 3000, 3000 + 24, None),
        (b"", 16, None),  # exactly E - 32
        (b"a" * 20, 32, None),
    ],
)
def test_body_length_field(keys, body, length_field, text):
    ak, akid, sid = keys
    pad = b"\x00" * (padded(len(body)) - 32 - len(body))
    env = sealed(keys, body, length_field=length_field, padding=pad)
    if text is None:
        got = fq.unpack_message(env, sid, ak, akid)
        assert got[2] == length_field and got[3] == (body + pad)[:length_field]
    else:
        raises(lambda: fq.unpack_message(env, sid, ak, akid), ValueError, text)


@pytest.fixture
def envelope(keys):
    """A short valid outgoing envelope (E = 48) and its opening arguments."""
    ak, akid, sid = keys
    return pack(keys, b"hell"), sid, ak, akid


@pytest.mark.parametrize(
    "sid_change",
    [
        lambda s: bytes([s[0] ^ 1]) + s[1:],
        lambda s: s[:7] + bytes([s[7] ^ 0x80]),
        lambda s: s[:7],
        lambda s: s + b"\x00",
        lambda s: b"",
        lambda s: s * 2,
    ],
    ids=["first byte", "last byte", "7 bytes", "9 bytes", "empty", "16 bytes"],
)
def test_session_id_mismatch(envelope, sid_change):
    env, sid, ak, akid = envelope
    raises(lambda: fq.unpack_message(env, sid_change(sid), ak, akid, False), ValueError, "session_id mismatch")


@pytest.mark.parametrize("extra", range(1, 17))
def test_appended_bytes_break_the_msg_key(envelope, rng, extra):
    env, sid, ak, akid = envelope
    raises(lambda: fq.unpack_message(env + rng.randbytes(extra), sid, ak, akid, False), ValueError, "msg_key mismatch")
    raises(lambda: fq.unpack_message(env + bytes(extra), sid, ak, akid, False), ValueError, "msg_key mismatch")


@pytest.mark.parametrize("mask", [0x01, 0x80])
def test_every_flipped_byte(envelope, mask):
    env, sid, ak, akid = envelope
    assert len(env) == 72
    for i in range(len(env)):
        bad = bytearray(env)
        bad[i] ^= mask
        text = "auth_key_id mismatch" if i < 8 else "msg_key mismatch"
        raises(lambda: fq.unpack_message(bytes(bad), sid, ak, akid, False), ValueError, text)


def test_flipped_bytes_of_a_long_envelope(keys, rng):
    # detached opening (E >= 2048): the first, a middle and the last block
    ak, akid, sid = keys
    env = pack(keys, rng.randbytes(5000))
    for i in (8, 23, 24, 39, 40, 2500, len(env) - 1):
        bad = bytearray(env)
        bad[i] ^= 0x10
        raises(lambda: fq.unpack_message(bytes(bad), sid, ak, akid, False), ValueError, "msg_key mismatch")
    raises(lambda: fq.unpack_message(env + b"\x00", sid, ak, akid, False), ValueError, "msg_key mismatch")
    raises(lambda: fq.unpack_message(env[:-1], sid, ak, akid, False), ValueError, "msg_key mismatch")
    assert fq.unpack_message(env, sid, ak, akid, False)[2] == 5000


@pytest.mark.parametrize("n", range(24, 56))
def test_too_short_to_hold_a_plaintext(keys, rng, envelope, n):
    # 24..55 bytes with the right auth_key_id: E < 32 is a msg_key mismatch
    ak, akid, sid = keys
    for packed in (akid + rng.randbytes(n - 8), envelope[0][:n], akid + bytes(n - 8)):
        for incoming in (True, False):
            raises(lambda: fq.unpack_message(packed, sid, ak, akid, incoming), ValueError, "msg_key mismatch")


@needs_ref
@pytest.mark.parametrize("outgoing", [False, True])
def test_below_32_bytes_is_refused_even_with_a_true_msg_key(keys, outgoing):
    # an E of 16..31 can carry a correct msg_key over its bytes, yet it has
    # no room for the plaintext header: still "msg_key mismatch"
    ak, akid, sid = keys
    for e in range(0, 32):
        plain = (struct.pack("<q8s", SALT, sid) + struct.pack("<qiI", 1, 2, 0))[:e]
        env = ref.seal(plain, ak, akid, outgoing=outgoing)
        raises(lambda: fq.unpack_message(env, sid, ak, akid, not outgoing), ValueError, "msg_key mismatch")


def test_wrong_auth_key_of_the_right_length(envelope, rng):
    env, sid, ak, akid = envelope
    raises(lambda: fq.unpack_message(env, sid, rng.randbytes(256), akid, False), ValueError, "msg_key mismatch")
    # bytes 128..255 enter no derivation, so changing them alone still opens
    assert fq.unpack_message(env, sid, ak[:128] + rng.randbytes(128), akid, False)[2] == 4


def unpack_error_cases():
    ak, akid, sid = AK, AKID, SID
    good = fq.pack_message(1, 2, b"body", 3, sid, ak, akid)
    tampered = good[:30] + bytes([good[30] ^ 1]) + good[31:]
    # (packed, session_id, auth_key, auth_key_id, incoming, exception, text, note)
    return [
        (good[:23], sid, ak, akid, False, ValueError, "packed data too short", None),
        (b"", sid, ak, akid, False, ValueError, "packed data too short", None),
        (good[:24], sid, ak, akid, False, ValueError, "msg_key mismatch", None),
        (b"X" * 8 + good[8:24], sid, ak, akid, False, ValueError, "auth_key_id mismatch", None),
        (b"X" * 8 + good[8:], sid, ak, akid, False, ValueError, "auth_key_id mismatch", None),
        # the auth_key length beats a short packed, a wrong id and a bad session_id
        (b"X" * 5, sid[:7], ak[:255], b"Y" * 8, False, ValueError, "auth_key must be 256 bytes", None),
        (good, sid, ak + b"\x00", akid, False, ValueError, "auth_key must be 256 bytes", None),
        (b"", sid, ak, akid[:7], False, ValueError, "auth_key_id must be 8 bytes", None),
        (good, sid, ak, akid * 2, False, ValueError, "auth_key_id must be 8 bytes", None),
        (b"X" * 10, sid, ak, akid, False, ValueError, "packed data too short", None),
        # a bad session_id shows only after the msg_key check
        (tampered, sid[:7], ak, akid, False, ValueError, "msg_key mismatch", None),
        (good, sid[:7], ak, akid, False, ValueError, "session_id mismatch", None),
        # conversions come before every length check
        (bytearray(good), sid, ak[:5], akid, False, TypeError, "'bytearray' object is not an instance of 'bytes'", "packed"),
        (good, bytearray(sid), ak[:5], akid, False, TypeError, "'bytearray' object is not an instance of 'bytes'", "session_id"),
        (good, sid, memoryview(ak), b"", False, TypeError, "'memoryview' object is not an instance of 'bytes'", "auth_key"),
        (good, sid, ak, None, False, TypeError, "'None' is not an instance of 'bytes'", "auth_key_id"),
        (b"", sid, ak[:1], akid, 1, TypeError, "'int' object is not an instance of 'bool'", "incoming"),
    ]


UNPACK_ERRORS = unpack_error_cases()


@pytest.mark.parametrize("packed,sid,ak,akid,incoming,exc,text,note", UNPACK_ERRORS)
def test_unpack_errors_in_order(packed, sid, ak, akid, incoming, exc, text, note):
    raises(lambda: fq.unpack_message(packed, sid, ak, akid, incoming), exc, text, note)


@needs_ref
def test_bad_session_id_after_good_msg_key_before_body_length(keys):
    # the session_id check comes before both body length checks
    ak, akid, sid = keys
    env = sealed(keys, b"", length_field=0x80000000, padding=bytes(16))
    raises(lambda: fq.unpack_message(env, sid[::-1], ak, akid), ValueError, "session_id mismatch")
    raises(lambda: fq.unpack_message(env, sid, ak, akid), ValueError, "negative body length")


def test_results_are_new_objects(envelope):
    env, sid, ak, akid = envelope
    a = fq.unpack_message(env, sid, ak, akid, False)
    b = fq.unpack_message(env, sid, ak, akid, False)
    assert a == b and a is not b
    assert a[3] == b"hell" and a[3] is not b[3]


def test_failures_do_not_disturb_later_calls(keys, rng):
    # a failed opening frees the thread's buffer instead of caching it; sizes
    # going up and down across failures must still give exact results
    ak, akid, sid = keys
    for n in [100, 5000, 3 << 20, 0, 2100, 40]:
        body = rng.randbytes(n)
        env = pack(keys, body)
        raises(lambda: fq.unpack_message(env + b"!", sid, ak, akid, False), ValueError, "msg_key mismatch")
        assert fq.unpack_message(env, sid, ak, akid, False)[3] == body
        raises(lambda: fq.unpack_message(env, sid, ak, akid), ValueError, "msg_key mismatch")
        assert pack(keys, body) != env

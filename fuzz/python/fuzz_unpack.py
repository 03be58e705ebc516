"""Fuzz target: unpack_message on hostile envelopes, through the Python
call. Half of the inputs are plaintexts that the harness seals (msg_key of
the plaintext, key and IV from it, IGE) after putting the right session_id
and an in-range body length into them when asked, so that the checks
behind the msg_key are reached and pass; the other half are envelopes
taken as they are. Every call must end exactly as model.open_envelope says
(reference primitives on hashlib and OpenSSL).

Input: flags, then the envelope (raw) or: fix-ups, position, plaintext.
flags: bit 0 incoming; bits 1-2 session_id given (right, another 8 bytes,
7 bytes, 9 bytes); bit 3 auth_key with other bytes 128..255 (which no
derivation reads); bit 4 arguments as bytes subclasses; bit 5 incoming by
keyword; bit 6 incoming left out when it is True; bit 7 sealed.
fix-ups: bit 0 right session_id; bit 1 body length into range; bit 2 flip
one bit after sealing; bit 3 append bytes after sealing; bit 4 another
auth_key_id in front."""

import struct

from common import main
import model
import reference as ref

import fernquartz as fq

AK = bytes((i * 91 + 5) % 256 for i in range(256))
AK_HIGH = AK[:128] + bytes(255 - b for b in AK[128:])
AKID = b"\x01unpack\x02"
SID = b"sess-id!"
SESSIONS = [SID, b"other-id", SID[:7], SID + b"+"]


class Sub(bytes):
    pass


def seal(fix, where, plain, outgoing):
    plain = bytearray(plain)
    if fix & 1 and len(plain) >= 16:
        plain[8:16] = SID
    if fix & 2 and len(plain) >= 32:
        (n,) = struct.unpack_from("<I", plain, 28)
        struct.pack_into("<I", plain, 28, n % (len(plain) - 31))
    env = bytearray(ref.seal(bytes(plain), AK, AKID, outgoing))
    if fix & 4:
        env[8 + where % (len(env) - 8)] ^= 1 << (where & 7)
    if fix & 8:
        env += bytes(range(1 + where % 15))
    if fix & 16:
        env[0] ^= 0x80
    return bytes(env)


def TestOneInput(data: bytes) -> None:
    flags = data[0] if data else 0
    incoming = bool(flags & 1)
    if flags & 128:
        packed = seal(data[1] if len(data) > 1 else 0, data[2] if len(data) > 2 else 0, data[3:], not incoming)
    else:
        packed = data[1:]
    sid = SESSIONS[(flags >> 1) & 3]
    ak = AK_HIGH if flags & 8 else AK
    akid = AKID
    if flags & 16:
        packed, sid, ak, akid = Sub(packed), Sub(sid), Sub(ak), Sub(akid)
    try:
        want = model.open_envelope(packed, sid, AK, AKID, incoming)
    except model.Raise as r:
        want = r
    try:
        if flags & 64 and incoming:
            got = fq.unpack_message(packed, sid, ak, akid)
        elif flags & 32:
            got = fq.unpack_message(packed, sid, ak, akid, incoming=incoming)
        else:
            got = fq.unpack_message(packed, sid, ak, akid, incoming)
    except ValueError as e:
        assert isinstance(want, model.Raise), f"raised {e}, expected {want!r:.200}"
        assert str(e) == want.text and want.exc_type is ValueError, f"raised {e}, expected {want.text}"
        assert getattr(e, "__notes__", None) is None
        return
    assert not isinstance(want, model.Raise), f"returned {got!r:.200}, expected {want.text}"
    assert type(got) is tuple and got == want, f"returned {got!r:.200}, expected {want!r:.200}"
    assert type(got[3]) is bytes


if __name__ == "__main__":
    main(TestOneInput)

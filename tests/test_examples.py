"""The examples of examples/ against an independent peer over loopback: the
obfuscated transport's other side on OpenSSL's CTR (through `cryptography`,
or libcrypto where that does not install) and hashlib, with its own header
handling and framing; the envelopes opened and made by tests/reference.py.
Run from a copy of tests/ alone (the wheel checks), where examples/ is not,
these skip."""

import asyncio
import hashlib
import importlib
import os
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import reference
from conftest import needs_child_interpreter

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
TRANSPORT, ENVELOPE = EXAMPLES / "obfuscated_transport.py", EXAMPLES / "envelope_session.py"

pytestmark = pytest.mark.skipif(not (TRANSPORT.exists() and ENVELOPE.exists()),
                                reason="needs the source tree (examples/)")

TAGS = {"intermediate": b"\xee\xee\xee\xee", "abridged": b"\xef\xef\xef\xef"}
# Multiples of 4 (abridged counts words) around the one-byte length's end
# (126 and 127 words) and the interpreter-release threshold of the calls.
SIZES = [4, 8, 100, 504, 508, 512, 2044, 2048, 2052, 65536]
SECRET = bytes(range(16))
# HTTP's and TLS's first words and the plain transports' markers.
FORBIDDEN_STARTS = [b"HEAD", b"POST", b"GET ", b"OPTI", b"\x16\x03\x01\x02", b"\xdd\xdd\xdd\xdd", b"\xee\xee\xee\xee"]


def load(path):
    sys.path.insert(0, str(path.parent))
    try:
        return importlib.import_module(path.stem)
    finally:
        sys.path.remove(str(path.parent))


@pytest.fixture(scope="module")
def transport():
    return load(TRANSPORT)


@pytest.fixture(scope="module")
def envelope():
    return load(ENVELOPE)


def run(coroutine):
    async def bounded():
        return await asyncio.wait_for(coroutine, 30)
    return asyncio.run(bounded())


# ------------------------------------------------------------ the peer ---

def peer_streams(header, secret):
    """(the stream the header's sender encrypts with, the one it decrypts
    with), each a long-lived OpenSSL CTR context."""
    def key(k):
        return hashlib.sha256(k + secret).digest() if secret else k
    forward = header[8:56]
    backward = forward[::-1]
    return (reference.ctr_cipher(key(forward[:32]), forward[32:48]),
            reference.ctr_cipher(key(backward[:32]), backward[32:48]))


def peer_frame(tag, packet):
    if tag == TAGS["intermediate"]:
        return len(packet).to_bytes(4, "little") + packet
    words = len(packet) // 4
    return (bytes([words]) if words < 127 else b"\x7f" + words.to_bytes(3, "little")) + packet


async def peer_read(reader, cipher, tag):
    if tag == TAGS["intermediate"]:
        n = int.from_bytes(cipher.update(await reader.readexactly(4)), "little")
    else:
        n = cipher.update(await reader.readexactly(1))[0]
        if n == 0x7F:
            n = int.from_bytes(cipher.update(await reader.readexactly(3)), "little")
        n *= 4
    return cipher.update(await reader.readexactly(n))


def answer(packet):
    # Something the server computes from the packet, so that an echo of the
    # client's own bytes (a stream applied twice) cannot pass.
    return hashlib.sha256(packet).digest() + packet[::-1]


async def peer_server(reader, writer, seen, secret=None, reply=answer):
    """The server side: reads the header, opens the client's stream at byte
    0 and decrypts the header through it, then answers every packet."""
    header = await reader.readexactly(64)
    incoming, outgoing = peer_streams(header, secret)
    clear = incoming.update(header)
    seen.update(header=header, tag=clear[56:60], dc=struct.unpack("<h", clear[60:62])[0])
    try:
        while True:
            packet = await peer_read(reader, incoming, seen["tag"])
            writer.write(outgoing.update(peer_frame(seen["tag"], reply(packet))))
            await writer.drain()
    except asyncio.IncompleteReadError:
        writer.close()


async def serving(handler, body):
    """BODY(port) against a loopback server running HANDLER. Its connections
    are closed at the end, so that a side still waiting for bytes (the two
    sides out of step) ends with an error instead of holding the run."""
    writers = []

    async def tracked(reader, writer):
        writers.append(writer)
        await handler(reader, writer)

    server = await asyncio.start_server(tracked, "127.0.0.1", 0)
    try:
        return await body(server.sockets[0].getsockname()[1])
    finally:
        for writer in writers:
            writer.close()
        server.close()
        await server.wait_closed()


# --------------------------------------------------------- the transport ---

@pytest.mark.parametrize("secret", [None, SECRET], ids=["no-secret", "secret"])
@pytest.mark.parametrize("framing", list(TAGS))
def test_client_against_an_independent_server(transport, framing, secret):
    seen = {}

    async def client(port):
        t = await transport.ObfuscatedTransport.connect("127.0.0.1", port, framing, dc=-2, secret=secret)
        got = []
        for size in SIZES:
            packet = os.urandom(size)
            await t.send(packet)
            got.append((await t.recv(), answer(packet)))
        await t.close()
        return got

    got = run(serving(lambda r, w: peer_server(r, w, seen, secret), client))
    assert all(have == want for have, want in got), [len(have) for have, _ in got]
    header = seen["header"]
    assert header[0] != 0xEF and header[:4] not in FORBIDDEN_STARTS and header[4:8] != bytes(4)
    assert (seen["tag"], seen["dc"]) == (TAGS[framing], -2)


@pytest.mark.parametrize("framing", list(TAGS))
def test_server_against_an_independent_client(transport, framing):
    accepted = []

    async def server(reader, writer):
        t = await transport.ObfuscatedTransport.accept(reader, writer)
        accepted.append(t.dc)
        try:
            while True:
                await t.send(answer(await t.recv()))
        except asyncio.IncompleteReadError:
            await t.close()

    async def client(port):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        header = b"\x01" + os.urandom(55) + TAGS[framing] + struct.pack("<h", 4) + os.urandom(2)
        outgoing, incoming = peer_streams(header, None)
        writer.write(header[:56] + outgoing.update(header)[56:])
        got = []
        for size in SIZES:
            packet = os.urandom(size)
            writer.write(outgoing.update(peer_frame(TAGS[framing], packet)))
            got.append((await peer_read(reader, incoming, TAGS[framing]), answer(packet)))
        writer.close()
        await writer.wait_closed()
        return got

    got = run(serving(server, client))
    assert all(have == want for have, want in got)
    assert accepted == [4]


def test_server_refuses_an_unknown_tag(transport):
    refused = []

    async def server(reader, writer):
        try:
            await transport.ObfuscatedTransport.accept(reader, writer)
        except ConnectionError as e:
            refused.append(str(e))

    async def client(port):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        header = b"\x01" + os.urandom(55) + b"\x12\x34\x56\x78" + bytes(4)
        outgoing, _ = peer_streams(header, None)
        writer.write(header[:56] + outgoing.update(header)[56:])
        await reader.read()      # the server closes the connection
        writer.close()

    run(serving(server, client))
    assert refused == ["unknown transport tag 12345678"]


def test_header_rules(transport, monkeypatch):
    # Random headers that a server would take for another protocol are drawn again.
    good = bytes(range(1, 65))
    rejected = [b"\xef" + good[1:], good[:4] + bytes(4) + good[8:]]
    rejected += [start + good[4:] for start in FORBIDDEN_STARTS]
    draws = iter(rejected + [good])
    monkeypatch.setattr(transport.os, "urandom", lambda n: next(draws))
    header = transport.new_header(TAGS["abridged"], dc=-1)
    assert header == good[:56] + TAGS["abridged"] + b"\xff\xff" + good[62:]
    assert next(draws, None) is None, "every rejected header was drawn again"


def test_positions_are_separate_and_advance_by_each_call(transport):
    # The two directions have their own position; each call moves only its
    # own, by its length, as one call over the joined data would.
    header = transport.new_header(TAGS["intermediate"])
    outgoing, incoming = transport.stream_keys(header)
    peer_out, peer_in = peer_streams(header, None)
    pieces = [os.urandom(n) for n in (64, 1, 3, 16, 2047, 2049)]
    assert b"".join(outgoing.apply(p) for p in pieces) == peer_out.update(b"".join(pieces))
    assert (bytes(incoming.iv), incoming.state[0]) == (header[8:56][::-1][32:48], 0)
    assert incoming.apply(b"\x00" * 20) == peer_in.update(b"\x00" * 20)


# ---------------------------------------------------------- the envelope ---

NOW = 1_800_000_000.0


def server_msg_id(seconds=NOW, low=1):
    return (int(seconds * 2**32) & ~3) | low


def peer_reply(auth_key, session_id, msg_id, seq_no=1, body=b"pong", salt=7, padding=None):
    """A server-direction envelope by the independent reference."""
    if padding is None:
        padding = bytes(reference.padded_length(len(body)) - 32 - len(body))
    plain = reference.plaintext(msg_id, seq_no, body, salt, session_id, padding)
    auth_key_id = hashlib.sha1(auth_key).digest()[-8:]
    return reference.seal(plain, auth_key, auth_key_id, outgoing=False)


def fields(plain):
    salt, session_id, msg_id, seq_no, n = struct.unpack("<q8sqiI", plain[:32])
    return salt, session_id, msg_id, seq_no, plain[32:32 + n]


def test_session_envelopes_against_the_independent_peer(envelope, auth_key):
    session = envelope.Session(auth_key, salt=(1 << 64) - 2, clock=lambda: NOW)
    msg_id, packed = session.pack(b"ping" * 9)
    plain = reference.open_plaintext(packed, auth_key, outgoing=True)
    assert packed[:8] == hashlib.sha1(auth_key).digest()[-8:]
    assert packed[8:24] == reference.msg_key(auth_key, plain, outgoing=True)
    assert fields(plain) == (-2, session.session_id, msg_id, 1, b"ping" * 9)
    assert plain[:8] == ((1 << 64) - 2).to_bytes(8, "little"), "the unsigned salt's own bytes"

    reply = peer_reply(auth_key, session.session_id, server_msg_id(), seq_no=3, body=b"pong" * 5, salt=-5)
    assert session.open(reply, content_related=True) == (server_msg_id(), 3, b"pong" * 5, -5)


def test_server_envelope_opens_with_the_independent_peer(envelope, auth_key):
    session_id = os.urandom(8)
    for body in (b"", b"x", b"y" * 20, b"z" * 2000):
        packed = envelope.server_envelope(auth_key, session_id, (1 << 63) + 9, server_msg_id(low=3), 6, body)
        plain = reference.open_plaintext(packed, auth_key, outgoing=False)
        assert packed[8:24] == reference.msg_key(auth_key, plain, outgoing=False)
        assert fields(plain) == (-(1 << 63) + 9, session_id, server_msg_id(low=3), 6, body)
        assert 12 <= len(plain) - 32 - len(body) <= 27 and len(plain) % 16 == 0


REJECTED = [
    # (case, envelope arguments or a change, open()'s content_related, text)
    ("msg_id of a client", dict(msg_id=server_msg_id(low=0)), None, "not a server msg_id"),
    ("msg_id 2 modulo 4", dict(msg_id=server_msg_id(low=2)), None, "not a server msg_id"),
    ("msg_id 301 s old", dict(msg_id=server_msg_id(NOW - 301)), None, "msg_id outside the time window"),
    ("msg_id 31 s ahead", dict(msg_id=server_msg_id(NOW + 31)), None, "msg_id outside the time window"),
    ("padding of 8 bytes", dict(body=b"12345678", padding=bytes(8)), None, "padding of 8 bytes"),
    ("padding of 1040 bytes", dict(body=b"", padding=bytes(1040)), None, "padding of 1040 bytes"),
    ("partial last block", dict(body=b"abcd", padding=bytes(16)), None,
     "encrypted part not a whole number of blocks"),
    ("negative seq_no", dict(seq_no=-1), None, "seq_no does not fit the message"),
    ("even seq_no, content-related", dict(seq_no=2), True, "seq_no does not fit the message"),
    ("odd seq_no, not content-related", dict(seq_no=3), False, "seq_no does not fit the message"),
    ("another session", dict(session_id=b"other id"), None, "session_id mismatch"),
]


@pytest.mark.parametrize("case,args,content_related,text", REJECTED, ids=[r[0] for r in REJECTED])
def test_open_makes_the_checks_unpack_message_leaves(envelope, auth_key, case, args, content_related, text):
    session = envelope.Session(auth_key, clock=lambda: NOW)
    kw = dict(session_id=session.session_id, msg_id=server_msg_id()) | args
    with pytest.raises(ValueError, match=f"^{text}$"):
        session.open(peer_reply(auth_key, **kw), content_related)


ACCEPTED = [
    ("msg_id 299 s old", dict(msg_id=server_msg_id(NOW - 299))),
    ("msg_id 29 s ahead", dict(msg_id=server_msg_id(NOW + 29, low=3))),
    ("padding of 12 bytes", dict(body=b"1234", padding=bytes(12))),
    ("padding of 1024 bytes", dict(body=b"", padding=bytes(1024))),
]


@pytest.mark.parametrize("case,args", ACCEPTED, ids=[a[0] for a in ACCEPTED])
def test_open_accepts_the_edges(envelope, auth_key, case, args):
    session = envelope.Session(auth_key, clock=lambda: NOW)
    kw = dict(session_id=session.session_id, msg_id=server_msg_id()) | args
    assert session.open(peer_reply(auth_key, **kw)).msg_id == kw["msg_id"]


def test_open_refuses_a_replay_until_it_is_out_of_the_window(envelope, auth_key):
    now = [NOW]
    session = envelope.Session(auth_key, clock=lambda: now[0])
    first = peer_reply(auth_key, session.session_id, server_msg_id())
    session.open(first)
    with pytest.raises(ValueError, match="^msg_id already seen$"):
        session.open(first)
    session.open(peer_reply(auth_key, session.session_id, server_msg_id() + 4))
    now[0] += 301      # forgotten, and refused as too old instead
    with pytest.raises(ValueError, match="^msg_id outside the time window$"):
        session.open(first)


def test_session_numbers(envelope, auth_key):
    session = envelope.Session(auth_key, clock=lambda: NOW)      # a clock that stands still
    ids, seq = [], []
    for content_related in (True, True, False, True, False):
        msg_id, packed = session.pack(b"", content_related)
        ids.append(msg_id)
        seq.append(fields(reference.open_plaintext(packed, auth_key, outgoing=True))[3])
    assert all(i % 4 == 0 for i in ids) and ids == sorted(set(ids)) and ids[0] == int(NOW * 2**32)
    assert seq == [1, 3, 4, 5, 6]


@pytest.mark.parametrize("unsigned,signed", [
    (0, 0), ((1 << 63) - 1, (1 << 63) - 1), (1 << 63, -(1 << 63)), ((1 << 64) - 1, -1), (-1, -1),
    (-(1 << 63), -(1 << 63))])
def test_unsigned_salts(envelope, unsigned, signed):
    assert envelope.as_int64(unsigned) == signed
    assert struct.pack("<q", signed) == (unsigned % (1 << 64)).to_bytes(8, "little")


@pytest.mark.parametrize("salt", [1 << 64, -(1 << 63) - 1])
def test_salts_out_of_64_bits(envelope, salt):
    with pytest.raises(OverflowError, match="^salt does not fit in 64 bits$"):
        envelope.as_int64(salt)


# ------------------------------------------------- both, over loopback ---

@pytest.mark.parametrize("framing", list(TAGS))
def test_envelopes_over_the_obfuscated_transport(transport, envelope, auth_key, framing):
    seen, opened = {}, []
    session = envelope.Session(auth_key, salt=11, clock=lambda: NOW)

    def server_reply(packet):
        # The peer opens our envelope and answers in the server's direction.
        plain = reference.open_plaintext(packet, auth_key, outgoing=True)
        assert packet[8:24] == reference.msg_key(auth_key, plain, outgoing=True)
        salt, session_id, msg_id, seq_no, body = fields(plain)
        opened.append((salt, msg_id, seq_no, body))
        return peer_reply(auth_key, session_id, server_msg_id(low=1) + 4 * len(opened), seq_no, body[::-1], salt)

    async def client(port):
        t = await transport.ObfuscatedTransport.connect("127.0.0.1", port, framing)
        got = []
        for n in (0, 4, 3000, 70000):
            body = os.urandom(n)
            msg_id, packed = session.pack(body)
            await t.send(packed)
            got.append((session.open(await t.recv()), msg_id, body))
        await t.close()
        return got

    got = run(serving(lambda r, w: peer_server(r, w, seen, reply=server_reply), client))
    for (incoming, msg_id, body), (salt, sent_id, _, sent_body) in zip(got, opened):
        assert (sent_id, sent_body, salt) == (msg_id, body, 11)
        assert (incoming.body, incoming.salt) == (body[::-1], 11)
    assert len(got) == len(opened) == 4


@needs_child_interpreter
@pytest.mark.parametrize("path", [TRANSPORT, ENVELOPE], ids=lambda p: p.name)
def test_example_scripts_run(path):
    # As a reader runs them; a child, so that a demo whose two sides fall
    # out of step fails on the time limit instead of holding the suite.
    r = subprocess.run([sys.executable, str(path)], cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip()

"""An obfuscated MTProto transport on asyncio streams, on fernquartz's
resumable AES-256-CTR: the 64-byte header, the two CTR streams it sets up,
and the intermediate and abridged framings inside them.

    python examples/obfuscated_transport.py

runs a client and a server of this file over loopback and prints what they
exchanged. Copy what you need: the client side is `ObfuscatedTransport.connect`,
the server side (for tests, or a proxy) `ObfuscatedTransport.accept`.

What the protocol asks of a client, and where it is done here:

- The header is 64 random bytes with a few rules (`new_header`): its first
  byte is not 0xef (which announces the plain abridged transport), its first
  4 bytes are none of the markers a server tells other protocols by, and
  bytes 4..7 are not all zero. Bytes 56..59 carry the framing's tag, bytes
  60..61 may carry the data-centre number.
- The client's outgoing key is header bytes 8..39 and its counter block
  bytes 40..55; its incoming key and counter are the same 48 bytes reversed
  (`stream_keys`). With a proxy secret, each key is SHA-256(key || secret).
- The whole header goes through the outgoing stream first: the client sends
  bytes 0..55 as they are and bytes 56..63 encrypted, and its first packet is
  encrypted from stream byte 64 on. A server decrypts the 64 bytes with its
  incoming stream to read the tag, which leaves that stream at byte 64 too.
- Each direction has its own key and its own iv/state pair: one pair
  belongs to one stream, and two concurrent calls never share one. The pair
  is the stream's position; fernquartz advances it by each call's length, so
  a stream may be cut anywhere (a 1-byte length prefix, then its packet).
- Framing inside the streams: intermediate is a 4-byte little-endian length
  and the packet; abridged is the length in 4-byte words, one byte below
  127 words, else 0x7f and three little-endian bytes. Quick acks (the high
  bit of a length) and the 4-byte transport errors a server may send (a
  negative little-endian int32 as the whole packet) are left to the caller.
"""

from __future__ import annotations

import asyncio
import hashlib
import os
import struct

import fernquartz

INTERMEDIATE = b"\xee\xee\xee\xee"
ABRIDGED = b"\xef\xef\xef\xef"
TAGS = {"intermediate": INTERMEDIATE, "abridged": ABRIDGED}
# A header must not start like HTTP, TLS or the plain transports' markers.
FORBIDDEN_STARTS = (b"HEAD", b"POST", b"GET ", b"OPTI", b"\x16\x03\x01\x02", b"\xdd\xdd\xdd\xdd",
                    b"\xee\xee\xee\xee")


class CtrStream:
    """One direction of the transport: a key and its own position, the
    16-byte counter block `iv` and the offset byte `state`, which every call
    advances. Not shared between directions, streams or threads."""

    def __init__(self, key: bytes, counter: bytes):
        self.key = key
        self.iv = bytearray(counter)
        self.state = bytearray(1)

    def apply(self, data: bytes) -> bytes:
        # CTR encryption and decryption are one operation.
        return fernquartz.ctr256_encrypt(data, self.key, self.iv, self.state)


def new_header(tag: bytes, dc: int | None = None) -> bytes:
    """64 random bytes by the rules above, with TAG at 56..59 and DC (a
    signed 16-bit data-centre number) at 60..61; still in clear."""
    while True:
        header = bytearray(os.urandom(64))
        if header[0] != 0xEF and bytes(header[:4]) not in FORBIDDEN_STARTS and header[4:8] != bytes(4):
            break
    header[56:60] = tag
    if dc is not None:
        header[60:62] = struct.pack("<h", dc)
    return bytes(header)


def stream_keys(header: bytes, secret: bytes | None = None) -> tuple[CtrStream, CtrStream]:
    """The streams of the side that sent HEADER: (its outgoing, its incoming).
    The side that received it uses them the other way round."""
    def derived(key: bytes) -> bytes:
        return hashlib.sha256(key + secret).digest() if secret else key

    forward, backward = header[8:56], header[8:56][::-1]
    return (CtrStream(derived(forward[:32]), forward[32:48]),
            CtrStream(derived(backward[:32]), backward[32:48]))


class Intermediate:
    tag = INTERMEDIATE

    @staticmethod
    def frame(packet: bytes) -> bytes:
        return struct.pack("<I", len(packet)) + packet

    @staticmethod
    async def read(read) -> bytes:
        (n,) = struct.unpack("<I", await read(4))
        return await read(n)


class Abridged:
    tag = ABRIDGED

    @staticmethod
    def frame(packet: bytes) -> bytes:
        if len(packet) % 4:
            raise ValueError("abridged packets are whole 4-byte words")
        words = len(packet) // 4
        return (bytes([words]) if words < 0x7F else b"\x7f" + words.to_bytes(3, "little")) + packet

    @staticmethod
    async def read(read) -> bytes:
        words = (await read(1))[0]
        if words >= 0x7F:
            words = int.from_bytes(await read(3), "little")
        return await read(4 * words)


FRAMINGS = {INTERMEDIATE: Intermediate, ABRIDGED: Abridged}


class ObfuscatedTransport:
    """Packets in and out over one TCP connection, inside the two CTR
    streams. Use it from one task at a time per direction."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, framing,
                 outgoing: CtrStream, incoming: CtrStream, dc: int | None = None):
        self.reader, self.writer, self.framing = reader, writer, framing
        self.outgoing, self.incoming, self.dc = outgoing, incoming, dc

    @classmethod
    async def connect(cls, host: str, port: int, framing: str = "intermediate", *, dc: int | None = None,
                      secret: bytes | None = None) -> ObfuscatedTransport:
        reader, writer = await asyncio.open_connection(host, port)
        header = new_header(TAGS[framing], dc)
        outgoing, incoming = stream_keys(header, secret)
        # The header goes through the outgoing stream; only its last 8
        # bytes (tag and dc) are sent encrypted.
        writer.write(header[:56] + outgoing.apply(header)[56:])
        await writer.drain()
        return cls(reader, writer, FRAMINGS[header[56:60]], outgoing, incoming, dc)

    @classmethod
    async def accept(cls, reader: asyncio.StreamReader, writer: asyncio.StreamWriter, *,
                     secret: bytes | None = None) -> ObfuscatedTransport:
        header = await reader.readexactly(64)
        # The client's outgoing stream is our incoming one.
        incoming, outgoing = stream_keys(header, secret)
        clear = incoming.apply(header)
        framing = FRAMINGS.get(clear[56:60])
        if framing is None:
            writer.close()
            raise ConnectionError(f"unknown transport tag {clear[56:60].hex()}")
        return cls(reader, writer, framing, outgoing, incoming, struct.unpack("<h", clear[60:62])[0])

    async def _read(self, n: int) -> bytes:
        return self.incoming.apply(await self.reader.readexactly(n))

    async def send(self, packet: bytes) -> None:
        self.writer.write(self.outgoing.apply(self.framing.frame(packet)))
        await self.writer.drain()

    async def recv(self) -> bytes:
        return await self.framing.read(self._read)

    async def close(self) -> None:
        self.writer.close()
        await self.writer.wait_closed()


async def demo() -> None:
    async def echo(reader, writer):
        transport = await ObfuscatedTransport.accept(reader, writer)
        try:
            while True:
                await transport.send(await transport.recv())
        except asyncio.IncompleteReadError:
            await transport.close()

    server = await asyncio.start_server(echo, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    async with server:
        for framing in ("intermediate", "abridged"):
            client = await ObfuscatedTransport.connect("127.0.0.1", port, framing, dc=2)
            for size in (4, 508, 4096):
                packet = os.urandom(size)
                await client.send(packet)
                assert await client.recv() == packet
            print(f"{framing}: packets of 4, 508 and 4096 bytes echoed over 127.0.0.1:{port}")
            await client.close()


if __name__ == "__main__":
    asyncio.run(demo())

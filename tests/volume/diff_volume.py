"""Differential volume run: many random cases per function family, each
compared with OpenSSL (the `cryptography` package) and hashlib through
tests/reference.py. Families: IGE both ways (a reference on AES-ECB that
runs a group of cases under one key block-step by block-step, so that one
ECB call serves the whole group), single CTR calls (random offsets, state
bytes above 15, counters just below the 2^32, 2^64 and 2^128 wraps, pieces
with the position carried), batch CTR against the reference and against
single calls, kdf, and envelopes in both directions (the module's packing
opened by the reference, the reference's sealing opened by the module,
spoiled envelopes refused with the right message).

  python diff_volume.py [--cases N] [--seed S] [--jobs J]

Prints the cases and mismatches per family; exit status 1 on any mismatch."""

import argparse
import multiprocessing
import os
import random
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
import reference as ref  # noqa: E402

try:
    import numpy as np
except ImportError:  # the IGE family then runs case by case
    np = None

CHUNK = 2000


def xor16(a: bytes, b: bytes) -> bytes:
    return (int.from_bytes(a, "little") ^ int.from_bytes(b, "little")).to_bytes(16, "little")


def ige_one(data: bytes, key: bytes, iv: bytes, encrypt: bool) -> bytes:
    """IGE over the whole blocks of one buffer, on OpenSSL's ECB."""
    e = ref.ecb(key, encrypt)
    c, p = iv[:16], iv[16:]
    whole = len(data) // 16 * 16
    out = []
    for i in range(0, whole, 16):
        blk = data[i : i + 16]
        if encrypt:
            y = xor16(e.update(xor16(blk, c)), p)
            p, c = blk, y
        else:
            y = xor16(e.update(xor16(blk, p)), c)
            c, p = blk, y
        out.append(y)
    return b"".join(out) + data[whole:]


def ige_group(blocks, key: bytes, ivs, encrypt: bool):
    """IGE of G buffers of the same number of whole blocks under one key:
    blocks is (G, n, 16) uint8, ivs (G, 32); block step i of every buffer
    goes through OpenSSL's ECB in one call."""
    g, n, _ = blocks.shape
    e = ref.ecb(key, encrypt)
    c = ivs[:, :16].copy()
    p = ivs[:, 16:].copy()
    out = np.empty_like(blocks)
    for i in range(n):
        cur = blocks[:, i, :]
        x = cur ^ (c if encrypt else p)
        y = np.frombuffer(e.update(x.tobytes()), dtype=np.uint8).reshape(g, 16)
        res = y ^ (p if encrypt else c)
        out[:, i, :] = res
        if encrypt:
            p, c = cur, res
        else:
            c, p = cur, res
    return out


def near_wrap(rng: random.Random) -> bytes:
    """A counter just below a wrap of its low 32, 64 or 128 bits, or any."""
    k = rng.choice([32, 64, 128, None])
    v = rng.getrandbits(128)
    if k:
        low = (1 << k) - 1 - rng.randrange(300)
        v = (v >> k << k) | low if k < 128 else low
    return v.to_bytes(16, "big")


def state_byte(rng: random.Random) -> int:
    return rng.randrange(16) if rng.random() < 0.85 else rng.randrange(16, 256)


def data_len(rng: random.Random) -> int:
    r = rng.random()
    if r < 0.02:
        return rng.randrange(2040, 5000)  # the detached path
    if r < 0.3:
        return rng.choice([0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 255, 256, 257])
    return rng.randrange(600)


# -------------------------------------------------------------- families ---


def fam_ige(fq, rng, count, bad):
    group = 32
    done = 0
    while done < count:
        key = rng.randbytes(32)
        nblocks = rng.choice([0, 1, 2, 3, 5, 8, 16, 31, 64, 130]) if rng.random() < 0.3 else rng.randrange(40)
        g = min(group, count - done)
        tails = [rng.randrange(16) for _ in range(g)]
        datas = [rng.randbytes(16 * nblocks + t) for t in tails]
        ivs = [rng.randbytes(32) for _ in range(g)]
        for encrypt in (True, False):
            if np is not None and nblocks:
                arr = np.frombuffer(b"".join(d[: 16 * nblocks] for d in datas), dtype=np.uint8).reshape(g, nblocks, 16)
                iva = np.frombuffer(b"".join(ivs), dtype=np.uint8).reshape(g, 32)
                res = ige_group(arr, key, iva, encrypt)
                want = [res[i].tobytes() + datas[i][16 * nblocks :] for i in range(g)]
            else:
                want = [ige_one(d, key, iv, encrypt) for d, iv in zip(datas, ivs)]
            fn = fq.ige256_encrypt if encrypt else fq.ige256_decrypt
            for i in range(g):
                got = fn(datas[i], key, ivs[i])
                if got != want[i]:
                    bad.append(f"ige {'enc' if encrypt else 'dec'} len={len(datas[i])}: differs from OpenSSL ECB chain")
                elif encrypt and fq.ige256_decrypt(got, key, ivs[i]) != datas[i]:
                    bad.append(f"ige round trip len={len(datas[i])}")
        done += g
    return count


def fam_ctr(fq, rng, count, bad):
    names = ["ctr256_encrypt", "ctr256_decrypt", "ctr256_encrypt_inplace", "ctr256_decrypt_inplace"]
    for _ in range(count):
        key = rng.randbytes(32)
        counter = near_wrap(rng)
        sb = state_byte(rng)
        data = rng.randbytes(data_len(rng))
        want, want_ctr, want_off = ref.ctr(data, key, counter, sb)
        name = rng.choice(names)
        iv, st = bytearray(counter), bytearray([sb]) + bytearray(rng.choice([0, 0, 3]))
        tail = bytes(st[1:])
        if rng.random() < 0.25 and data:
            # Pieces, with the position carried in the same two objects.
            got, at = bytearray(), 0
            while at < len(data):
                n = rng.choice([0, 1, 5, 15, 16, 17, 100, 300, len(data)])
                piece = data[at : at + n]
                if name.endswith("_inplace"):
                    buf = bytearray(piece)
                    getattr(fq, name)(buf, key, iv, st)
                    got += buf
                else:
                    got += getattr(fq, name)(piece, key, iv, st)
                at += len(piece)
            got = bytes(got)
            how = "pieces"
        elif name.endswith("_inplace"):
            buf = bytearray(data)
            r = getattr(fq, name)(buf, key, iv, st)
            got = bytes(buf) if r is None else b"<not None>"
            how = "one call"
        else:
            got = getattr(fq, name)(data, key, iv, st)
            how = "one call"
        if got != want or bytes(iv) != want_ctr or st[0] != want_off or bytes(st[1:]) != tail:
            bad.append(
                f"{name} ({how}) len={len(data)} counter={counter.hex()} state={sb}: "
                f"output {'ok' if got == want else 'differs'}, iv {bytes(iv).hex()} (want {want_ctr.hex()}), "
                f"state {st[0]} (want {want_off})"
            )
    return count


def fam_batch(fq, rng, count, bad):
    for _ in range(count):
        key = rng.randbytes(32)
        n = rng.randrange(9)
        sizes = [rng.choice([0, 1, 16, 17, 64, 65, 128, 129]) if rng.random() < 0.4 else rng.randrange(400) for _ in range(n)]
        extra = rng.choice([0, 0, 1, 7])
        flat = rng.randbytes(sum(sizes) + extra)
        counters = [near_wrap(rng) for _ in range(n)]
        states = [state_byte(rng) for _ in range(n)]
        ivs_b, st_b = bytearray(b"".join(counters)), bytearray(states)
        fn = rng.choice([fq.ctr256_encrypt_batch, fq.ctr256_decrypt_batch])
        got = fn(flat, bytearray(struct.pack(f"<{n}I", *sizes)), key, ivs_b, st_b)
        want, at, ends = bytearray(), 0, []
        single = bytearray()
        for i, size in enumerate(sizes):
            piece = flat[at : at + size]
            out, c, o = ref.ctr(piece, key, counters[i], states[i])
            want += out
            ends.append((c, o))
            iv1, st1 = bytearray(counters[i]), bytearray([states[i]])
            single += fq.ctr256_encrypt(piece, key, iv1, st1)
            if (bytes(iv1), st1[0]) != (c, o):
                bad.append(f"batch item {i}: single call position differs from the reference")
            at += size
        want += flat[at:]
        single += flat[at:]
        if n == 0:
            want = single = bytearray()
        ok_pos = bytes(ivs_b) == b"".join(c for c, _ in ends) and list(st_b) == [o for _, o in ends]
        if got != bytes(want) or got != bytes(single) or not ok_pos:
            bad.append(f"{fn.__name__} n={n} sizes={sizes}: output or positions differ")
    return count


def fam_kdf(fq, rng, count, bad):
    for _ in range(count):
        ak = rng.randbytes(256)
        mk = rng.randbytes(16 if rng.random() < 0.9 else rng.randrange(48))
        outgoing = rng.random() < 0.5
        if fq.kdf(ak, mk, outgoing) != ref.kdf(ak, mk, outgoing):
            bad.append(f"kdf msg_key_len={len(mk)} outgoing={outgoing}")
    return count


def seal_fast(plain: bytes, ak: bytes, akid: bytes, outgoing: bool) -> bytes:
    mk = ref.msg_key(ak, plain, outgoing)
    key, iv = ref.kdf(ak, mk, outgoing)
    return akid + mk + ige_one(plain, key, iv, True)


def expect_open(packed, sid, ak, akid, incoming):
    """unpack_message's answer from its checks, on the reference."""
    if len(packed) < 24:
        return "packed data too short"
    if packed[:8] != akid:
        return "auth_key_id mismatch"
    outgoing = not incoming
    key, iv = ref.kdf(ak, packed[8:24], outgoing)
    dec = ige_one(packed[24:], key, iv, False)
    e = len(packed) - 24
    if e < 32 or ref.msg_key(ak, dec, outgoing) != packed[8:24]:
        return "msg_key mismatch"
    if len(sid) != 8 or dec[8:16] != sid:
        return "session_id mismatch"
    (n,) = struct.unpack_from("<i", dec, 28)
    if n < 0:
        return "negative body length"
    if n + 32 > e:
        return "body length exceeds decrypted data"
    msg_id, seq_no = struct.unpack_from("<qi", dec, 16)
    return (msg_id, seq_no, n, dec[32 : 32 + n], e - 16)


def fam_envelope(fq, rng, count, bad):
    for _ in range(count):
        ak, akid, sid = rng.randbytes(256), rng.randbytes(8), rng.randbytes(8)
        body = rng.randbytes(rng.choice([0, 4, 5, 20, 21, 1972, 1973]) if rng.random() < 0.1 else rng.randrange(300))
        msg_id, salt = rng.getrandbits(64) - 2**63, rng.getrandbits(64) - 2**63
        seq_no = rng.getrandbits(32) - 2**31
        kind = rng.random()
        if kind < 0.4:
            # The module packs (outgoing); the reference opens it.
            env = fq.pack_message(msg_id, seq_no, body, salt, sid, ak, akid)
            p = ref.padded_length(len(body))
            key, iv = ref.kdf(ak, env[8:24], True)
            plain = ige_one(env[24:], key, iv, False)
            fields = struct.unpack_from("<q8sqiI", plain)
            ok = (
                len(env) == 24 + p
                and env[:8] == akid
                and ref.msg_key(ak, plain, True) == env[8:24]
                and fields == (salt, sid, msg_id, seq_no, len(body))
                and plain[32 : 32 + len(body)] == body
                and fq.unpack_message(env, sid, ak, akid, False) == (msg_id, seq_no, len(body), body, p - 16)
            )
            if not ok:
                bad.append(f"pack_message len={len(body)}: not what the reference opens")
            continue
        # The reference seals, in either direction; the module opens.
        incoming = rng.random() < 0.5
        pad = ref.padded_length(len(body)) - 32 - len(body)
        plain = ref.plaintext(msg_id, seq_no, body, salt, sid, rng.randbytes(pad))
        if kind > 0.75:
            # Spoiled: one of the faults the opening must name.
            how = rng.randrange(7)
            plain = bytearray(plain)
            if how == 0:
                plain[8 + rng.randrange(8)] ^= 1  # session_id
            elif how == 1:
                struct.pack_into("<i", plain, 28, -rng.randrange(1, 2**31))
            elif how == 2:
                struct.pack_into("<I", plain, 28, len(plain) - 32 + rng.randrange(1, 40))
            elif how == 3:
                struct.pack_into("<I", plain, 28, len(plain) - 32)  # no padding at all: accepted
            plain = bytes(plain)
        env = seal_fast(plain, ak, akid, outgoing=not incoming)
        if kind > 0.75:
            if how == 4:
                env = env[:-1] + bytes([env[-1] ^ 0x10])
            elif how == 5:
                env += rng.randbytes(rng.randrange(1, 16))
            elif how == 6:
                env = bytes([env[0] ^ 1]) + env[1:]
        want = expect_open(env, sid, ak, akid, incoming)
        try:
            got = fq.unpack_message(env, sid, ak, akid, incoming)
        except ValueError as e:
            got = str(e)
        if got != want:
            bad.append(f"unpack_message incoming={incoming} len={len(env)}: {got!r:.80} != {want!r:.80}")
    return count


FAMILIES = {"ige": fam_ige, "ctr": fam_ctr, "ctr-batch": fam_batch, "kdf": fam_kdf, "envelope": fam_envelope}


def task(args):
    family, seed, count = args
    import fernquartz as fq

    rng = random.Random(seed)
    bad = []
    n = FAMILIES[family](fq, rng, count, bad)
    return family, seed, n, bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cases", type=int, default=100_000, help="random cases per family")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--families", default=",".join(FAMILIES))
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else random.SystemRandom().getrandbits(32)
    fams = a.families.split(",")
    print(f"seed {seed}, {a.cases} cases per family, {a.jobs} processes, reference backend: {ref.BACKEND}")
    tasks = []
    for f in fams:
        left, k = a.cases, 0
        while left > 0:
            c = min(CHUNK, left)
            tasks.append((f, seed * 1000003 + zlib.crc32(f.encode()) * 7919 + k, c))
            left -= c
            k += 1
    t0 = time.monotonic()
    totals = {f: [0, 0] for f in fams}
    examples = []
    with multiprocessing.Pool(a.jobs) as pool:
        for family, s, n, bad in pool.imap_unordered(task, tasks):
            totals[family][0] += n
            totals[family][1] += len(bad)
            examples += [f"[{family} chunk seed {s}] {b}" for b in bad[:3]]
    elapsed = time.monotonic() - t0
    print(f"{'family':<10} {'cases':>9} {'mismatches':>11}")
    for f in fams:
        print(f"{f:<10} {totals[f][0]:>9} {totals[f][1]:>11}")
    for e in examples[:20]:
        print("  " + e)
    mism = sum(v[1] for v in totals.values())
    print(f"{sum(v[0] for v in totals.values())} cases in {elapsed:.1f} s, {mism} mismatches")
    return 1 if mism else 0


if __name__ == "__main__":
    sys.exit(main())

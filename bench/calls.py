"""Per-call benchmarks of fernquartz's Python functions beside their peers.

Each group (one function at one size) interleaves the module with its peers:
cryptography's and PyCryptodome's CBC/CTR, IGE and the envelope built in
Python, the floor (a trivial C builtin with as many arguments plus the result
objects). Peers are first checked to give the module's results. Writes one
JSON file.
"""

import argparse
import json
import math
import os
import platform
import struct
import sys
import time

import fernquartz as fq

import peers
from timing import Side, make_loop, measure_group, settle_heap

SIZES = [16, 64, 256, 1024, 4096, 65536, 1 << 20]
ENVELOPE_SIZES = [16, 64, 100, 256, 1024, 4096, 65536, 1 << 20]
SECTIONS = ("ige", "ctr", "batch", "envelope")

# The floor's builtin: math.gcd takes any number of arguments through the
# fast calling convention on every CPython from 3.9, and on small ints it
# does next to nothing. It is called with as many arguments as the function.
_FLOOR_ARGS = {n: tuple(range(1, n + 1)) for n in range(1, 8)}


def floor_side(nargs, result_expr, env, nbytes=0):
    """The floor: gcd over nargs small ints, then building the result objects."""
    names = [f"a{i}" for i in range(nargs)]
    env = dict(env)
    env.update(zip(names, _FLOOR_ARGS[nargs]))
    env["gcd"] = math.gcd
    expr = f"gcd({', '.join(names)})" + (f"; {result_expr}" if result_expr else "")
    return Side("floor", make_loop(expr, **env), nbytes)


def rnd(n):
    return os.urandom(n)


class Groups:
    """Collects the measured groups and the correctness checks."""

    def __init__(self, reps, target, slow_cap, min_calls=1):
        self.reps = reps
        self.target = target
        self.min_calls = min_calls
        self.slow_cap = slow_cap  # largest size a per-block Python peer runs at
        self.groups = []
        self.checks = []

    def check(self, name, ok):
        self.checks.append({"name": name, "ok": bool(ok)})
        if not ok:
            print(f"  CHECK FAILED: {name}", file=sys.stderr)

    def run(self, family, function, size, sides, extra=None):
        t0 = time.perf_counter()
        results = measure_group(sides, self.reps, self.target, self.min_calls)
        g = {"family": family, "function": function, "size": size, "results": results}
        if extra:
            g.update(extra)
        self.groups.append(g)
        head = results[0]
        others = ", ".join(
            f"{r['side']} {r['ns'] / head['ns']:.2f}x" for r in results[1:])
        print(f"  {function:24s} {size:>8d} B  {head['ns']:12.1f} ns/call  ({others})"
              f"  [{time.perf_counter() - t0:.1f} s]", file=sys.stderr)


def slow_peer(g, name, make_call, size, nbytes_of):
    """A per-block Python peer: run at min(size, cap) and scale by bytes."""
    run_size = min(size, g.slow_cap)
    loop = make_call(run_size)
    if run_size == size:
        return Side(name, loop, nbytes_of(size))
    scale = nbytes_of(size) / nbytes_of(run_size)
    return Side(name, loop, nbytes_of(size), scale=scale,
                note=f"extrapolated from {run_size} B")


def bench_ige(g, sizes):
    key, iv = rnd(32), rnd(32)
    iv16 = iv[:16]
    d = rnd(1024)
    g.check("PyCryptodome CBC == cryptography CBC",
            peers.pcd_cbc_encrypt_new(d, key, iv16) == peers.cbc_encrypt_new(d, key, iv16))
    for fname, pyf in (("ige256_encrypt", peers.ige_encrypt), ("ige256_decrypt", peers.ige_decrypt)):
        f = getattr(fq, fname)
        d = rnd(1000)
        g.check(f"{fname} == Python IGE on ECB", f(d, key, iv) == pyf(d, key, iv))
        for size in sizes:
            data = rnd(size)
            sides = [
                Side("fernquartz", make_loop("f(d, k, iv)", f=f, d=data, k=key, iv=iv), size),
                Side("cryptography CBC-encrypt, new encryptor",
                     make_loop("cbc(d, k, iv16)", cbc=peers.cbc_encrypt_new, d=data, k=key, iv16=iv16), size),
                Side("PyCryptodome CBC-encrypt, new cipher",
                     make_loop("cbc(d, k, iv16)", cbc=peers.pcd_cbc_encrypt_new, d=data, k=key, iv16=iv16), size),
                slow_peer(g, "Python IGE on cryptography ECB",
                          lambda n: make_loop("p(d, k, iv)", p=pyf, d=rnd(n), k=key, iv=iv), size, lambda n: n),
            ]
            if size == 64:
                sides.append(floor_side(3, "z * n", {"z": b"\0", "n": size}))
            g.run("ige", fname, size, sides)


def bench_ctr(g, sizes):
    key, iv16 = rnd(32), rnd(16)
    d = rnd(1000)
    for off in (0, 5):
        civ, st = bytearray(iv16), bytearray([off])
        expect = peers.ctr_new(bytes(off) + d, key, iv16)[off:]
        g.check(f"ctr256_encrypt == cryptography CTR (offset {off})", fq.ctr256_encrypt(d, key, civ, st) == expect)
    # Across the wrap of the low 64 bits too: PyCryptodome's counter must be
    # the whole block, as the module's is.
    for start in (iv16, bytes(8) + b"\xff" * 8):
        civ, st = bytearray(start), bytearray(1)
        g.check(f"ctr256_encrypt == PyCryptodome CTR (counter {start.hex()})",
                fq.ctr256_encrypt(d, key, civ, st) == peers.pcd_ctr_new(d, key, start))
    long_lived = peers.pcd_ctr_long_lived(key, iv16)
    g.check("PyCryptodome CTR kept across calls == one call",
            long_lived(d[:100]) + long_lived(d[100:]) == peers.pcd_ctr_new(d, key, iv16))
    for fname in ("ctr256_encrypt", "ctr256_decrypt", "ctr256_encrypt_inplace", "ctr256_decrypt_inplace"):
        f = getattr(fq, fname)
        inplace = fname.endswith("_inplace")
        for size in sizes:
            data = rnd(size)
            arg = bytearray(data) if inplace else data
            # The stream position advances from call to call, as in use.
            sides = [
                Side("fernquartz", make_loop("f(d, k, civ, st)", f=f, d=arg, k=key,
                                             civ=bytearray(iv16), st=bytearray(1)), size),
                Side("cryptography CTR, new encryptor",
                     make_loop("c(d, k, iv16)", c=peers.ctr_new, d=data, k=key, iv16=iv16), size),
                Side("cryptography CTR, long-lived encryptor",
                     make_loop("u(d)", u=peers.ctr_long_lived(key, iv16), d=data), size),
                Side("PyCryptodome CTR, new cipher",
                     make_loop("c(d, k, iv16)", c=peers.pcd_ctr_new, d=data, k=key, iv16=iv16), size),
                Side("PyCryptodome CTR, long-lived cipher",
                     make_loop("u(d)", u=peers.pcd_ctr_long_lived(key, iv16), d=data), size),
            ]
            if size == 64:
                sides.append(floor_side(4, "" if inplace else "z * n", {"z": b"\0", "n": size}))
            g.run("ctr", fname, size, sides)


def batch_count(size):
    """Items per batch: 1,000, fewer for big items (at most 8 MiB a call)."""
    return 1000 if size <= 4096 else max(8, (8 << 20) // size)


def bench_batch(g, sizes):
    key = rnd(32)
    n = 7
    items = [rnd(i * 13 + 1) for i in range(n)]
    ivs = [rnd(16) for _ in range(n)]
    sts = [i % 16 for i in range(n)]
    flat = b"".join(items)
    out = fq.ctr256_encrypt_batch(flat, bytearray(struct.pack(f"<{n}I", *map(len, items))), key,
                                  bytearray(b"".join(ivs)), bytearray(sts))
    singles = b"".join(fq.ctr256_encrypt(d, key, bytearray(v), bytearray([s])) for d, v, s in zip(items, ivs, sts))
    g.check("ctr256_encrypt_batch == single ctr256_encrypt calls", out == singles)
    # 1 KiB items also in a batch of 100: a tenth of the per-call cost
    # spread over each item.
    runs = [(size, batch_count(size), False) for size in sizes]
    if 1024 in sizes:
        runs.insert(runs.index((1024, batch_count(1024), False)) + 1, (1024, 100, True))
    for fname, single_name in (("ctr256_encrypt_batch", "ctr256_encrypt"), ("ctr256_decrypt_batch", "ctr256_decrypt")):
        f, single = getattr(fq, fname), getattr(fq, single_name)
        for size, count, extra in runs:
            datas = [rnd(size) for _ in range(count)]
            flat = b"".join(datas)
            sizes_arg = bytearray(struct.pack(f"<{count}I", *([size] * count)))
            ivs_arg = bytearray(rnd(16 * count))
            states_arg = bytearray(count)
            per_item = [(datas[i], bytearray(ivs_arg[16 * i:16 * i + 16]), bytearray(1)) for i in range(count)]

            def singles(per_item=per_item, single=single, key=key):
                for d, iv, st in per_item:
                    single(d, key, iv, st)

            sides = [
                Side("fernquartz", make_loop("f(fl, sz, k, ivs, sts)", f=f, fl=flat, sz=sizes_arg, k=key,
                                             ivs=ivs_arg, sts=states_arg), count * size),
                Side(f"single {single_name} calls", make_loop("s()", s=singles), count * size),
            ]
            g.run("batch", fname, size, sides, {"items": count, "extra": extra})


def envelope_len(n):
    return ((n + 59) & ~15) + 24


def bench_envelope(g, sizes):
    ak, akid, sid = rnd(256), rnd(8), rnd(8)
    mk = rnd(16)
    g.check("kdf == Python kdf (both directions)",
            fq.kdf(ak, mk, True) == peers.kdf(ak, mk, True) and fq.kdf(ak, mk, False) == peers.kdf(ak, mk, False))
    body = rnd(300)
    fields = (0x1234567890, 7, body, -99, sid, ak, akid)
    g.check("Python unpack opens pack_message",
            peers.unpack_message(fq.pack_message(*fields), sid, ak, akid, False) == (0x1234567890, 7, 300, body, envelope_len(300) - 40))
    g.check("unpack_message opens the Python incoming envelope",
            fq.unpack_message(peers.pack_message(*fields, outgoing=False), sid, ak, akid) == (0x1234567890, 7, 300, body, envelope_len(300) - 40))

    z = b"\0"
    g.run("envelope", "kdf", 0, [
        Side("fernquartz", make_loop("f(ak, mk, True)", f=fq.kdf, ak=ak, mk=mk), 0),
        Side("Python (hashlib)", make_loop("p(ak, mk, True)", p=peers.kdf, ak=ak, mk=mk), 0),
        floor_side(3, "(z * n, z * n)", {"z": z, "n": 32}),
    ])
    msg_id, seq_no, salt = 0x5F00000012345678, 41, -0x1122334455667788
    for size in sizes:
        body = rnd(size)
        elen = envelope_len(size)
        plen = elen - 24

        def py_pack(n):
            return make_loop("p(mi, sq, b, sa, sid, ak, akid)", p=peers.pack_message, mi=msg_id, sq=seq_no,
                             b=rnd(n), sa=salt, sid=sid, ak=ak, akid=akid)

        sides = [
            Side("fernquartz", make_loop("f(mi, sq, b, sa, sid, ak, akid)", f=fq.pack_message, mi=msg_id, sq=seq_no,
                                         b=body, sa=salt, sid=sid, ak=ak, akid=akid), size),
            slow_peer(g, "Python (hashlib + IGE on ECB)", py_pack, size, lambda n: envelope_len(n) - 24),
        ]
        if size == 100:
            sides.append(floor_side(7, "z * n", {"z": z, "n": elen}))
        extra = bound_sides(sides, plen) if size == sizes[-1] else None
        g.run("envelope", "pack_message", size, sides, extra)

        packed = peers.pack_message(msg_id, seq_no, body, salt, sid, ak, akid, outgoing=False)

        def py_unpack(n):
            p = peers.pack_message(msg_id, seq_no, rnd(n), salt, sid, ak, akid, outgoing=False)
            return make_loop("p(pk, sid, ak, akid)", p=peers.unpack_message, pk=p, sid=sid, ak=ak, akid=akid)

        sides = [
            Side("fernquartz", make_loop("f(pk, sid, ak, akid)", f=fq.unpack_message, pk=packed, sid=sid,
                                         ak=ak, akid=akid), size),
            slow_peer(g, "Python (hashlib + IGE on ECB)", py_unpack, size, lambda n: envelope_len(n) - 24),
        ]
        if size == 100:
            sides.append(floor_side(4, "(i1, i2, i3, z * n, i4)",
                                    {"z": z, "n": size, "i1": msg_id, "i2": seq_no, "i3": size, "i4": plen - 16}))
        # The unpack goal is set at both sizes that downloads come in.
        extra = bound_sides(sides, plen) if size in (64 * 1024, sizes[-1]) else None
        g.run("envelope", "unpack_message", size, sides, extra)


def bound_sides(sides, plen):
    """Adds the two halves of the sequential bound, timed in the same group."""
    data, key, iv = rnd(plen), rnd(32), rnd(32)
    import hashlib
    sides.append(Side("bound: ige256_encrypt", make_loop("f(d, k, iv)", f=fq.ige256_encrypt, d=data, k=key, iv=iv),
                      plen))
    sides.append(Side("bound: hashlib.sha256", make_loop("h(d).digest()", h=hashlib.sha256, d=data), plen))
    return {"bound_bytes": plen}


def memmove_probe():
    """libc memmove of 64 KiB, with the destination 0 and 16 bytes past the
    source modulo 4 KiB.

    On some CPUs the string copy that glibc picks for large sizes is many
    times slower in the second case; consecutive mallocs of n + 1 and n
    bytes (a bytearray's buffer, then a private copy of it) land exactly
    there when n is a multiple of 4 KiB.
    """
    import ctypes
    n = 65536
    raw = ctypes.create_string_buffer(3 * n + 8192)
    base = (ctypes.addressof(raw) + 4095) & ~4095
    times = {}
    for name, skew in (("aligned_ns", 0), ("skewed_ns", 16)):
        dst = base + n + 4096 + skew
        samples = []
        for _ in range(5):
            t0 = time.perf_counter_ns()
            for _ in range(50):
                ctypes.memmove(dst, base, n)
            samples.append((time.perf_counter_ns() - t0) / 50)
        times[name] = sorted(samples)[2]
    return times


def meta():
    import ssl

    import cryptography
    from cryptography.hazmat.backends.openssl.backend import backend as ossl
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    return {
        "python": sys.version.split()[0],
        "python_full": sys.version,
        "executable": sys.executable,
        "free_threaded": not gil,
        "implementation": platform.python_implementation(),
        "cryptography": cryptography.__version__,
        "cryptography_openssl": ossl.openssl_version_text(),
        "pycryptodome": peers.pycryptodome_version(),
        "hashlib_openssl": ssl.OPENSSL_VERSION,
        "fernquartz": fq.__file__,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--quick", action="store_true", help="tiny batches: checks that every benchmark runs")
    ap.add_argument("--only", action="append", choices=SECTIONS, help="run only these sections")
    ap.add_argument("--out", required=True, help="JSON file to write")
    ap.add_argument("--cold-heap", action="store_true", help="skip settle_heap (shows the cost of fresh pages)")
    args = ap.parse_args()
    if not args.cold_heap:
        settle_heap()
    if args.quick:
        # Five short windows a side and their median, each of at least 8
        # calls: with one or two windows, a slice given to another task
        # inside one moved the figure, and so did a window of one or two
        # long calls (the 8 MiB batches) the caches.
        g = Groups(reps=5, target=0.001, slow_cap=1024, min_calls=8)
    else:
        g = Groups(reps=7, target=0.03, slow_cap=16384)
    sections = args.only or SECTIONS
    load_start = os.getloadavg()
    probe = memmove_probe()
    t0 = time.perf_counter()
    for name, fn, sizes in (("ige", bench_ige, SIZES), ("ctr", bench_ctr, SIZES),
                            ("batch", bench_batch, SIZES), ("envelope", bench_envelope, ENVELOPE_SIZES)):
        if name in sections:
            print(f"[calls] {name}", file=sys.stderr)
            fn(g, sizes)
    doc = {"meta": meta(), "quick": args.quick, "cold_heap": args.cold_heap, "reps": g.reps, "target_s": g.target,
           "seconds": time.perf_counter() - t0, "loadavg_start": load_start, "memmove_probe": probe, "groups": g.groups, "checks": g.checks}
    with open(args.out, "w") as f:
        json.dump(doc, f, indent=1)
    return 0 if all(c["ok"] for c in g.checks) else 1


if __name__ == "__main__":
    sys.exit(main())

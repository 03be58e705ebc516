"""The abi3t build beside the per-interpreter build on one interpreter.

    python abi3t.py PER_INTERPRETER.so ABI3T.so [--quick] [--out FILE]

Both shared objects are loaded into this one process as two module objects
(the import system keys extensions by file, so two files of one module name
load side by side), and every function is timed in groups that interleave
the two, at 64 B, 64 KiB and 1 MiB (kdf has one size). The figure is the
abi3t build's time over the per-interpreter build's. Before timing, the two
builds are checked to give the same results. Prints the table, writes JSON.
"""

import argparse
import importlib.machinery
import importlib.util
import json
import os
import platform
import struct
import sys

from timing import Side, make_loop, measure_group, settle_heap

SIZES = [64, 64 * 1024, 1 << 20]
# The figures that the two builds must stay within.
LIMIT_SMALL = 1.10


def load(path):
    loader = importlib.machinery.ExtensionFileLoader("fernquartz", path)
    spec = importlib.util.spec_from_file_location("fernquartz", path, loader=loader)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def cases(size):
    """(function, argument maker, call expression) for one size: the
    maker gives fresh arguments, so that a call's write-back changes only
    its own bytearrays."""
    r = os.urandom
    key, iv32, ak, akid, sid = r(32), r(32), r(256), r(8), r(8)
    data = r(size)
    out = []
    for name in ("ige256_encrypt", "ige256_decrypt"):
        out.append((name, lambda m, n=name: dict(f=getattr(m, n), d=data, k=key, v=iv32), "f(d, k, v)"))
    for name in ("ctr256_encrypt", "ctr256_decrypt"):
        out.append((name, lambda m, n=name: dict(f=getattr(m, n), d=data, k=key, v=bytearray(16), s=bytearray(1)),
                    "f(d, k, v, s)"))
    for name in ("ctr256_encrypt_inplace", "ctr256_decrypt_inplace"):
        out.append((name, lambda m, n=name: dict(f=getattr(m, n), d=bytearray(data), k=key, v=bytearray(16),
                                                 s=bytearray(1)), "f(d, k, v, s)"))
    for name in ("ctr256_encrypt_batch", "ctr256_decrypt_batch"):
        out.append((name, lambda m, n=name: dict(f=getattr(m, n), d=data, z=bytearray(struct.pack("<I", size)), k=key,
                                                 v=bytearray(16), s=bytearray(1)), "f(d, z, k, v, s)"))
    if size == SIZES[0] or size < 1024:
        out.append(("kdf", lambda m: dict(f=m.kdf, a=ak, b=r(16)), "f(a, b, True)"))
    out.append(("pack_message", lambda m: dict(f=m.pack_message, b=data, sid=sid, ak=ak, akid=akid),
                "f(0x1234567890, 7, b, 99, sid, ak, akid)"))

    def unpack_args(m):
        return dict(f=m.unpack_message, p=m.pack_message(0x1234567890, 7, data, 99, sid, ak, akid), sid=sid, ak=ak,
                    akid=akid)
    out.append(("unpack_message", unpack_args, "f(p, sid, ak, akid, False)"))
    return out


def same_results(a, b, size):
    """The two builds agree on every function (the envelope's padding is
    random: it is checked by opening one build's envelope with the other)."""
    for name, make, expr in cases(size):
        if name == "pack_message":
            env = make(a)
            packed = eval(expr, {}, env)
            got = b.unpack_message(packed, env["sid"], env["ak"], env["akid"], False)
            if got[3] != env["b"]:
                return name
            continue
        ea, eb = make(a), make(b)
        # The same arguments, copied, for each build.
        for k, v in ea.items():
            if k != "f":
                eb[k] = bytearray(v) if isinstance(v, bytearray) else v
        ra, rb = eval(expr, {}, ea), eval(expr, {}, eb)
        if ra != rb or any(ea[k] != eb[k] for k in ea if k != "f"):
            return name
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("per_interpreter")
    ap.add_argument("abi3t")
    ap.add_argument("--quick", action="store_true", help="tiny batches: checks that it runs")
    ap.add_argument("--out")
    ap.add_argument("--sizes", help="comma-separated sizes to time (default: 64, 65536, 1048576)")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")] if args.sizes else SIZES
    base, stable = load(args.per_interpreter), load(args.abi3t)
    if base.__file__ == stable.__file__ or base.kdf is stable.kdf:
        sys.exit("the two builds did not load as two modules")
    reps, target = (3, 0.002) if args.quick else (21, 0.05)
    settle_heap()
    bad = [n for n in (same_results(base, stable, s) for s in SIZES) if n]
    if bad:
        sys.exit(f"the two builds disagree: {bad}")
    rows = []
    print(f"{'function':24s} {'size':>8s}  {'per-interp ns':>13s}  {'abi3t ns':>10s}  ratio", file=sys.stderr)
    for size in sizes:
        for name, make, expr in cases(size):
            sides = [Side("cp315", make_loop(expr, **make(base)), size),
                     Side("abi3t", make_loop(expr, **make(stable)), size)]
            res = measure_group(sides, reps, target)
            ratio = res[1]["ns"] / res[0]["ns"]
            rows.append({"function": name, "size": size, "per_interpreter_ns": res[0]["ns"], "abi3t_ns": res[1]["ns"],
                         "ratio": ratio, "samples": [r["ns_samples"] for r in res]})
            print(f"{name:24s} {size:>8d}  {res[0]['ns']:13.1f}  {res[1]['ns']:10.1f}  {ratio:.3f}x", file=sys.stderr)
    small = [r for r in rows if r["size"] == SIZES[0]] or rows
    worst = max(small, key=lambda r: r["ratio"])
    print(f"64-byte calls: worst {worst['function']} {worst['ratio']:.3f}x (limit {LIMIT_SMALL:.2f}x"
          + (", not judged in a quick run)" if args.quick else ")"), file=sys.stderr)
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"python": sys.version, "machine": platform.machine(), "quick": args.quick, "reps": reps,
                       "target_s": target, "rows": rows}, f, indent=1)
    # The limit is a goal of the report (bench/report.py), judged there.
    return 0


if __name__ == "__main__":
    sys.exit(main())

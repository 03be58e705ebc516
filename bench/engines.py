"""The native engines alone beside `openssl speed`, taken in the same run.

Runs the native benchmark binary (default build, and the software-only
build) and `openssl speed -evp` for AES-256-CTR, AES-256-CBC and SHA-256 on
16 KiB, alternating them over the repetitions; writes one JSON file.
"""

import argparse
import json
import re
import shutil
import statistics
import subprocess
import sys
import time

OPENSSL_ALGOS = ("aes-256-ctr", "aes-256-cbc", "sha256")
CHUNK = 16384


def run_native(binary, quick):
    # A quick run times each case in 9 windows of about 2 ms and takes their
    # median: one window alone was as much as 4x off whenever the scheduler
    # gave another task a slice inside it. Much shorter windows are worse
    # for the 1 MiB cases, whose buffers the other cases evict in between.
    args = [binary] + (["--reps", "9", "--ms", "2"] if quick else ["--reps", "1", "--ms", "30"])
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def run_openssl(algo, seconds):
    """Bytes per second of `openssl speed -evp ALGO` on 16 KiB blocks."""
    cmd = ["openssl", "speed", "-seconds", str(seconds), "-bytes", str(CHUNK), "-evp", algo]
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {p.stderr.strip()[-300:]}")
    # The last table: "type  16384 bytes" then "AES-256-CTR  7037632.51k"
    # (thousands of bytes per second).
    for line in reversed(p.stdout.splitlines()):
        m = re.match(r"^\s*(\S+)\s+([0-9.]+)k\s*$", line)
        if m and m.group(1).lower() == algo.lower():
            return float(m.group(2)) * 1000.0
    raise RuntimeError(f"cannot parse the output of {' '.join(cmd)}:\n{p.stdout[-500:]}")


def openssl_version():
    try:
        return subprocess.run(["openssl", "version"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def merge(runs):
    """One document from per-repetition native outputs: medians per figure."""
    doc = {k: v for k, v in runs[0].items() if k != "figures"}
    by_name = {}
    for run in runs:
        for f in run["figures"]:
            by_name.setdefault(f["name"], {"name": f["name"], "bytes": f["bytes"], "ns": []})["ns"].extend(f["ns"])
    figs = []
    for f in by_name.values():
        f["median_ns"] = statistics.median(f["ns"])
        f["mb_s"] = f["bytes"] / f["median_ns"] * 1e3 if f["bytes"] else None
        figs.append(f)
    doc["figures"] = figs
    return doc


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--native", required=True, help="native benchmark binary (default build)")
    ap.add_argument("--native-soft", help="native benchmark binary of the software-only build")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    reps = 1 if args.quick else 3
    have_openssl = shutil.which("openssl") is not None
    native, soft, ossl = [], [], {a: [] for a in OPENSSL_ALGOS}
    t0 = time.perf_counter()
    for r in range(reps):
        steps = [lambda: native.append(run_native(args.native, args.quick))]
        if args.native_soft:
            steps.append(lambda: soft.append(run_native(args.native_soft, args.quick)))
        if have_openssl:
            for a in OPENSSL_ALGOS:
                steps.append(lambda a=a: ossl[a].append(run_openssl(a, 1)))
        # Alternate the order, so that drift lands on both sides alike.
        for step in (steps if r % 2 == 0 else reversed(steps)):
            step()
        print(f"[engines] repetition {r + 1}/{reps} done", file=sys.stderr)
    doc = {
        "quick": args.quick,
        "reps": reps,
        "seconds": time.perf_counter() - t0,
        "native": merge(native),
        "native_soft_only": merge(soft) if soft else None,
        "openssl_version": openssl_version(),
        "openssl": {a: {"samples_bytes_s": v, "mb_s": statistics.median(v) / 1e6} for a, v in ossl.items() if v},
    }
    with open(args.out, "w") as f:
        json.dump(doc, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())

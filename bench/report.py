"""Turns the raw benchmark JSON into the Markdown report, the goals and the plots.

Reads calls.json, engines.json, threads-*.json from a raw folder (any of them
may be missing: that section is reported as not run), writes latest.md,
summary.md and the PNG plots, and prints the Markdown. A quick run evaluates
no goal: its figures only show that every benchmark ran.
"""

import argparse
import json
import os
import platform
import sys

KIB, MIB = 1024, 1 << 20


def load(raw, name):
    path = os.path.join(raw, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def size_label(n):
    if n >= MIB and n % MIB == 0:
        return f"{n // MIB} MiB"
    if n >= KIB and n % KIB == 0:
        return f"{n // KIB} KiB"
    return f"{n} B"


def case_size(c):
    """The size column of a thread case; kdf takes fixed-size arguments (size 0)."""
    return size_label(c["size"]) if c["size"] else "-"


def sized(c):
    """ " 64 B" after a thread case's name, nothing for kdf's."""
    return f" {size_label(c['size'])}" if c["size"] else ""


def case_rate(v):
    return f"{fmt_mb(v['mb_s'])} MB/s" if v["mb_s"] is not None else f"{v['calls_s'] / 1e6:.2f} M calls/s"


def fmt_ns(ns):
    if ns is None:
        return "-"
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns:.0f} ns"


def fmt_mb(mb):
    if mb is None:
        return "-"
    return f"{mb:,.0f}" if mb >= 100 else f"{mb:.1f}"


def table(head, rows):
    out = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


# ---------------------------------------------------------------- machine ---

def machine():
    model, flags = platform.processor() or "unknown CPU", set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                k, _, v = line.partition(":")
                k = k.strip()
                if k == "model name" and model in ("", "unknown CPU", platform.processor()):
                    model = v.strip()
                elif k == "flags" and not flags:
                    flags = set(v.split())
    except OSError:
        pass
    feats = [name for flag, name in (("aes", "AES-NI"), ("vaes", "VAES"), ("avx2", "AVX2"), ("avx512f", "AVX-512"),
                                     ("sha_ni", "SHA-NI")) if flag in flags]
    if "avx512f" not in flags and flags:
        feats.append("no AVX-512")
    return {"cpu": model, "features": feats, "cores": os.cpu_count(), "kernel": platform.release()}


# ------------------------------------------------------------------ calls ---

class Calls:
    def __init__(self, doc):
        self.doc = doc
        self.by = {}
        for g in doc["groups"] if doc else []:
            # A second group at a size (another item count) is shown in the
            # tables only; lookups and plots take the first.
            if not g.get("extra"):
                self.by[(g["function"], g["size"])] = g

    def group(self, function, size):
        return self.by.get((function, size))

    def side(self, function, size, side):
        g = self.group(function, size)
        if not g:
            return None
        for r in g["results"]:
            if r["side"] == side or (side.endswith("*") and r["side"].startswith(side[:-1])):
                return r
        return None

    def ns(self, function, size, side="fernquartz"):
        r = self.side(function, size, side)
        return r["ns"] if r else None

    def functions(self):
        seen = []
        for g in self.doc["groups"] if self.doc else []:
            if g["function"] not in seen:
                seen.append(g["function"])
        return seen

    def sizes(self, function):
        return [g["size"] for g in self.groups_of(function) if not g.get("extra")]

    def groups_of(self, function):
        # A run without the calls section (--only native) has no document.
        return [g for g in self.doc["groups"] if g["function"] == function] if self.doc else []

    def batch_ns(self, function, size, items, side="fernquartz"):
        for g in self.groups_of(function):
            if g["size"] == size and g.get("items") == items:
                return next((r["ns"] for r in g["results"] if r["side"] == side), None)
        return None


def function_table(calls, function):
    groups = calls.groups_of(function)
    peers = []
    for g in groups:
        for r in g["results"][1:]:
            if r["side"] not in peers:
                peers.append(r["side"])
    head = ["size", "fernquartz", "MB/s"]
    for p in peers:
        head += [p, "MB/s" if not p.startswith("floor") else "", "ratio"]
    rows = []
    notes = set()
    for g in groups:
        me = g["results"][0]
        label = size_label(g["size"]) if g["size"] else "per call"
        if "items" in g:
            label = f"{g['items']} x {size_label(g['size'])}"
        row = [label, fmt_ns(me["ns"]), fmt_mb(me["mb_s"])]
        for p in peers:
            r = next((x for x in g["results"] if x["side"] == p), None)
            if r is None:
                row += ["", "", ""]
                continue
            t = fmt_ns(r["ns"]) + (" *" if r["extrapolated"] else "")
            if r["extrapolated"]:
                notes.add(r["note"])
            if p.startswith("floor") or p.startswith("bound"):
                # Floors and bounds are costs to compare against, not rivals.
                ratio = f"{me['ns'] / r['ns']:.2f}x the {'floor' if p.startswith('floor') else 'part'}"
                row += [t, "" if p.startswith("floor") else fmt_mb(r["mb_s"]), ratio]
            else:
                row += [t, fmt_mb(r["mb_s"]), f"{r['ns'] / me['ns']:.2f}x"]
        rows.append(row)
    # Columns no row fills (MB/s of floors) are dropped.
    keep = [i for i in range(len(head)) if head[i] or any(r[i] for r in rows)]
    head = [head[i] or "MB/s" for i in keep]
    rows = [[r[i] for i in keep] for r in rows]
    text = table(head, rows)
    if notes:
        text += "\n\n\\* " + "; ".join(sorted(notes)) + " (the per-block Python loop is linear in the data)."
    return text


# ---------------------------------------------------------------- engines ---

class Engines:
    def __init__(self, doc):
        self.doc = doc
        self.figs = {f["name"]: f for f in doc["native"]["figures"]} if doc else {}
        self.soft_figs = ({f["name"]: f for f in doc["native_soft_only"]["figures"]}
                          if doc and doc.get("native_soft_only") else {})

    def mb(self, name, soft_only=False):
        f = (self.soft_figs if soft_only else self.figs).get(name)
        return f["mb_s"] if f else None

    def ns(self, name):
        f = self.figs.get(name)
        return f["median_ns"] if f else None

    def openssl(self, algo):
        o = self.doc["openssl"].get(algo) if self.doc else None
        return o["mb_s"] if o else None

    def selected(self):
        return self.doc["native"]["aes_selected"] if self.doc else None

    def backends(self, soft_only=False):
        d = self.doc["native_soft_only"] if soft_only else self.doc["native"]
        return [b["name"] for b in d["aes_compiled"] if b["runs"]] if d else []


def engines_section(eng):
    if not eng.doc:
        return "Not run."
    ops = ["encrypt_group", "encrypt_block", "ctr_xor", "ige_encrypt", "ige_decrypt"]
    rows = []
    for b in eng.backends():
        width = next(x["group_blocks"] for x in eng.doc["native"]["aes_compiled"] if x["name"] == b)
        sel = " (selected)" if b == eng.selected() else ""
        rows.append([f"{b}{sel}", width] + [fmt_mb(eng.mb(f"aes/{b}/{op}")) for op in ops] +
                    [fmt_ns(eng.ns(f"aes/{b}/expand_key"))])
    for b in eng.backends(soft_only=True):
        rows.append([f"{b} (software-only build)", 4] +
                    [fmt_mb(eng.mb(f"aes/{b}/{op}", soft_only=True)) for op in ops] +
                    [fmt_ns(eng.soft_figs.get(f"aes/{b}/expand_key", {}).get("median_ns"))])
    rows.append(["openssl speed -evp", "", "", "", fmt_mb(eng.openssl("aes-256-ctr")) + " (aes-256-ctr)",
                 fmt_mb(eng.openssl("aes-256-cbc")) + " (aes-256-cbc encrypt)", "", ""])
    out = ["AES-256 on 16 KiB, MB/s (encrypt_block: one block per call; key expansion: time per key):", "",
           table(["backend", "W", "encrypt_group", "encrypt_block", "ctr_xor", "ige_encrypt", "ige_decrypt",
                  "key expansion"], rows), ""]
    srows = []
    sha = sorted({n.split("/")[1] for n in eng.figs if n.startswith("sha256/")})
    for b in sha:
        srows.append([b, fmt_mb(eng.mb(f"sha256/{b}/16384")), fmt_mb(eng.mb(f"sha256/{b}/1048576"))])
    srows.append(["openssl speed -evp sha256", fmt_mb(eng.openssl("sha256")), ""])
    out += ["SHA-256, MB/s:", "", table(["backend", "16 KiB", "1 MiB"], srows), ""]
    orows = []
    for n in (64 * KIB, MIB):
        ti, ts = eng.ns(f"aes/{eng.selected()}/ige_decrypt/{n}"), eng.ns(f"sha256/selected/{n}")
        for name in sorted({f.split("/")[1] for f in eng.figs if f.startswith("open/")}):
            t = eng.ns(f"open/{name}/{n}")
            if t:
                orows.append([size_label(n), name, fmt_ns(t), fmt_mb(n / t * 1e3),
                              f"{(ti + ts) / t:.2f}x" if ti and ts else "-", f"{ts / t:.2f}" if ts else "-"])
    if orows:
        out += [f"Opening job (the native part of unpack_message), each path: time, and the two chains it runs "
                f"(ige_decrypt on {eng.selected()}, SHA-256 on {eng.doc['native'].get('sha256_selected', '?')}) "
                f"timed alone in the same run; the module takes {eng.doc['native'].get('open_selected', '?')}:", "",
                table(["size", "path", "time", "MB/s", "IGE + SHA-256 alone / path", "SHA-256 alone / path"], orows),
                ""]
    crows = []
    for n in (64 * KIB, MIB):
        tr, tk, tp = (eng.ns(f"ctr/{eng.selected()}/{step}/{n}") for step in ("returning", "keystream", "in_place"))
        if tr and tk and tp:
            crows.append([size_label(n), fmt_ns(tr), fmt_ns(tk), fmt_ns(tp - tk), fmt_ns(tp), f"{tr / tp:.2f}x",
                          f"{(tp - tk) / tp:.0%}"])
    if crows:
        out += [f"CTR steps on {eng.selected()}: the returning job (source into result in one pass) against the "
                f"in-place work, the keystream made detached and the pass that an in-place call runs attached "
                f"(the XOR of that keystream into the data with its wipe, and the rest of the data where the "
                f"backend leaves some to it; on an interpreter with a GIL, other threads wait for that part), "
                f"timed in a call's order; the attached pass is the pair's time less the keystream's:", "",
                table(["size", "returning job", "keystream (detached)", "attached pass", "in-place pair",
                       "returning / in-place pair", "attached share"], crows), ""]
    sel = eng.selected()
    calls = [("ige_encrypt_64", "IGE encryption of 64 bytes (key expansion, chain, wipe; each job waits on the last)"),
             ("ctr_64", "CTR over 64 bytes (key expansion, keystream, wipe; each job waits on the last)"),
             ("derive_aes_key_iv", "derive_aes_key_iv (two SHA-256 digests)")]
    out += [f"Native cost of the small operations on the selected engine ({sel}), the \"AES work\" of the goals:", "",
            table(["operation", "time"], [[d, fmt_ns(eng.ns(f"call/{sel}/{n}"))] for n, d in calls])]
    if eng.doc.get("openssl_version"):
        out += ["", f"openssl: {eng.doc['openssl_version']}."]
    return "\n".join(out)


# ---------------------------------------------------------------- threads ---

def threads_section(docs):
    if not any(docs.values()):
        return "Not run."
    out = []
    for label, doc in docs.items():
        if not doc:
            out += [f"{label}: not run.", ""]
            continue
        counts = doc["counts"]
        head = (["function", "size", "arguments"] + [f"{n} thread{'s' if n > 1 else ''}" for n in counts]
                + ["load average"])
        rows = []
        for c in doc["cases"]:
            cells = []
            for n in counts:
                v = c["threads"][str(n)]
                cells.append(f"{case_rate(v)} ({v['efficiency']:.2f})")
            name = c["function"] if c["function"] != "floor" else "floor: math.gcd(1, 2, 3) + 64-byte bytes"
            load = c.get("loadavg")
            rows.append([name, case_size(c), c["mode"]] + cells +
                        [f"{load[0]:.1f} to {load[1]:.1f}" if load else "-"])
        m = doc["meta"]
        out += [f"{label}: CPython {m['python']}, {m['cores']} cores usable. Aggregate throughput, and in "
                f"brackets its ratio to N times the one-thread figure; last, the machine's one-minute load average "
                f"before and after each case (it counts these threads too; more than that is other work taking "
                f"cores from them):", "",
                table(head, rows), ""]
    return "\n".join(out)


# ------------------------------------------------------------------ abi3t ---

def abi3t_section(raw_dir, goals):
    """The abi3t build beside the per-interpreter cp315 build (bench/abi3t.py),
    with its goals: 64-byte calls at most 1.10x, larger ones within noise."""
    path = os.path.join(raw_dir, "abi3t.json")
    if not os.path.exists(path):
        return ["Not run (no sid root with CPython 3.15).", ""]
    with open(path) as f:
        doc = json.load(f)
    rows = doc["rows"]
    lines = [f"On CPython {doc['python'].split()[0]}: the abi3t build's time over the cp315 build's, "
             "both loaded in one process and timed in interleaved groups.", "",
             table(["function", "size", "cp315", "abi3t", "abi3t / cp315"],
                   [[r["function"], size_label(r["size"]), fmt_ns(r["per_interpreter_ns"]), fmt_ns(r["abi3t_ns"]),
                     f"{r['ratio']:.3f}x"] for r in rows]), ""]
    if goals is not None:
        small = [r for r in rows if r["size"] == 64]
        large = [r for r in rows if r["size"] >= 64 * 1024]
        if small:
            worst = max(small, key=lambda r: r["ratio"])
            goals.add("abi3t: 64-byte calls against cp315 (worst function)", f"{worst['ratio']:.3f}x", "<= 1.10x",
                      worst["ratio"] <= 1.10, worst["function"])
        if large:
            worst = max(large, key=lambda r: abs(r["ratio"] - 1))
            goals.add("abi3t: 64 KiB and 1 MiB calls against cp315 (farthest from 1)", f"{worst['ratio']:.3f}x",
                      "within noise (0.95x to 1.05x)", abs(worst["ratio"] - 1) <= 0.05,
                      f"{worst['function']} {size_label(worst['size'])}")
    return lines


# ------------------------------------------------------------------ goals ---

# Where the module and its peer run into the same bound, the goal is parity
# within the run's noise, not a lead that physics rules out. The spread of
# two timings of one bound in one run is a few percent: the vaes and aesni
# backends, which run the very same IGE chain code, gave 788 and 821 MB/s
# (encrypt) and 784 and 833 MB/s (decrypt) in one full run. 0.95 keeps that
# spread out of "not met" and still reports a side that is slower than the
# bound allows.
PARITY = 0.95

# The goals of each AES backend, keyed by its name (step 8 of the list at
# the top of src/platform/aes/backends.h). Every hardware backend that ran
# needs a native CTR goal; one without is reported as a goal not met.
#   CTR_GOALS           native CTR on 16 KiB vs openssl AES-256-CTR
#   CTR_STEP_GOALS      native CTR on 16 KiB vs another engine of the same run
#   CALL_CTR_GOALS      where it is the module's choice: ctr256_encrypt of
#                       1 MiB vs cryptography CTR (new encryptor)
#   BATCH_SMALL_GOALS   where it is the module's choice: a batch of 1000 short
#                       items vs their single calls, by item size (others 1x)
#   INPLACE_GOALS       where it is the module's choice: the in-place calls
#                       at 64 KiB and 1 MiB, the returning call's time over
#                       the in-place call's (in place is the slower one: it
#                       makes its keystream, then XORs it in and wipes it)
CTR_GOALS = {"aesni": PARITY, "vaes": 1.5, "vaes512": 3.5}
CTR_STEP_GOALS = {"vaes512": ("vaes", 1.8)}
CALL_CTR_GOALS = {"vaes512": 3.4}
BATCH_SMALL_GOALS = {"vaes": {16: 15.0, 64: 10.0}, "vaes512": {16: 28.0, 64: 16.0}}
INPLACE_GOALS = {"vaes512": 0.63}
# A short CTR call against the stateful encryptor a user would otherwise
# keep per stream (cryptography's, update() on one long-lived encryptor):
# at most this share of its time.
LONG_LIVED_SHARE = 0.90
BATCH_SMALL_DEFAULT = {64: 6.0}
SOFTWARE_BACKENDS = {"soft"}

class Goals:
    def __init__(self):
        self.rows = []

    def add(self, goal, value, target, met, detail=""):
        if value is None:
            self.rows.append([goal, "not measured", target, "not measured", detail])
        else:
            self.rows.append([goal, value, target, "met" if met else "**not met**", detail])

    def ratio_ge(self, goal, num, den, target, detail="", why=""):
        """Goal: num / den >= target (both costs or both throughputs as given);
        why, if given, says what bound the target stands for."""
        shown = f">= {target:g}x" if target == round(target, 2) else f">= {target:.2f}x"
        shown += f" ({why})" if why else ""
        if num is None or den is None:
            return self.add(goal, None, shown, False, detail)
        r = num / den
        self.add(goal, f"{r:.2f}x", shown, r >= target, detail)

    def report(self, goal, value, detail=""):
        self.rows.append([goal, value if value is not None else "not measured", "(reported)", "-", detail])


def evaluate(calls, eng, thr_ft):
    g = Goals()
    sel = eng.selected() if eng.doc else None
    cbc = eng.openssl("aes-256-cbc") if eng.doc else None
    ctr = eng.openssl("aes-256-ctr") if eng.doc else None
    # AES/IGE
    # IGE (either way) and CBC encryption are each one serial chain of
    # AES-256 blocks (IGE's second XOR can fold into the last round key), so
    # both run at one block's latency a block: the bound is parity.
    if sel:
        for op in ("ige_encrypt", "ige_decrypt"):
            g.ratio_ge(f"native IGE chain ({sel}, {op}) 16 KiB vs openssl AES-256-CBC encrypt",
                       eng.mb(f"aes/{sel}/{op}"), cbc, PARITY,
                       f"{fmt_mb(eng.mb(f'aes/{sel}/{op}'))} vs {fmt_mb(cbc)} MB/s",
                       "parity: the same latency-bound chain")
    for fn in ("ige256_encrypt", "ige256_decrypt"):
        for size in (65536, MIB):
            peer = calls.ns(fn, size, "cryptography CBC-encrypt, new encryptor")
            g.ratio_ge(f"{fn} {size_label(size)} vs cryptography CBC (new encryptor)", peer,
                       calls.ns(fn, size), PARITY, f"{fmt_ns(calls.ns(fn, size))} vs {fmt_ns(peer)}",
                       "parity: the same latency-bound chain")
    # The AES work of a small call: the native job timed with each job
    # waiting on the one before (bench/native/engines.cpp), as consecutive
    # Python calls do, so that its chain latency counts in full.
    t, fl = calls.ns("ige256_encrypt", 64), calls.ns("ige256_encrypt", 64, "floor")
    aes = eng.ns(f"call/{sel}/ige_encrypt_64") if sel else None
    if None not in (t, fl, aes):
        bound = 2 * fl + aes
        g.add("ige256_encrypt 64 B <= 2 x floor + AES work", f"{t / bound:.2f} of the limit", "<= 1.00",
              t <= bound, f"{fmt_ns(t)} vs 2 x {fmt_ns(fl)} + {fmt_ns(aes)} = {fmt_ns(bound)}")
    else:
        g.add("ige256_encrypt 64 B <= 2 x floor + AES work", None, "<= 1.00", False)
    peer = calls.ns("ige256_encrypt", 64, "cryptography CBC-encrypt, new encryptor")
    g.ratio_ge("ige256_encrypt 64 B vs building a cryptography CBC encryptor + 64 B", peer, t, 10.0,
               f"{fmt_ns(t)} vs {fmt_ns(peer)}")
    if sel:
        g.report("software engine IGE throughput (software-only build, 16 KiB)",
                 f"{fmt_mb(eng.mb('aes/soft/ige_encrypt', soft_only=True))} MB/s encrypt, "
                 f"{fmt_mb(eng.mb('aes/soft/ige_decrypt', soft_only=True))} MB/s decrypt")
    # Envelope
    # Packing hashes before it encrypts, so its two chains run one after the
    # other; opening runs them side by side (the fused kernels), so its goal
    # is above the bound.
    for fn, size, target in (("pack_message", MIB, 0.9), ("unpack_message", 64 * 1024, 1.3),
                             ("unpack_message", MIB, 1.3)):
        grp = calls.group(fn, size)
        ti = calls.ns(fn, size, "bound: ige256_encrypt") if grp else None
        ts = calls.ns(fn, size, "bound: hashlib.sha256") if grp else None
        if ti and ts:
            me = calls.ns(fn, size)
            g.ratio_ge(f"{fn} {size_label(size)} vs the sequential bound 1/(1/IGE + 1/SHA)", ti + ts, me, target,
                       f"{fmt_ns(me)} vs {fmt_ns(ti)} (ige256_encrypt) + {fmt_ns(ts)} (hashlib.sha256) = "
                       f"{fmt_ns(ti + ts)}")
        else:
            g.ratio_ge(f"{fn} {size_label(size)} vs the sequential bound", None, None, target)
    for fn, n in (("kdf", 0), ("pack_message", 100), ("unpack_message", 100)):
        t, fl = calls.ns(fn, n), calls.ns(fn, n, "floor")
        what = "per call" if fn == "kdf" else "100-byte body"
        g.report(f"{fn} {what} vs the floor", f"{t / fl:.2f}x the floor" if t and fl else None,
                 f"{fmt_ns(t)} vs {fmt_ns(fl)}" if t and fl else "")
    # kdf's two digests run side by side where the SHA-256 backend has a
    # two-message form. With SHA-NI each is one chain of 32 sha256rnds2 at
    # one instruction every 2 cycles and 4 of latency: two chains fit the
    # time of one, and the goals are absolute; elsewhere they are reported.
    sha = eng.doc["native"].get("sha256_selected") if eng.doc else None
    td = eng.ns(f"call/{sel}/derive_aes_key_iv") if sel else None
    tpair, tseq = (eng.ns(f"sha256_pair/{sha}/52"), eng.ns(f"sha256_pair/{sha}/52/sequential")) if sha else (None, None)
    native_detail = (f"two 52-byte digests on {sha}: {fmt_ns(tpair)} side by side, {fmt_ns(tseq)} one after the "
                     f"other ({tseq / tpair:.2f}x)" if tpair and tseq else "")
    tk, tpy = calls.ns("kdf", 0), calls.ns("kdf", 0, "Python (hashlib)")
    kdf_detail = f"{tpy / tk:.1f}x Python on hashlib ({fmt_ns(tpy)})" if tk and tpy else ""
    if sha == "shani":
        g.add("derive_aes_key_iv natively <= 70 ns (SHA-NI)", fmt_ns(td) if td else None, "<= 70 ns",
              td is not None and td <= 70, native_detail)
        g.add("kdf per call <= 120 ns (SHA-NI)", fmt_ns(tk) if tk else None, "<= 120 ns",
              tk is not None and tk <= 120, kdf_detail)
    else:
        g.report(f"derive_aes_key_iv natively (SHA-256 on {sha})", fmt_ns(td) if td else None, native_detail)
        g.report(f"kdf per call (SHA-256 on {sha})", fmt_ns(tk) if tk else None, kdf_detail)
    # Packing a small message may cost its random draw on top of opening one:
    # at most half as much again.
    tp, tu = calls.ns("pack_message", 100), calls.ns("unpack_message", 100)
    if tp and tu:
        g.add("pack_message 100-byte body <= 1.5 x unpack_message of its envelope", f"{tp / tu:.2f}x", "<= 1.5x",
              tp <= 1.5 * tu, f"{fmt_ns(tp)} vs {fmt_ns(tu)}")
    else:
        g.add("pack_message 100-byte body <= 1.5 x unpack_message of its envelope", None, "<= 1.5x", False)
    # CTR
    # 128-bit AES-NI CTR and OpenSSL's both run at the AES units' throughput
    # (parity); VAES does two blocks an instruction, which OpenSSL's CTR
    # here does not.
    if sel:
        for b in eng.backends():
            if b in SOFTWARE_BACKENDS:
                continue
            if b not in CTR_GOALS:
                g.add(f"native CTR ({b}) 16 KiB vs openssl AES-256-CTR", "no goal for backend " + b, "a goal", False,
                      "bench/report.py CTR_GOALS has no entry for it")
                continue
            g.ratio_ge(f"native CTR ({b}) 16 KiB vs openssl AES-256-CTR", eng.mb(f"aes/{b}/ctr_xor"), ctr,
                       CTR_GOALS[b], f"{fmt_mb(eng.mb(f'aes/{b}/ctr_xor'))} vs {fmt_mb(ctr)} MB/s",
                       "parity: both at the AES units' throughput" if CTR_GOALS[b] == PARITY else "")
            if b in CTR_STEP_GOALS and CTR_STEP_GOALS[b][0] in eng.backends():
                other, target = CTR_STEP_GOALS[b]
                me, peer = eng.mb(f"aes/{b}/ctr_xor"), eng.mb(f"aes/{other}/ctr_xor")
                g.ratio_ge(f"native CTR ({b}) 16 KiB vs native CTR ({other})", me, peer, target,
                           f"{fmt_mb(me)} vs {fmt_mb(peer)} MB/s")
    for fn in ("ctr256_encrypt", "ctr256_encrypt_inplace"):
        for size in (64, 256, KIB, 4 * KIB, 64 * KIB, MIB):
            peer = calls.ns(fn, size, "cryptography CTR, new encryptor")
            g.ratio_ge(f"{fn} {size_label(size)} vs cryptography CTR (new encryptor)", peer, calls.ns(fn, size), 1.2,
                       f"{fmt_ns(calls.ns(fn, size))} vs {fmt_ns(peer)}")
    for size in (16, 64):
        me, peer = calls.ns("ctr256_encrypt", size), calls.ns("ctr256_encrypt", size,
                                                              "cryptography CTR, long-lived encryptor")
        name = f"ctr256_encrypt {size_label(size)}: its time against cryptography CTR (long-lived encryptor)"
        shown = f"<= {LONG_LIVED_SHARE:.2f}x its time"
        if me and peer:
            g.add(name, f"{me / peer:.2f}x its time", shown, me <= LONG_LIVED_SHARE * peer,
                  f"{fmt_ns(me)} vs {fmt_ns(peer)}")
        else:
            g.add(name, None, shown, False)
    if sel in CALL_CTR_GOALS:
        peer = calls.ns("ctr256_encrypt", MIB, "cryptography CTR, new encryptor")
        g.ratio_ge(f"ctr256_encrypt 1 MiB on {sel} vs cryptography CTR (new encryptor)", peer,
                   calls.ns("ctr256_encrypt", MIB), CALL_CTR_GOALS[sel],
                   f"{fmt_ns(calls.ns('ctr256_encrypt', MIB))} vs {fmt_ns(peer)}")
    t, fl = calls.ns("ctr256_encrypt", 64), calls.ns("ctr256_encrypt", 64, "floor")
    aes = eng.ns(f"call/{sel}/ctr_64") if sel else None
    if None not in (t, fl, aes):
        bound = 2 * fl + aes
        g.add("ctr256_encrypt 64 B <= 2 x floor + AES work", f"{t / bound:.2f} of the limit", "<= 1.00",
              t <= bound, f"{fmt_ns(t)} vs 2 x {fmt_ns(fl)} + {fmt_ns(aes)} = {fmt_ns(bound)}")
    else:
        g.add("ctr256_encrypt 64 B <= 2 x floor + AES work", None, "<= 1.00", False)
    # In place against returning: the in-place calls make their keystream
    # (on some engines of the first part only) detached and XOR it into the
    # data (and wipe it) attached, one more pass over memory than the
    # returning calls' one. Their bound is that pair of native steps, timed
    # together in a call's order, against the returning job (the "CTR
    # steps" table); the interpreter's part, the same on both sides, only
    # brings the calls' ratio nearer 1.
    for op in ("encrypt", "decrypt"):
        for size in (64 * KIB, MIB):
            me, peer = calls.ns(f"ctr256_{op}_inplace", size), calls.ns(f"ctr256_{op}", size)
            steps = [eng.ns(f"ctr/{sel}/{s}/{size}") for s in ("returning", "in_place")] if sel else [None]
            pair = steps[0] / steps[1] if None not in steps else None
            name = f"ctr256_{op}_inplace {size_label(size)} vs ctr256_{op} of the same size"
            if pair is None:
                g.ratio_ge(name, None, None, PARITY, "", "the in-place pair not measured")
                continue
            g.ratio_ge(name, peer, me, PARITY * pair, f"{fmt_ns(me)} vs {fmt_ns(peer)}" if me and peer else "",
                       f"{PARITY:g} x the in-place pair's {pair:.2f}x")
            if sel in INPLACE_GOALS:
                g.ratio_ge(f"ctr256_{op}_inplace {size_label(size)} on {sel}: ctr256_{op}'s time / the in-place "
                           f"time", peer, me, INPLACE_GOALS[sel],
                           f"{fmt_ns(peer)} / {fmt_ns(me)}" if me and peer else "",
                           "in place at least this share of the returning call's speed")
    # A batch is never slower than its single calls; with many short items
    # it is much faster (more so where VAES keeps 16 or 32 blocks in flight).
    small = BATCH_SMALL_GOALS.get(sel, BATCH_SMALL_DEFAULT)
    for fn in ("ctr256_encrypt_batch", "ctr256_decrypt_batch"):
        single = fn.replace("_batch", "")
        for size in (16, 64, 256, KIB, 4 * KIB, 64 * KIB, MIB):
            items = 1000 if size <= 4 * KIB else max(8, (8 << 20) // size)
            me, peer = calls.batch_ns(fn, size, items), calls.batch_ns(fn, size, items, f"single {single} calls")
            # From 64 KiB both sides run the same kernel at its AES bound,
            # and the batch saves only a few calls' cost: parity.
            target = small.get(size, 1.0 if size <= 4 * KIB else PARITY)
            g.ratio_ge(f"{fn} {items} x {size_label(size)} vs {items} {single} calls", peer, me, target,
                       f"{fmt_ns(me)} vs {fmt_ns(peer)}" if me and peer else "",
                       "parity: the same kernel at its bound" if size > 4 * KIB else "")
        for size in (16, 64):
            me = calls.batch_ns(fn, size, 1000)
            g.report(f"{fn} 1000 x {size_label(size)}: time an item", f"{me / 1000:.2f} ns" if me else None,
                     f"{fmt_ns(me)} a call" if me else "")
        me, peer = calls.batch_ns(fn, KIB, 100), calls.batch_ns(fn, KIB, 100, f"single {single} calls")
        g.report(f"{fn} 100 x 1 KiB vs 100 {single} calls", f"{peer / me:.2f}x" if me and peer else None,
                 f"{fmt_ns(me)} vs {fmt_ns(peer)}" if me and peer else "")
    # Threads: the goal is on each thread's own argument objects; the same
    # through a per-thread functools.partial shows what the shared function
    # object costs (see bench/README.md).
    if thr_ft:
        for c in thr_ft["cases"]:
            if c["mode"] not in ("own", "own+partial") or c["function"] == "floor":
                continue
            effs = {n: v["efficiency"] for n, v in c["threads"].items() if n != "1"}
            if not effs:
                continue
            how = "own arguments" if c["mode"] == "own" else "own arguments, per-thread partial"
            g.add(f"free-threaded {c['function']}{sized(c)} ({how})",
                  " / ".join(f"{e:.2f}" for e in effs.values()) + f" at {' / '.join(effs)} threads",
                  ">= 0.85 x N", min(effs.values()) >= 0.85,
                  f"{case_rate(c['threads']['1'])} on one thread, "
                  f"{case_rate(c['threads'][max(effs, key=int)])} on {max(effs, key=int)}"
                  + (f"; load average {c['loadavg'][0]:.1f} to {c['loadavg'][1]:.1f}" if c.get("loadavg") else ""))
    else:
        g.add("free-threaded scaling >= 0.85 x N", None, ">= 0.85 x N", False, "free-threaded interpreter not run")
    return g


# ------------------------------------------------------------------ plots ---

def plots(calls, eng, threads, outdir):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    written = []
    fns = [f for f in calls.functions() if f != "kdf"] if calls.doc else []
    if fns:
        cols = 3
        rows = (len(fns) + cols - 1) // cols
        fig, axes = plt.subplots(rows, cols, figsize=(5.2 * cols, 3.6 * rows), squeeze=False)
        for ax, fn in zip(axes.flat, fns):
            sizes = calls.sizes(fn)
            sides = []
            for s in sizes:
                for r in calls.group(fn, s)["results"]:
                    if r["side"] not in sides and not r["side"].startswith(("floor", "bound")):
                        sides.append(r["side"])
            for side in sides:
                xs, ys = [], []
                for s in sizes:
                    r = calls.side(fn, s, side)
                    if r and r["mb_s"]:
                        xs.append(s)
                        ys.append(r["mb_s"])
                style = "-o" if side == "fernquartz" else "--."
                ax.plot(xs, ys, style, label=side, linewidth=2 if side == "fernquartz" else 1.2)
            ax.set_xscale("log", base=2)
            ax.set_yscale("log")
            ax.set_title(fn + (" (1000 items; 8 MiB a call above 4 KiB)" if fn.endswith("_batch") else ""),
                         fontsize=10)
            ax.set_xlabel("bytes per call" if not fn.endswith("_batch") else "bytes per item")
            ax.set_ylabel("MB/s")
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(fontsize=7)
            ax.set_xticks(sizes)
            ax.set_xticklabels([size_label(s) for s in sizes], fontsize=7, rotation=30)
        for ax in list(axes.flat)[len(fns):]:
            ax.axis("off")
        fig.suptitle("fernquartz throughput against its peers (median of interleaved repetitions)")
        fig.tight_layout()
        path = os.path.join(outdir, "throughput.png")
        fig.savefig(path, dpi=110)
        plt.close(fig)
        written.append(path)

    if eng.doc:
        fig, ax = plt.subplots(figsize=(9, 4.2))
        ops = ["ctr_xor", "encrypt_group", "ige_encrypt", "ige_decrypt"]
        labels = [b for b in eng.backends() if b != "soft"]
        width = 0.8 / (len(labels) + 1)
        for i, b in enumerate(labels):
            ax.bar([j + i * width for j in range(len(ops))], [eng.mb(f"aes/{b}/{op}") or 0 for op in ops], width,
                   label=f"fernquartz {b}")
        ossl = [eng.openssl("aes-256-ctr"), None, eng.openssl("aes-256-cbc"), eng.openssl("aes-256-cbc")]
        ax.bar([j + len(labels) * width for j in range(len(ops))], [v or 0 for v in ossl], width,
               label="openssl speed (CTR; CBC encrypt for the chains)")
        ax.set_xticks([j + width * len(labels) / 2 for j in range(len(ops))])
        ax.set_xticklabels(ops)
        ax.set_ylabel("MB/s on 16 KiB")
        ax.set_title("Native AES-256 engines against openssl speed")
        ax.legend(fontsize=8)
        ax.grid(True, axis="y", alpha=0.3)
        fig.tight_layout()
        path = os.path.join(outdir, "engines.png")
        fig.savefig(path, dpi=110)
        plt.close(fig)
        written.append(path)

    panels = []
    ft, gil = threads.get("free-threaded interpreter"), threads.get(
        "standard interpreter (GIL), 64 KiB, where the calls detach")
    if ft:
        panels.append(("free-threaded: each thread's own arguments", ft, lambda c: c["mode"] == "own"
                       and c["function"] != "floor"))
        panels.append(("free-threaded: shared objects (see bench/README.md)", ft,
                       lambda c: c["mode"] != "own" or c["function"] == "floor"))
    if gil:
        panels.append(("standard interpreter (GIL), 64 KiB", gil, lambda c: True))
    if panels:
        colors = {}
        palette = plt.rcParams["axes.prop_cycle"].by_key()["color"]
        fig, axes = plt.subplots(1, len(panels), figsize=(5.6 * len(panels), 4.6), squeeze=False)
        for ax, (title, doc, pick) in zip(axes.flat, panels):
            counts = doc["counts"]
            ax.plot(counts, counts, ":", color="grey", label="ideal (N x one thread)")
            ax.plot(counts, [0.85 * n for n in counts], ":", color="red", alpha=0.6, label="goal (0.85 x N)")
            for c in doc["cases"]:
                if not pick(c):
                    continue
                key = (c["function"], c["size"])
                color = colors.setdefault(key, palette[len(colors) % len(palette)])
                name = c["function"] if c["function"] != "floor" else "floor (math.gcd + bytes)"
                suffix = {"own": "", "own+partial": ", per-thread partial", "shared": ", shared arguments"}[c["mode"]]
                style = {"own": "-o", "own+partial": "--s", "shared": ":x"}[c["mode"]]
                ys = [c["threads"][str(n)]["efficiency"] * n for n in counts]
                ax.plot(counts, ys, style, color=color, label=f"{name}{sized(c)}{suffix}")
            ax.set_xlabel("threads")
            ax.set_ylabel("aggregate throughput / one thread")
            ax.set_xticks(counts)
            ax.set_title(f"{title}\n(CPython {doc['meta']['python']}, {doc['meta']['cores']} cores)", fontsize=9)
            ax.grid(True, alpha=0.3)
            ax.legend(fontsize=6.5)
        fig.tight_layout()
        path = os.path.join(outdir, "threads.png")
        fig.savefig(path, dpi=110)
        plt.close(fig)
        written.append(path)
    return written


# ----------------------------------------------------------------- report ---

def summary(calls, eng, thr_ft, mach):
    rows = []

    def add(what, me, peer_name, peer):
        if me and peer:
            r = peer / me
            rows.append([what, fmt_ns(me), peer_name, fmt_ns(peer), f"{r:.2f}x" if r < 10 else f"{r:.1f}x"])

    add("ige256_encrypt, 64 B", calls.ns("ige256_encrypt", 64), "cryptography AES-CBC (new encryptor)",
        calls.ns("ige256_encrypt", 64, "cryptography CBC-encrypt, new encryptor"))
    add("ige256_encrypt, 64 B", calls.ns("ige256_encrypt", 64), "PyCryptodome AES-CBC (new cipher)",
        calls.ns("ige256_encrypt", 64, "PyCryptodome CBC-encrypt, new cipher"))
    add("ige256_encrypt, 1 MiB", calls.ns("ige256_encrypt", MIB), "cryptography AES-CBC (new encryptor)",
        calls.ns("ige256_encrypt", MIB, "cryptography CBC-encrypt, new encryptor"))
    add("ige256_encrypt, 1 MiB", calls.ns("ige256_encrypt", MIB), "PyCryptodome AES-CBC (new cipher)",
        calls.ns("ige256_encrypt", MIB, "PyCryptodome CBC-encrypt, new cipher"))
    add("ige256_decrypt, 1 MiB", calls.ns("ige256_decrypt", MIB), "IGE in Python on cryptography's ECB",
        calls.ns("ige256_decrypt", MIB, "Python IGE on cryptography ECB"))
    add("ctr256_encrypt, 64 B", calls.ns("ctr256_encrypt", 64), "cryptography AES-CTR (new encryptor)",
        calls.ns("ctr256_encrypt", 64, "cryptography CTR, new encryptor"))
    add("ctr256_encrypt, 64 B", calls.ns("ctr256_encrypt", 64), "PyCryptodome AES-CTR (new cipher)",
        calls.ns("ctr256_encrypt", 64, "PyCryptodome CTR, new cipher"))
    add("ctr256_encrypt, 1 MiB", calls.ns("ctr256_encrypt", MIB), "cryptography AES-CTR (new encryptor)",
        calls.ns("ctr256_encrypt", MIB, "cryptography CTR, new encryptor"))
    add("ctr256_encrypt, 1 MiB", calls.ns("ctr256_encrypt", MIB), "PyCryptodome AES-CTR (new cipher)",
        calls.ns("ctr256_encrypt", MIB, "PyCryptodome CTR, new cipher"))
    add("ctr256_encrypt, 1 MiB", calls.ns("ctr256_encrypt", MIB), "PyCryptodome AES-CTR (long-lived cipher)",
        calls.ns("ctr256_encrypt", MIB, "PyCryptodome CTR, long-lived cipher"))
    for size, items in ((16, 1000), (64, 1000), (KIB, 100)):
        add(f"ctr256_encrypt_batch, {items} x {size_label(size)}", calls.batch_ns("ctr256_encrypt_batch", size, items),
            f"{items} ctr256_encrypt calls",
            calls.batch_ns("ctr256_encrypt_batch", size, items, "single ctr256_encrypt calls"))
    add("kdf", calls.ns("kdf", 0), "Python on hashlib", calls.ns("kdf", 0, "Python (hashlib)"))
    for fn in ("pack_message", "unpack_message"):
        add(f"{fn}, 100-byte body", calls.ns(fn, 100), "Python on hashlib + cryptography",
            calls.ns(fn, 100, "Python (hashlib + IGE on ECB)"))
        add(f"{fn}, 1 MiB body", calls.ns(fn, MIB), "Python on hashlib + cryptography",
            calls.ns(fn, MIB, "Python (hashlib + IGE on ECB)"))
    text = [f"Measured on {mach['cpu']} ({', '.join(mach['features'])}; {mach['cores']} cores), "
            f"CPython {calls.doc['meta']['python'] if calls.doc else '?'}:", "",
            table(["call", "fernquartz", "peer", "peer time", "fernquartz faster by"], rows)]
    if eng.doc:
        sel = eng.selected()
        text += ["", table(["native engine, 16 KiB", "fernquartz", "openssl speed", "ratio"], [
            [f"AES-256-CTR ({sel})", f"{fmt_mb(eng.mb(f'aes/{sel}/ctr_xor'))} MB/s",
             f"{fmt_mb(eng.openssl('aes-256-ctr'))} MB/s",
             f"{eng.mb(f'aes/{sel}/ctr_xor') / eng.openssl('aes-256-ctr'):.2f}x" if eng.openssl('aes-256-ctr') else "-"],
            [f"AES-256-IGE encrypt vs CBC encrypt ({sel})", f"{fmt_mb(eng.mb(f'aes/{sel}/ige_encrypt'))} MB/s",
             f"{fmt_mb(eng.openssl('aes-256-cbc'))} MB/s",
             f"{eng.mb(f'aes/{sel}/ige_encrypt') / eng.openssl('aes-256-cbc'):.2f}x" if eng.openssl('aes-256-cbc') else "-"],
        ])]
    if thr_ft:
        top = thr_ft["counts"][-1]
        cells = [f"{c['function']}{sized(c)}: {c['threads'][str(top)]['efficiency']:.2f}"
                 + (" (through a per-thread functools.partial)" if c["mode"] == "own+partial" else "")
                 for c in thr_ft["cases"] if c["mode"] in ("own", "own+partial") and c["function"] != "floor"]
        text += ["", f"Free-threaded CPython {thr_ft['meta']['python']}, {top} threads, aggregate throughput / "
                 f"({top} x one thread): " + "; ".join(cells) + "."]
    return "\n".join(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--raw", required=True, help="folder of the raw JSON files")
    ap.add_argument("--out", required=True, help="folder for latest.md, summary.md and the plots")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--seconds", type=float, help="wall time of the whole run, for the report")
    args = ap.parse_args()
    calls = Calls(load(args.raw, "calls.json"))
    eng = Engines(load(args.raw, "engines.json"))
    thr = {"free-threaded interpreter": load(args.raw, "threads-ft.json"),
           "standard interpreter (GIL), 64 KiB, where the calls detach": load(args.raw, "threads-gil.json")}
    mach = machine()
    os.makedirs(args.out, exist_ok=True)

    md = ["# fernquartz benchmark results", ""]
    if args.quick:
        md += ["**Quick run**: tiny batches and one or two repetitions, to check that every benchmark runs. "
               "The figures mean nothing and no goal is evaluated.", ""]
    meta = calls.doc["meta"] if calls.doc else {}
    md += [f"- Machine: {mach['cpu']}, {mach['cores']} cores, CPU features: {', '.join(mach['features'])}; "
           f"Linux {mach['kernel']}; load average at start "
           f"{calls.doc.get('loadavg_start', [0])[0]:.1f}." if calls.doc and calls.doc.get("loadavg_start") else
           f"- Machine: {mach['cpu']}, {mach['cores']} cores, CPU features: {', '.join(mach['features'])}; "
           f"Linux {mach['kernel']}."]
    if meta:
        md += [f"- Interpreter: CPython {meta['python']} ({meta['executable']}); cryptography {meta['cryptography']} "
               f"on {meta['cryptography_openssl']}; PyCryptodome {meta.get('pycryptodome', '?')}; "
               f"hashlib on {meta['hashlib_openssl']}."]
    if eng.doc:
        nat = eng.doc["native"]
        md += [f"- Engines compiled: AES {', '.join(b['name'] + ('' if b['runs'] else ' (not runnable here)') for b in nat['aes_compiled'])}"
               f" (module uses {nat['aes_selected']}); SHA-256 {', '.join(b['name'] for b in nat['sha256_compiled'])}"
               f" (module uses {nat['sha256_selected']})."]
    if calls.doc:
        md += [f"- Method: every function and size is one group timed together with its peers: each side runs "
               f"batches of about {calls.doc['target_s'] * 1e3:g} ms, {calls.doc['reps']} repetitions alternating "
               f"the order of the sides, median quoted. Ratios are peer time / fernquartz time (above 1: fernquartz "
               f"is faster), except against the floor and the bound, where they are fernquartz time / their time."]
        mc = calls.doc.get("memmove_probe")
        if mc:
            md += [f"- This machine's libc memmove of 64 KiB takes {fmt_ns(mc['aligned_ns'])} when destination and "
                   f"source have the same offset in a 4 KiB page and {fmt_ns(mc['skewed_ns'])} when the destination is "
                   f"16 bytes further (see bench/README.md)."]
    source = os.path.join(args.raw, "source.txt")
    if os.path.exists(source):
        with open(source) as f:
            md += [f"- Sources: commit {' '.join(f.read().split())}."]
    if args.seconds:
        md += [f"- Whole run: {args.seconds:.0f} s."]
    md += [""]

    goals = None if args.quick else evaluate(calls, eng, thr["free-threaded interpreter"])
    abi3t_lines = abi3t_section(args.raw, goals)
    if goals is not None:
        md += ["## Goals", "", table(["goal", "measured", "target", "status", "figures"], goals.rows), ""]
    if calls.doc:
        failed = [c["name"] for c in calls.doc["checks"] if not c["ok"]]
        md += ["Result checks before timing (peers against the module): " +
               ("all passed." if not failed else "**FAILED: " + "; ".join(failed) + "**"), ""]
    md += ["## Native engines", "", engines_section(eng), ""]
    md += ["## Thread scaling", "", threads_section(thr)]
    md += ["## The abi3t build beside the cp315 build", ""] + abi3t_lines
    if calls.doc:
        md += ["## Per function", ""]
        for fn in calls.functions():
            md += [f"### {fn}", "", function_table(calls, fn), ""]
    written = plots(calls, eng, thr, args.out)
    md += ["## Plots", ""] + [f"![{os.path.basename(p)}]({os.path.basename(p)})" for p in written] + [""]
    text = "\n".join(md)
    with open(os.path.join(args.out, "latest.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.out, "summary.md"), "w") as f:
        f.write(summary(calls, eng, thr["free-threaded interpreter"], mach) + "\n")
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())

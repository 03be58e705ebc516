"""A static model of the AArch64 kernels beside OpenSSL's, on the Neoverse
cores (N1, V1, V2, N2) that no machine here has. Each kernel runs under
qemu-aarch64 with its executed blocks logged; one period of them around the
hottest AES or SHA-256 block is the steady-state loop, which LLVM 19's
llvm-mca times with the core's scheduling model three ways:

  compiled   the loop as it is;
  split      post-indexed stores as a store and an add (LLVM 19 holds such
             a store's write-back until its data is ready; cores do not);
  fused      besides, each AESE/AESMC (AESD/AESIMC) pair of one register as
             one micro-op, as the cores fuse them (LLVM 19 does not).

OpenSSL's loops come from Debian's arm64 libcrypto (3.0 from bookworm, 3.5
from trixie; scripts/native-setup.sh arm-model fetches them), OpenSSL 3.5's
CTR with the 12-block EOR3 loop that it picks itself on V1 and V2. Figures
are cycles per 16-byte block (SHA-256: per 64-byte block; its two-message
form, compress2: per pair of 64-byte blocks, one of each message, beside
twice the one-block figure); key setup, which has no loop, is timed as one
call. The report goes to
bench/results/arm-model.md; the session fails where a goal of GOALS is not
met. What the model cannot see is in bench/README.md.

  python -m tools.armmodel [--out FILE] [--keep DIR]
"""

from __future__ import annotations

import collections
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tools.common import BUILD, CACHE, CORES, REPO, Failure, log, out, run

TAG = "arm-model"
LLVM = Path("/usr/lib/llvm-19/bin")
ATTR = "+aes,+sha2,+sha3"
CORES_MODELLED = ["neoverse-n1", "neoverse-v1", "neoverse-v2", "neoverse-n2"]
SHORT = {"neoverse-n1": "N1", "neoverse-v1": "V1", "neoverse-v2": "V2", "neoverse-n2": "N2"}
# The AES backend the module chooses on each core: arm_eor3 needs SHA3,
# which N1 lacks.
CHOSEN = {"neoverse-n1": "arm_ce", "neoverse-v1": "arm_eor3", "neoverse-v2": "arm_eor3", "neoverse-n2": "arm_eor3"}
AES_BACKENDS = ["arm_ce", "arm_eor3"]
ROOTS = {"ossl-3.0": "openssl-bookworm", "ossl-3.5": "openssl-trixie"}
# OPENSSL_armcap as OpenSSL 3.5 sets it on V1 and V2 (its EOR3 CTR loop);
# on the others its own choice under qemu is the one it makes there.
EOR3_ARMCAP = "0x1087d"
COLUMNS = ("compiled", "split", "fused")

# Against OpenSSL 3.5 on the same core, with the backend the module chooses
# there. Every kernel with a peer: no column of split and fused more than
# MARGIN slower. Then the goals: (kernel, cores, columns, at most, held):
# one not held yet is reported (met or open) and fails nothing.
MARGIN = 0.02
GOALS = [
    ("SHA-256", CORES_MODELLED, COLUMNS, 1.00, True),
    ("CTR", CORES_MODELLED, ("split", "fused"), 1.00, True),
    ("CTR", ["neoverse-v1", "neoverse-v2"], ("split", "fused"), 0.95, True),
    ("IGE-enc", CORES_MODELLED, ("compiled",), 1.01, True),
]

# One key setup (both directions) against OpenSSL 3.5's EVP re-key.
KEY_SETUP_GOAL = 1.00

# The two-message form against two single blocks of the same build, on
# every core and in every column. Modelled: 0.70x on N1 and N2, 0.68x on
# V2 (their floor: every SHA instruction of the pair on one pipe), 0.54x
# on V1; 0.75x lets a few cycles of compiler drift through, not a lost
# interleave (two chains one after the other are 1.00x).
PAIR_GOAL = 0.75

# Kernel -> (unit bytes, the fernquartz runs, the OpenSSL command or None).
KERNELS = {
    "CTR": (16, "c 4096", "ct 4096"),
    "IGE-enc": (16, "e 2048", "cb 2048"),
    "IGE-dec": (16, "d 2048", None),
    "SHA-256": (64, "s 2048", "s 2048"),
    "SHA-256 pair": (128, "p 2048", None),
    "IGE-dec+SHA-256": (16, "f 4096", None),
}
PEER_NOTE = {"IGE-enc": "OpenSSL's CBC encryption (the same chain)"}

HOT = ((0xfffffc00, 0x4e284800), (0xfffffc00, 0x4e285800), (0xffe0fc00, 0x5e004000))  # AESE, AESD, SHA256H


def sh(cmd: list[str], **kw) -> str:
    return subprocess.run(cmd, check=True, text=True, capture_output=True, **kw).stdout


def build(work: Path) -> Path:
    """fq_core cross-built (preset arm-model) and the two drivers."""
    tree = BUILD / "native" / "arm-model"
    run(["cmake", "--preset", "arm-model", "-Wno-dev"], cwd=REPO, quiet=True)
    run(["cmake", "--build", str(tree), "-j", str(min(CORES, 4)), "--target", "fq_core"], cwd=REPO, quiet=True)
    src = REPO / "tools" / "arm_trace"
    run(["aarch64-linux-gnu-g++", "-O2", "-std=c++20", "-DFQ_HAVE_ARM_BACKENDS=1", f"-I{REPO / 'src'}",
         str(src / "fq.cpp"), str(tree / "libfq_core.a"), "-static", "-o", str(work / "fq")])
    run(["aarch64-linux-gnu-gcc", "-O2", str(src / "ossl.c"), "-ldl", "-o", str(work / "ossl")])
    return tree


def trace(work: Path, cmd: list[str], root: str, env: dict[str, str]) -> tuple[dict[int, list[int]], list[int]]:
    """Block start -> its instruction words, and the executed block starts."""
    logf = work / "trace.log"
    qenv = [a for k, v in env.items() for a in ("-E", f"{k}={v}")]
    run(["qemu-aarch64-static", "-cpu", "max", "-L", root, *qenv, "-d", "in_asm,exec,nochain", "-D", str(logf), *cmd],
        quiet=True, stdout=subprocess.DEVNULL)
    tbs: dict[int, list[int]] = {}
    seq: list[int] = []
    cur = None
    with open(logf, errors="replace") as f:
        for line in f:
            if line.startswith("Trace"):
                seq.append(int(line.split("[")[1].split("/")[1], 16))
                cur = None
            elif line.startswith("IN:"):
                cur = None
            elif line.startswith("0x") and ":  " in line:
                pc, word = line.split()[:2]
                if cur is None:
                    cur = tbs.setdefault(int(pc[:-1], 16), [])
                cur.append(int(word, 16))
    logf.unlink()
    return tbs, seq


def steady(tbs: dict[int, list[int]], seq: list[int]) -> list[int]:
    """One period of the block sequence around the hottest block that holds
    AESE, AESD or SHA256H, as instruction words, from its lowest block."""
    hot = {s for s, ws in tbs.items() if any(w & m == v for w in ws for m, v in HOT)}
    h = collections.Counter(p for p in seq if p in hot).most_common(1)[0][0]
    at = [i for i, p in enumerate(seq) if p == h]
    a = at[len(at) // 3]
    for r in range(1, 16):
        p = at[len(at) // 3 + r] - a
        w = max(4 * p, 200)
        if seq[a:a + w] == seq[a + p:a + p + w]:
            break
    else:
        # A loop with a rare second path (arm_eor3's CTR: carries out of the
        # last byte every 64 passes of 12 blocks) has no short exact period:
        # its most common pass between two visits of the hot block is it.
        passes = collections.Counter(tuple(seq[x:y]) for x, y in zip(at, at[1:]))
        per = list(passes.most_common(1)[0][0])
        k = per.index(min(per))
        return [w for s in per[k:] + per[:k] for w in tbs[s]]
    per = seq[a:a + p]
    k = per.index(min(per))
    return [w for s in per[k:] + per[:k] for w in tbs[s]]


def steady_calls(tbs: dict[int, list[int]], seq: list[int], calls: int) -> list[int]:
    """One of the driver's CALLS calls of a kernel without a loop of its
    own (key expansion), as instruction words: the blocks between two runs
    of a block that runs once a call, the same for the middle calls."""
    counts = collections.Counter(seq)
    for h in sorted(s for s, c in counts.items() if c == calls):
        at = [i for i, p in enumerate(seq) if p == h]
        j = len(at) // 2
        per = seq[at[j]:at[j + 1]]
        if all(seq[at[i]:at[i + 1]] == per for i in range(j - 3, j + 3)):
            k = per.index(min(per))
            return [w for s in per[k:] + per[:k] for w in tbs[s]]
    raise Failure("no period of one call in the trace")


def disasm(words: list[int]) -> list[str]:
    """llvm-mc's text of each word (a brk marker after each one)."""
    u = sorted(set(words))
    text = "".join(f"0x{w & 255:02x} 0x{w >> 8 & 255:02x} 0x{w >> 16 & 255:02x} 0x{w >> 24:02x}\n"
                   "0x80 0x46 0x22 0xd4\n" for w in u)
    o = sh([str(LLVM / "llvm-mc"), "--disassemble", "-triple=aarch64", f"-mattr={ATTR}"], input=text)
    names = {}
    for w, part in zip(u, o.split("brk\t#0x1234")):
        lines = [x.strip() for x in part.splitlines() if x.strip()[:1] not in ("", ".")]
        names[w] = (lines or [f".inst 0x{w:08x}"])[-1].replace("\t", " ")
    return [names[w] for w in words]


def fuse(body: list[str]) -> list[str]:
    """AESMC vN, vN (AESIMC) right after AESE vN, ... (AESD) dropped."""
    def pair(q, i):
        return re.match(r"aes[ed] (v\d+)\.16b, .*\naesi?mc \1\.16b, \1\.16b$", q + "\n" + i)
    return [i for q, i in zip([""] + body, body) if not pair(q, i)]


def split(body: list[str]) -> list[str]:
    """st* ..., [xN], #imm as st* ..., [xN] and add xN, xN, #imm."""
    res = []
    for i in body:
        if re.match(r"st\S* .*\[x\d+\], #\d+$", i):
            res += [re.sub(r", \[(x\d+)\], #(\d+)$", r", [\1]", i), re.sub(r".*\[(x\d+)\], #(\d+)$", r"add \1, \1, #\2", i)]
        else:
            res.append(i)
    return res


def mca(body: list[str], cpu: str, iterations: int = 300) -> float:
    o = sh([str(LLVM / "llvm-mca"), "-mtriple=aarch64", f"-mcpu={cpu}", f"-mattr={ATTR}",
            f"-iterations={iterations}"], input="\n".join(body) + "\n")
    return int(re.search(r"Total Cycles:\s+(\d+)", o)[1]) / iterations


def measure(work: Path) -> tuple[dict, dict]:
    """(kernel, code, cpu) -> [compiled, split, fused] cycles per unit, and
    the loop bodies by (kernel, code, variant)."""
    res, bodies = {}, {}
    for kernel, (unit, fq_cmd, ossl_cmd) in KERNELS.items():
        runs = []
        aes = AES_BACKENDS if kernel in ("CTR", "IGE-enc", "IGE-dec") else ["arm_ce"]
        kind, n = fq_cmd.split()
        for b in aes:
            runs.append((b if kernel in ("CTR", "IGE-enc", "IGE-dec") else "fq", [str(work / "fq"), kind, b, n],
                         "/usr/aarch64-linux-gnu", {}, CORES_MODELLED))
        if ossl_cmd:
            for label, root in ROOTS.items():
                r = str(CACHE / "arm-model" / root)
                cmd = [str(work / "ossl"), *ossl_cmd.split()]
                if kernel == "CTR" and label == "ossl-3.5":
                    runs.append((label, cmd, r, {}, ["neoverse-n1", "neoverse-n2"]))
                    runs.append((label, cmd, r, {"OPENSSL_armcap": EOR3_ARMCAP}, ["neoverse-v1", "neoverse-v2"]))
                else:
                    runs.append((label, cmd, r, {}, CORES_MODELLED))
        for label, cmd, root, env, cpus in runs:
            body = disasm(steady(*trace(work, cmd, root, env)))
            bodies[kernel, label, bool(env)] = body
            ops = collections.Counter(i.split(" ")[0] for i in body)
            blocks = (ops["aese"] + ops["aesd"]) / 14 if unit == 16 else ops["sha256h"] / (unit // 4)
            for cpu in cpus:
                res[kernel, label, cpu] = [mca(v, cpu) / blocks for v in (body, split(body), fuse(split(body)))]
    return res, bodies


def measure_calls(work: Path, calls: int = 300) -> tuple[dict, dict]:
    """Key setup, which has no loop of its own: (code, cpu) -> the cycles
    of one call, from its first instruction to its last retired (llvm-mca
    over one iteration: pipeline fill included, as a caller that uses the
    keys at once waits for it), and the bodies. arm_eor3 shares arm_ce's;
    OpenSSL's is an EVP re-key of a reused context for both directions,
    what a caller of its API pays."""
    res, bodies = {}, {}
    runs = [("arm_ce", [str(work / "fq"), "k", "arm_ce", str(calls)], "/usr/aarch64-linux-gnu")]
    runs += [(label, [str(work / "ossl"), "k", str(calls)], str(CACHE / "arm-model" / root))
             for label, root in ROOTS.items()]
    for label, cmd, root in runs:
        body = disasm(steady_calls(*trace(work, cmd, root, {}), calls))
        bodies["key setup", label, False] = body
        for cpu in CORES_MODELLED:
            res[label, cpu] = mca(body, cpu, iterations=1)
    return res, bodies


def fq_label(kernel: str, cpu: str, chosen: dict[str, str] = CHOSEN) -> str:
    return chosen[cpu] if kernel in ("CTR", "IGE-enc", "IGE-dec") else "fq"


def ratios(res: dict, kernel: str, cpu: str, chosen: dict[str, str] = CHOSEN) -> list[float] | None:
    mine, theirs = res.get((kernel, fq_label(kernel, cpu, chosen), cpu)), res.get((kernel, "ossl-3.5", cpu))
    if mine is None or theirs is None:
        return None
    return [round(a / b, 2) for a, b in zip(mine, theirs)]


def pair_ratios(res: dict, cpu: str) -> list[float]:
    """The two-message form's cycles a pair over two single blocks', per column."""
    return [round(a / (2 * b), 2) for a, b in zip(res["SHA-256 pair", "fq", cpu], res["SHA-256", "fq", cpu])]


def verdicts(res: dict, calls: dict, chosen: dict[str, str] = CHOSEN) -> tuple[list[str], list[str]]:
    """Every held goal not met, and every open one not met, as lines, with
    the AES backends of CHOSEN."""
    bad, open_ = [], []
    for cpu in CORES_MODELLED:
        for col, x in zip(COLUMNS, pair_ratios(res, cpu)):
            if x > PAIR_GOAL:
                bad.append(f"SHA-256 pair on {SHORT[cpu]}, {col}: {x:.2f}x two single blocks, goal {PAIR_GOAL:.2f}x")
    for cpu in CORES_MODELLED:
        r = round(calls["arm_ce", cpu] / calls["ossl-3.5", cpu], 2)
        if r > KEY_SETUP_GOAL:
            bad.append(f"key setup on {SHORT[cpu]}: {r:.2f}x OpenSSL 3.5's, goal {KEY_SETUP_GOAL:.2f}x")
    for kernel, (_, _, ossl_cmd) in KERNELS.items():
        if not ossl_cmd:
            continue
        for cpu in CORES_MODELLED:
            r = ratios(res, kernel, cpu, chosen)
            for col, x in zip(COLUMNS, r):
                if col != "compiled" and x > 1 + MARGIN:
                    bad.append(f"{kernel} on {SHORT[cpu]}, {col}: {x:.2f}x OpenSSL 3.5, above the margin "
                               f"{1 + MARGIN:.2f}x")
    for kernel, cpus, cols, limit, held in GOALS:
        for cpu in cpus:
            r = dict(zip(COLUMNS, ratios(res, kernel, cpu, chosen)))
            for col in cols:
                if r[col] > limit:
                    (bad if held else open_).append(f"{kernel} on {SHORT[cpu]}, {col}: {r[col]:.2f}x OpenSSL 3.5, "
                                                    f"goal {limit:.2f}x")
    return bad, open_


def versions(work: Path) -> dict[str, str]:
    v = {"llvm-mca": sh([str(LLVM / "llvm-mca"), "--version"]).split("LLVM version")[1].split()[0]}
    for label, root in ROOTS.items():
        v[label] = sh(["qemu-aarch64-static", "-L", str(CACHE / "arm-model" / root), str(work / "ossl"), "v"]).strip()
    v["compiler"] = sh(["aarch64-linux-gnu-g++", "--version"]).splitlines()[0]
    return v


def report(res: dict, calls: dict, v: dict[str, str], bad: list[str], open_: list[str], seconds: float) -> str:
    commit = out(["git", "rev-parse", "--short", "HEAD"], cwd=REPO).strip()
    lines = [
        "# AArch64 kernels, modelled on Neoverse N1/V1/V2/N2, not measured",
        "",
        f"`nox -s arm-model` at {commit}, {time.strftime('%Y-%m-%d', time.gmtime())}, in {seconds:.0f} s: "
        f"llvm-mca {v['llvm-mca']} (LLVM's scheduling models), the kernels built by {v['compiler']}, "
        f"the peers {v['ossl-3.0']} (Debian bookworm) and {v['ossl-3.5']} (Debian trixie), arm64 libcrypto. "
        "Cycles per 16-byte block (SHA-256: per 64-byte block; SHA-256 pair, the two-message form: per pair of "
        "64-byte blocks), in the steady-state loop only; the columns and the model's limits are in bench/README.md.",
        "",
        "| kernel | core | fernquartz backend | fernquartz (compiled / split / fused) | OpenSSL 3.0 (same) "
        "| OpenSSL 3.5 (same) | vs OpenSSL 3.5 (compiled / split / fused) |",
        "|---|---|---|---|---|---|---|",
    ]
    fmt = "{:.2f} / {:.2f} / {:.2f}"
    for kernel in KERNELS:
        for cpu in CORES_MODELLED:
            labels = AES_BACKENDS if kernel in ("CTR", "IGE-enc", "IGE-dec") else ["fq"]
            for label in labels:
                mine = res[kernel, label, cpu]
                chosen = label == fq_label(kernel, cpu)
                name = (label if label != "fq" else ("arm_sha2" if kernel.startswith("SHA-256") else "arm_ce+arm_sha2"))
                name += "" if chosen or label == "fq" else " (not chosen here)"
                o0 = res.get((kernel, "ossl-3.0", cpu))
                o5 = res.get((kernel, "ossl-3.5", cpu))
                r = [a / b for a, b in zip(mine, o5)] if o5 else None
                lines.append(f"| {kernel} | {SHORT[cpu]} | {name} | {fmt.format(*mine)} | "
                             f"{fmt.format(*o0) if o0 else '—'} | {fmt.format(*o5) if o5 else '—'} | "
                             f"{fmt.format(*r) if r else '—'} |")
    lines += ["", "IGE-enc's peer is " + PEER_NOTE["IGE-enc"] + "; IGE-dec, the opening kernel and the SHA-256 pair "
              "have none (the pair is held against two single blocks, below).", "",
              "## SHA-256, two messages at once", "",
              "arm_sha2's compress2 (the two chains' steps interleaved; `kdf`'s two digests go through it) over two "
              "messages, cycles per pair of 64-byte blocks, beside two single blocks of compress.", "",
              "| core | pair (compiled / split / fused) | two single blocks (same) | pair / two single blocks |",
              "|---|---|---|---|",
              *[f"| {SHORT[c]} | {fmt.format(*res['SHA-256 pair', 'fq', c])} | "
                f"{fmt.format(*(2 * x for x in res['SHA-256', 'fq', c]))} | {fmt.format(*pair_ratios(res, c))} |"
                for c in CORES_MODELLED], "",
              "## Key setup, one call", "",
              "Cycles of one AES-256 key setup for both directions (every message of `pack_message`, "
              "`unpack_message` and each IGE or CTR call sets one up), from its first instruction to its last "
              "(one iteration of llvm-mca, pipeline fill included). fernquartz's is arm_ce's (arm_eor3 shares it); "
              "OpenSSL's is an EVP re-key of a reused context, encryption then decryption, so it holds EVP's "
              "own work too.", "",
              "| core | fernquartz | OpenSSL 3.0 | OpenSSL 3.5 | vs OpenSSL 3.5 |", "|---|---|---|---|---|",
              *[f"| {SHORT[c]} | {calls['arm_ce', c]:.0f} | {calls['ossl-3.0', c]:.0f} | {calls['ossl-3.5', c]:.0f} "
                f"| {calls['arm_ce', c] / calls['ossl-3.5', c]:.2f} |" for c in CORES_MODELLED], "",
              "## Goals", "",
              f"Against OpenSSL 3.5, with the backend the module chooses on the core (arm_eor3 where SHA3 is, "
              f"arm_ce on N1), ratios to two places: every kernel with a peer at most {1 + MARGIN:.2f}x in the "
              "split and fused columns, and:", ""]
    lines += [f"- {k}: at most {lim:.2f}x on {', '.join(SHORT[c] for c in cpus)} ({', '.join(cols)})"
              + ("" if held else ", open: reported, not held") for k, cpus, cols, lim, held in GOALS]
    lines.append(f"- key setup: at most {KEY_SETUP_GOAL:.2f}x OpenSSL 3.5's EVP re-key on N1, V1, V2, N2")
    lines.append(f"- SHA-256 pair: at most {PAIR_GOAL:.2f}x two single blocks on N1, V1, V2, N2 (every column)")
    lines += ["", "Result: " + ("every held goal met." if not bad else "not met:"), *[f"- {b}" for b in bad]]
    if open_:
        lines += ["", "Open goals not met yet:", *[f"- {b}" for b in open_]]
    lines.append("")
    return "\n".join(lines)


def main(args: list[str]) -> None:
    outfile = REPO / "bench" / "results" / "arm-model.md"
    keep = None
    while args:
        if args[0] == "--out" and len(args) > 1:
            outfile, args = Path(args[1]), args[2:]
        elif args[0] == "--keep" and len(args) > 1:
            keep, args = Path(args[1]), args[2:]
        else:
            raise Failure(f"unknown argument {args[0]} (--out FILE, --keep DIR)")
    run([str(REPO / "scripts" / "native-setup.sh"), "arm-model"], cwd=REPO)
    t0 = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="fq-arm-model-") as tmp:
        work = keep or Path(tmp)
        work.mkdir(parents=True, exist_ok=True)
        log(TAG, "cross-building fq_core (preset arm-model) and the drivers")
        build(work)
        log(TAG, "tracing under qemu and timing with llvm-mca")
        res, bodies = measure(work)
        calls, call_bodies = measure_calls(work)
        bodies.update(call_bodies)
        if keep:
            for (kernel, label, eor3), body in bodies.items():
                (keep / f"{kernel}.{label}{'.eor3' if eor3 else ''}.s").write_text("\n".join(body) + "\n")
        v = versions(work)
    bad, open_ = verdicts(res, calls)
    # The control: with arm_ce, whose CTR the model puts behind OpenSSL
    # 3.5's on V1 and V2, taken as the choice everywhere, the CTR goals
    # there must fail, or the verdicts see nothing.
    control, _ = verdicts(res, calls, dict.fromkeys(CORES_MODELLED, "arm_ce"))
    if not any(line.startswith(("CTR on V1", "CTR on V2")) for line in control):
        raise Failure("control: arm_ce's CTR taken as V1's and V2's choice failed no goal")
    # And the pair's: two single blocks taken as the pair (the chains one
    # after the other, what digest2_pair does without compress2) must fail
    # its goal on every core.
    serial = dict(res)
    for cpu in CORES_MODELLED:
        serial["SHA-256 pair", "fq", cpu] = [2 * x for x in res["SHA-256", "fq", cpu]]
    pair_control, _ = verdicts(serial, calls)
    missed = [SHORT[c] for c in CORES_MODELLED if not any(x.startswith(f"SHA-256 pair on {SHORT[c]}")
                                                           for x in pair_control)]
    if missed:
        raise Failure(f"control: two single blocks taken as the pair failed no goal on {', '.join(missed)}")
    text = report(res, calls, v, bad, open_, time.monotonic() - t0)
    text += (f"\nControl: with arm_ce taken as every core's choice, {len(control)} goal(s) fail, CTR on V1 and V2 "
             "among them (as they must); with two single blocks taken as the SHA-256 pair, its goal fails on every "
             "core (as it must).\n")
    outfile.parent.mkdir(parents=True, exist_ok=True)
    outfile.write_text(text)
    print(text)
    log(TAG, f"report: {os.path.relpath(outfile, REPO)}")
    if bad:
        raise Failure(f"{len(bad)} goal(s) of the AArch64 model not met: " + "; ".join(bad))


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except Failure as e:
        print(f"[{TAG}] error: {e}", file=sys.stderr)
        sys.exit(1)

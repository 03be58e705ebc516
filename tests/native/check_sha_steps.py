"""The ARMv8 SHA-256 steps keep their order in the compiled library: each
SHA256H runs in place on the {A,B,C,D} register that the previous step wrote,
and its SHA256H2 reads a copy made from that register just before

    mov vT.16b, vA.16b; sha256h qA, qE, vW.4s; sha256h2 qE, qT, vW.4s

and not the order that puts the copy in front of SHA256H (mov vT, vA;
sha256h qT, qE, vW; sha256h2 qE, qA, vW), which adds the copy's latency to
every step of the chain (98 cycles a block instead of 82 under LLVM's
Neoverse models; bench/README.md).

  check_sha_steps.py OBJDUMP LIBRARY MEMBER...
  check_sha_steps.py --control

Two states' steps may be interleaved (the two-message form, compress2):
each SHA256H2 pairs with the open SHA256H of its own {E,F,G,H} and W+K
registers, wherever the other state's instructions fall between them.

Every named member must hold at least one block's 16 steps, all in order
(the arm_sha2 backend; the opening kernel, bound by its AES chain, keeps
the compiler's order).
--control: the checker must report each step of a listing in the other order
(what GCC 12 made of the steps in intrinsics), alone and with two states
interleaved, and none of one in order, again in both forms.
"""

import re
import subprocess
import sys

MEMBER_LINE = re.compile(r"^(\S+):\s+file format ")
FUNCTION_LINE = re.compile(r"^[0-9a-f]+ <(.*)>:$")
INSN = re.compile(r"^\s*[0-9a-f]+:\s+(\S+)\s*(.*)$")
REG = re.compile(r"\b[qv](\d+)")
# Instructions that write no vector register they name first.
NO_VECTOR_WRITE = re.compile(r"^(st\S*|b|b\.\S+|bl|br|blr|cbn?z|tbn?z|ret|cmp|cmn|tst|prfm)$")

BAD_ORDER = """\
0000000000000000 <compress>:
  70:	sha256su0	v8.4s, v29.4s
  74:	mov	v10.16b, v8.16b
  78:	sha256h	q10, q0, v9.4s
  7c:	sha256h2	q0, q8, v9.4s
  80:	mov	v8.16b, v10.16b
  84:	sha256h	q8, q0, v11.4s
  88:	sha256h2	q0, q10, v11.4s
"""
GOOD_ORDER = """\
0000000000000000 <compress>:
  70:	add	v16.4s, v16.4s, v4.4s
  74:	mov	v2.16b, v0.16b
  78:	sha256h	q0, q1, v16.4s
  7c:	sha256h2	q1, q2, v16.4s
  80:	mov	v2.16b, v0.16b
  84:	sha256h	q0, q1, v17.4s
  88:	sha256h2	q1, q2, v17.4s
"""
# Two states, their steps one after the other and their instructions
# alternated one by one: in order.
GOOD_TWO_STATES = """\
0000000000000000 <compress2>:
  70:	mov	v2.16b, v0.16b
  74:	sha256h	q0, q1, v16.4s
  78:	sha256h2	q1, q2, v16.4s
  7c:	mov	v5.16b, v3.16b
  80:	sha256h	q3, q4, v17.4s
  84:	sha256h2	q4, q5, v17.4s
  88:	mov	v2.16b, v0.16b
  8c:	mov	v5.16b, v3.16b
  90:	sha256h	q0, q1, v18.4s
  94:	sha256h	q3, q4, v19.4s
  98:	sha256h2	q1, q2, v18.4s
  9c:	sha256h2	q4, q5, v19.4s
"""
# Two states alternated, each in the other order.
BAD_TWO_STATES = """\
0000000000000000 <compress2>:
  70:	mov	v10.16b, v8.16b
  74:	mov	v12.16b, v3.16b
  78:	sha256h	q10, q0, v9.4s
  7c:	sha256h	q12, q4, v11.4s
  80:	sha256h2	q0, q8, v9.4s
  84:	sha256h2	q4, q3, v11.4s
"""


def listing(objdump, library):
    return subprocess.run([objdump, "-d", "--no-show-raw-insn", library], check=True, capture_output=True,
                          text=True).stdout


def steps(text):
    """(member, function) -> [(address, fault or None)], one per SHA256H."""
    out = {}
    member = function = "?"
    writer = {}  # vector register -> the last instruction that wrote it, as (mnemonic, operands)
    # The SHA256Hs waiting for their SHA256H2s, by their {E,F,G,H} and W+K
    # registers: (address, d, the writers of the registers before it).
    pending = {}
    for line in text.splitlines():
        if m := MEMBER_LINE.match(line):
            member = m.group(1)
            continue
        if m := FUNCTION_LINE.match(line):
            function, writer, pending = m.group(1), {}, {}
            continue
        if not (m := INSN.match(line)):
            continue
        mnemonic, operands = m.group(1), m.group(2)
        regs = [int(r) for r in REG.findall(operands)]
        if mnemonic == "sha256h":
            d, n, w = regs[:3]
            pending[n, w] = (line.split(":")[0].strip(), d, dict(writer))
        elif mnemonic == "sha256h2" and pending:
            e, t, w = regs[:3]
            fault = None
            if (e, w) not in pending:
                addr = line.split(":")[0].strip()
                fault = f"sha256h2 q{e}, q{t}, v{w} pairs with no open sha256h on q{e}, v{w}"
                out.setdefault((member, function), []).append((addr, fault))
                continue
            addr, d, before = pending.pop((e, w))
            if t == d:
                fault = f"sha256h2 reads q{t}, which sha256h just overwrote"
            elif before.get(t) not in (("mov", (t, d)), ("orr", (t, d, d))):
                fault = (f"sha256h2 reads q{t}, not a copy of q{d} made just before sha256h q{d}: "
                         "the copy is on the SHA256H chain")
            out.setdefault((member, function), []).append((addr, fault))
        if regs and not NO_VECTOR_WRITE.match(mnemonic) and operands[:1] in ("v", "q", "{"):
            # Loads write every register before the address; others the first.
            written = REG.findall(operands.split("[")[0]) if mnemonic.startswith("ld") else [regs[0]]
            for r in written:
                writer[int(r)] = (mnemonic, tuple(regs))
    return out


def faults(found):
    return [f"{member}: {function} at {addr}: {fault}" for (member, function), s in sorted(found.items())
            for addr, fault in s if fault]


def control():
    problems = []
    for name, text, n in (("the other order", BAD_ORDER, 2), ("the other order, two states", BAD_TWO_STATES, 2)):
        if len(faults(steps(text))) != n:
            problems.append(f"{name} gave {len(faults(steps(text)))} faults of {n}: {faults(steps(text))}")
    for name, text, n in (("the kept order", GOOD_ORDER, 2), ("the kept order, two states", GOOD_TWO_STATES, 4)):
        good = steps(text)
        if faults(good) or sum(len(s) for s in good.values()) != n:
            problems.append(f"{name} gave {faults(good)} over {good}")
    for p in problems:
        print("FAIL control: " + p)
    print("control: the other order is reported step by step" if not problems else "")
    return 1 if problems else 0


def main(argv):
    if argv == ["--control"]:
        return control()
    objdump, library, *members = argv
    found = {k: s for k, s in steps(listing(objdump, library)).items() if k[0] in members}
    failures = faults(found)
    for member in members:
        n = sum(len(s) for (mem, _), s in found.items() if mem == member)
        if n < 16:
            failures.append(f"{member}: {n} SHA-256 steps, fewer than one block's 16: the check sees nothing")
        else:
            each = ", ".join(f"{fn} {len(s)}" for (mem, fn), s in sorted(found.items()) if mem == member)
            print(f"{member}: {n} steps ({each}), copy in front of SHA256H2 only")
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

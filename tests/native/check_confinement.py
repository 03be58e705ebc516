"""Every AES and SHA-256 instruction (and, on AArch64, EOR3) of the core
library lies in a hardware backend object (x86_*.cpp.o, arm_*.cpp.o), the
only files built with instruction-set flags; the rest must run on any CPU of
the architecture.

  check_confinement.py OBJDUMP LIBRARY {x86|arm} [MEMBER:MNEMONIC ...]
  check_confinement.py OBJDUMP LIBRARY {x86|arm} --none

Each MEMBER:MNEMONIC is a positive control: that member must be in the
library and hold that instruction (any of them for MNEMONIC "any"), which
shows that the disassembly is read at all. --none: no such instruction anywhere (software-only builds).
"""

import collections
import re
import subprocess
import sys

INSTRUCTIONS = {
    "x86": r"aesenc|aesenclast|aesdec|aesdeclast|aesimc|aeskeygenassist|vaes[a-z0-9]*"
    r"|sha256rnds2|sha256msg1|sha256msg2",
    # eor3 is the SHA3 extension's (Armv8.2), which arm_eor3 alone may use.
    "arm": r"aese|aesd|aesmc|aesimc|sha256h|sha256h2|sha256su0|sha256su1|eor3",
}
BACKEND_MEMBER = re.compile(r"(x86|arm)_[^/]*\.cpp\.o")
MEMBER_LINE = re.compile(r"^(\S+):\s+file format ")
FUNCTION_LINE = re.compile(r"^[0-9a-f]+ <(.*)>:$")


def hits(objdump, library, arch):
    """(member, function, mnemonic) -> count, for every matching instruction."""
    insn = re.compile(rf"^({INSTRUCTIONS[arch]})$")
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", library], check=True,
                         capture_output=True, text=True).stdout
    counts = collections.Counter()
    members = set()
    member = function = "?"
    for line in out.splitlines():
        if m := MEMBER_LINE.match(line):
            member = m.group(1)
            members.add(member)
        elif m := FUNCTION_LINE.match(line):
            function = m.group(1)
        elif line.startswith(" ") and "\t" in line:
            words = line.split("\t", 2)[1].split()
            # The mnemonic, or the word after a prefix such as {vex}.
            for word in words[:2]:
                if insn.match(word):
                    counts[(member, function, word)] += 1
                    break
    return counts, members


def main(argv):
    objdump, library, arch, *controls = argv
    counts, members = hits(objdump, library, arch)
    failures = []
    outside = {k: n for k, n in counts.items() if not BACKEND_MEMBER.fullmatch(k[0])}
    for (member, function, mnemonic), n in sorted(outside.items()):
        failures.append(f"{member}: {function} holds {n} x {mnemonic}, outside the hardware backend files")
    if controls == ["--none"]:
        for (member, function, mnemonic), n in sorted(counts.items()):
            if (member, function, mnemonic) not in outside:
                failures.append(f"{member}: {function} holds {n} x {mnemonic} in a software-only build")
    else:
        for control in controls:
            member, _, mnemonic = control.partition(":")
            if member not in members:
                failures.append(f"control {control}: no member {member} in the library")
            elif not any(k[0] == member and mnemonic in ("any", k[2]) for k in counts):
                failures.append(f"control {control}: {member} holds no {mnemonic}, "
                                "so the check is not seeing the backends")
    total = sum(counts.values())
    print(f"{library}: {len(members)} members, {total} AES/SHA instructions "
          f"in {sorted({k[0] for k in counts}) or 'none'}")
    for line in failures:
        print("FAIL " + line)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

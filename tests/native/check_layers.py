"""The include rule of src/ (docs/architecture.md): a file includes headers
of its own layer and of the layers below it, never of one above.

  module     the Python surface (the only files that include Python.h)
  envelope   the MTProto envelope and its key derivation
  modes      IGE and CTR over an AES engine
  runtime    the module's memory, faults, scratch buffer and texts
  platform   engines, CPU probe, random bytes; its os/ (the OS layer)
             includes no other header of src/

A quoted include must name a header of src/ by its layer ("modes/ctr.h"):
the test side (tests/) is never included from src/.

  check_layers.py SRC            checks the tree at SRC
  check_layers.py SRC --control  plants upward includes into a copy of SRC
                                 and passes only if each is reported, so
                                 that a check that reads nothing fails
"""

import re
import shutil
import sys
import tempfile
from pathlib import Path

LAYERS = ["module", "envelope", "modes", "runtime", "platform"]  # top first
RANK = {name: i for i, name in enumerate(LAYERS)}
QUOTED = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
PYTHON_H = re.compile(r"^\s*#\s*include\s*[<\"]Python\.h[>\"]")

# Planted by --control: (file, include) pairs that each break the rule one way.
PLANTED = [
    ("modes/ctr.cpp", "module/errors.h"),                  # a layer up
    ("runtime/scratch.cpp", "envelope/envelope.h"),        # two layers up
    ("platform/aes/soft.cpp", "runtime/alloc.h"),          # platform on runtime
    ("platform/os/linux.cpp", "platform/secret.h"),        # the OS layer on the rest
    ("envelope/kdf.cpp", "support.h"),                     # the test side
]


def layer_of(rel):
    top = rel.split("/", 1)[0]
    return top if top in RANK else None


def violations(src):
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".c"):
            continue
        rel = path.relative_to(src).as_posix()
        own = layer_of(rel)
        for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            where = f"src/{rel}:{n}"
            if PYTHON_H.match(line) and own != "module":
                found.append(f"{where}: includes Python.h outside src/module")
            m = QUOTED.match(line)
            if not m:
                continue
            inc = m.group(1)
            theirs = layer_of(inc)
            if theirs is None or not (src / inc).is_file():
                found.append(f"{where}: includes \"{inc}\", which is no header of src/ named by its layer")
            elif own is None:
                found.append(f"{where}: lies in no layer of src/")
            elif RANK[theirs] < RANK[own]:
                found.append(f"{where}: {own} includes \"{inc}\", of the {theirs} layer above it")
            elif rel.startswith("platform/os/") and not inc.startswith("platform/os/"):
                found.append(f"{where}: the OS layer includes \"{inc}\"")
    return found


def control(src):
    with tempfile.TemporaryDirectory(prefix="fq-layers.") as d:
        tree = Path(d) / "src"
        shutil.copytree(src, tree)
        for rel, inc in PLANTED:
            f = tree / rel
            f.write_text(f'#include "{inc}"\n' + f.read_text())
        found = violations(tree)
    missed = [(rel, inc) for rel, inc in PLANTED
              if not any(v.startswith(f"src/{rel}:1:") and f'"{inc}"' in v for v in found)]
    print(f"control: {len(PLANTED)} planted includes, {len(PLANTED) - len(missed)} reported")
    for rel, inc in missed:
        print(f"FAIL control: src/{rel} including \"{inc}\" was not reported")
    return 1 if missed else 0


def main(argv):
    if len(argv) not in (1, 2) or (len(argv) == 2 and argv[1] != "--control"):
        print(__doc__)
        return 2
    src = Path(argv[0])
    if len(argv) == 2:
        return control(src)
    found = violations(src)
    files = sum(1 for p in src.rglob("*") if p.suffix in (".h", ".cpp", ".c"))
    print(f"{src}: {files} files, layers {' > '.join(LAYERS)}, {len(found)} breaking the include rule")
    for line in found:
        print("FAIL " + line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

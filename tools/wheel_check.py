#!/usr/bin/env python3
"""Checks one repaired wheel before it is installed anywhere:

  python tools/wheel_check.py WHEEL TAG        e.g. TAG = cp311-cp311-manylinux_2_17_x86_64
                                               or cp315-abi3.abi3t-manylinux_2_17_x86_64

- the wheel's name carries TAG and its WHEEL file every tag TAG stands
  for, and auditwheel show finds it consistent with TAG's platform;
- it holds exactly the extension, the stub package and the dist-info
  (METADATA with the licence expression, WHEEL, RECORD, the licence file),
  nothing grafted by auditwheel; the licence and stub are the tree's own;
- METADATA names the interpreters (3.10 to 3.15) and a Development Status,
  twine check --strict passes, and so does check-wheel-contents with the
  project's own settings (pyproject.toml, run from the tree);
- the extension is an ELF object of TAG's architecture, stripped (no
  symbol table, no debug sections), holding no absolute path of the tree,
  its build or the machine's caches (the source names in it are relative
  to the project root), without RPATH/RUNPATH or executable
  stack, exporting only the two import hooks (the abi3t build: only
  PyModExport_fernquartz, PyModuleDef being opaque there), needing only libc, libm,
  libgcc_s, libstdc++ (and the loader), with every versioned symbol it uses allowed by
  the manylinux policy of TAG (auditwheel's own policy table);
- an abi3t wheel imports no Py* symbol outside the stable ABI of 3.15:
  abi3audit finds no other, and every imported one is in abi3info's list
  of the stable ABI's functions and data, added in 3.15 or before.

Runs with the interpreter of build/venv-dist-tools (auditwheel, pyelftools).
Prints one line per check and a closing count; exit status 1 on any failure.
"""

import io
import json
import os
import re
import subprocess
import sys
import zipfile

import auditwheel
from packaging.tags import parse_tag
from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, REPO)
from tools.common import CACHE as CACHE_PATH  # noqa: E402

NEEDED = {"libc.so.6", "libm.so.6", "libgcc_s.so.1", "libstdc++.so.6"}
EXPORTS = {"PyInit_fernquartz", "PyModExport_fernquartz"}
EXPORTS_ABI3T = {"PyModExport_fernquartz"}
MACHINE = {"x86_64": "EM_X86_64", "aarch64": "EM_AARCH64"}
# The dynamic loader is part of glibc (thread-local storage lives there on
# x86_64); the policy tables leave it out of their library lists.
LOADER = {"x86_64": "ld-linux-x86-64.so.2", "aarch64": "ld-linux-aarch64.so.1"}
PF_X = 0x1
CACHE = str(CACHE_PATH)
PYTHONS = ("3.10", "3.11", "3.12", "3.13", "3.14", "3.15")

results = []


def check(name, ok, detail=""):
    results.append(bool(ok))
    print(("PASS " if ok else "FAIL ") + name + ("" if ok or not detail else ": " + str(detail)))


def policy(platform):
    # manylinux_2_17_x86_64 -> the manylinux_2_17 entry, x86_64 column.
    m = re.fullmatch(r"(manylinux_\d+_\d+)_(x86_64|aarch64)", platform)
    if not m:
        raise SystemExit(f"unsupported platform tag {platform}")
    path = os.path.join(os.path.dirname(auditwheel.__file__), "policy", "manylinux-policy.json")
    with open(path, encoding="utf-8") as f:
        entry = next(p for p in json.load(f) if p["name"] == m[1])
    return m[2], set(entry["lib_whitelist"]), entry["symbol_versions"][m[2]]


def check_paths(data):
    # Every source name in the module (fault diagnostics) relative to the
    # project root, and no path of the tree or the caches anywhere in it.
    names = sorted({m.decode() for m in re.findall(rb"[\w./+-]*/[\w.+-]+\.(?:cpp|cc|hpp|h)(?![\w.])", data)})
    absolute = [n for n in names if n.startswith("/") or not n.startswith("src/")]
    check("source names in the extension are relative to the project root (src/...)", names and not absolute,
          absolute or "no source name found")
    leaked = [p for p in (REPO, os.path.realpath(REPO), CACHE) if p.encode() in data]
    check("no path of the tree or the caches in the extension", not leaked, leaked)


def check_stable_abi(data):
    """The imported Py* symbols against abi3info's list of the stable ABI."""
    from abi3info import DATAS, FUNCTIONS
    from abi3info.models import PyVersion, Symbol
    elf = ELFFile(io.BytesIO(data))
    dynsym = elf.get_section_by_name(".dynsym")
    imported = sorted({s.name for s in dynsym.iter_symbols()
                       if s["st_shndx"] == "SHN_UNDEF" and s.name.startswith(("Py", "_Py"))})
    outside = []
    for name in imported:
        entry = FUNCTIONS.get(Symbol(name)) or DATAS.get(Symbol(name))
        if entry is None or entry.added > PyVersion(3, 15):
            outside.append(name if entry is None else f"{name} (added in {entry.added})")
    check(f"imports only the stable ABI of 3.15 ({len(imported)} Py* symbols, by abi3info)",
          imported and not outside, outside or "no Py* symbol imported")


def abi3audit(wheel):
    """abi3audit's report: only our own export hook may stand out (0.0.26
    knows PyInit_* as a module's own, not yet PyModExport_*)."""
    tool = os.path.join(os.path.dirname(sys.executable), "abi3audit")
    r = subprocess.run([tool, "--report", "--strict", wheel], capture_output=True, text=True)
    try:
        specs = json.loads(r.stdout)["specs"]
        results = [so["result"] for spec in specs.values() for so in spec.get("wheel", [])]
    except (ValueError, KeyError, TypeError):
        check("abi3audit report", False, r.stdout + r.stderr)
        return
    bad = [res for res in results if not res["is_abi3_baseline_compatible"] or res["baseline"] != "3.15"
           or set(res["non_abi3_symbols"]) - EXPORTS_ABI3T or res["future_abi3_objects"]]
    check("abi3audit: stable ABI of 3.15, no symbol outside it but the export hook", results and not bad,
          bad or r.stdout + r.stderr)


def check_elf(data, arch, allowed_libs, allowed_versions, exports):
    check_paths(data)
    elf = ELFFile(io.BytesIO(data))
    check(f"extension is an ELF object for {arch}", elf["e_machine"] == MACHINE[arch], elf["e_machine"])
    sections = [s.name for s in elf.iter_sections()]
    check("stripped: no symbol table or debug sections",
          not any(n == ".symtab" or n.startswith(".debug") for n in sections), sections)
    dyn = next(s for s in elf.iter_sections() if isinstance(s, DynamicSection))
    needed = {t.needed for t in dyn.iter_tags() if t.entry.d_tag == "DT_NEEDED"} - {LOADER[arch]}
    check("needs only libc, libm, libgcc_s and libstdc++", needed <= NEEDED, sorted(needed - NEEDED))
    check("needs only libraries the policy allows", needed <= allowed_libs, sorted(needed - allowed_libs))
    paths = [t.entry.d_tag for t in dyn.iter_tags() if t.entry.d_tag in ("DT_RPATH", "DT_RUNPATH")]
    check("no RPATH or RUNPATH", not paths, paths)
    stacks = [s for s in elf.iter_segments() if s["p_type"] == "PT_GNU_STACK"]
    check("non-executable stack", stacks and not stacks[0]["p_flags"] & PF_X)
    dynsym = elf.get_section_by_name(".dynsym")
    exported = {s.name for s in dynsym.iter_symbols() if s["st_shndx"] != "SHN_UNDEF" and s.name}
    check("exports only the import hooks", exported == exports, sorted(exported))
    too_new = []
    for sec in elf.iter_sections():
        if not isinstance(sec, GNUVerNeedSection):
            continue
        for verneed, auxes in sec.iter_versions():
            for aux in auxes:
                family, _, version = aux.name.partition("_")
                if family in allowed_versions and version not in allowed_versions[family]:
                    too_new.append(f"{verneed.name}: {aux.name}")
    check("every symbol version within the policy", not too_new, too_new)


def main():
    wheel, tag = sys.argv[1], sys.argv[2]
    interp, abi, platform = tag.split("-")
    stable = "abi3t" in abi.split(".")
    arch, allowed_libs, allowed_versions = policy(platform)
    name = os.path.basename(wheel)
    check(f"file name carries {tag}",
          name.startswith("fernquartz-") and f"-{interp}-{abi}-" in name and platform in name, name)

    with zipfile.ZipFile(wheel) as z:
        members = sorted(m for m in z.namelist() if not m.endswith("/"))

        def read(member):
            return z.read(member) if member in members else b""

        dist = next((m.split("/")[0] for m in members if m.endswith(".dist-info/WHEEL")), "(no dist-info)")
        so = [m for m in members if m.startswith("fernquartz.") and m.endswith(".so")]
        want = sorted(so[:1] + ["fernquartz-stubs/__init__.pyi"] +
                      [f"{dist}/{f}" for f in ("METADATA", "WHEEL", "RECORD", "licenses/LICENSE")])
        check("members: the extension, the stubs and the dist-info, nothing else", members == want, members)
        wheel_tags = re.findall(r"^Tag: (\S+)$", read(f"{dist}/WHEEL").decode(), re.M)
        want_tags = sorted(str(t) for t in parse_tag(tag))
        check(f"WHEEL file lists {' '.join(want_tags)}", set(want_tags) <= set(wheel_tags), wheel_tags)
        meta = read(f"{dist}/METADATA").decode()
        for field in ("License-Expression: MIT", "License-File: LICENSE", "Requires-Python: >=3.10",
                      "Classifier: Typing :: Typed"):
            check(f"METADATA has {field!r}", re.search(f"^{re.escape(field)}$", meta, re.M))
        listed = re.findall(r"^Classifier: Programming Language :: Python :: (3\.\d+)$", meta, re.M)
        check("METADATA names CPython 3.10 to 3.15", tuple(listed) == PYTHONS, listed)
        check("METADATA has a Development Status", re.search(r"^Classifier: Development Status :: \d - ", meta, re.M))
        with open(os.path.join(REPO, "LICENSE"), "rb") as f:
            check("licence file is the tree's LICENSE", read(f"{dist}/licenses/LICENSE") == f.read())
        with open(os.path.join(REPO, "stubs", "fernquartz-stubs", "__init__.pyi"), "rb") as f:
            check("stub file is the tree's", read("fernquartz-stubs/__init__.pyi") == f.read())
        if so:
            check_elf(z.read(so[0]), arch, allowed_libs, allowed_versions, EXPORTS_ABI3T if stable else EXPORTS)
            if stable:
                check("extension is named fernquartz.abi3t.so", so[0] == "fernquartz.abi3t.so", so[0])
                check_stable_abi(z.read(so[0]))

    if stable:
        abi3audit(wheel)

    show = subprocess.run([os.path.join(os.path.dirname(sys.executable), "auditwheel"), "show", wheel],
                          capture_output=True, text=True)
    text = " ".join(show.stdout.split())
    check(f"auditwheel show: consistent with {platform}",
          show.returncode == 0 and f'consistent with the following platform tag: "{platform}"' in text,
          show.stdout + show.stderr)

    tools = os.path.dirname(sys.executable)
    twine = subprocess.run([os.path.join(tools, "twine"), "check", "--strict", wheel], capture_output=True, text=True)
    check("twine check --strict", twine.returncode == 0, twine.stdout + twine.stderr)
    # From the tree, so that it reads the project's settings as a
    # packager's run from a clone would.
    cwc = subprocess.run([os.path.join(tools, "check-wheel-contents"), os.path.abspath(wheel)], capture_output=True,
                         text=True, cwd=REPO)
    check("check-wheel-contents (pyproject.toml settings)", cwc.returncode == 0, cwc.stdout + cwc.stderr)

    passed = sum(results)
    print(f"wheel-check {name}: {passed} passed, {len(results) - passed} failed")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())

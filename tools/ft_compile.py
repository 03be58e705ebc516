"""The module's sources compiled for free-threaded CPython 3.14t and 3.15t: no
such interpreter is at hand, so this only compiles (warnings as errors) the
sources that include Python.h, with Py_GIL_DISABLED defined, against the
3.14 and 3.15 headers of the Debian sid root (scripts/sid-root.sh). Each
source is compiled with the project's own flags, the compile commands that
CMake records for the module; the engines, which never see Python.h, are
left out. Nothing of that is linked or run.

Then the abi3t build (FQ_ABI3T, the stable ABI for both kinds of
interpreter), which no free-threaded 3.15 can run here: it is built and
linked twice against the same 3.15 headers, with and without
Py_GIL_DISABLED defined, and the two extension modules must be the same
bytes. That is what makes the binary tested on sid's GIL 3.15 the one that
a free-threaded 3.15 loads."""

from __future__ import annotations

import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
from pathlib import Path

from tools.common import BUILD, CORES, REPO, Failure, cmake_fresh, cmake_generator, log, note, out, run, setup, sid_cmake_defines

TAG = "ft-compile"


def compile_module_sources(build: Path, version: str) -> bool:
    """The module's own translation units, compiled in parallel into a
    folder of their own."""
    entries = [e for e in json.loads((build / "compile_commands.json").read_text()) if "/src/module/" in e["file"]]
    if not entries:
        print("no module sources in the compile commands")
        return False
    objects = build / "objects"
    objects.mkdir(exist_ok=True)

    def compile_one(e):
        args = shlex.split(e["command"])
        # The object goes to a folder of its own, not where the build would put it.
        args[args.index("-o") + 1] = str(objects / (os.path.basename(e["file"]) + ".o"))
        if "-DPy_GIL_DISABLED=1" not in args:
            return e["file"], 1, "Py_GIL_DISABLED is not in the compile command"
        r = subprocess.run(args, cwd=e["directory"], capture_output=True, text=True)
        return e["file"], r.returncode, r.stdout + r.stderr

    bad = 0
    with concurrent.futures.ThreadPoolExecutor(CORES) as pool:
        for path, rc, text in pool.map(compile_one, entries):
            print(("PASS " if rc == 0 else "FAIL ") + f"{version}t {os.path.relpath(path, REPO)}")
            if rc:
                bad += 1
                print(text)
    print(f"{version}t: {len(entries) - bad} of {len(entries)} module sources compile")
    return bad == 0


def abi3t_identical(root: str, generator: str) -> bool:
    """The abi3t module built with and without Py_GIL_DISABLED: the same bytes."""
    built = {}
    for flavour, extra in (("gil", ""), ("ft", " -DPy_GIL_DISABLED=1")):
        tree = BUILD / f"ft-compile-abi3t-{flavour}"
        cmake_fresh(tree, generator)
        defines = [f"-D{d}{extra}" if d.startswith("CMAKE_CXX_FLAGS=") else f"-D{d}"
                   for d in sid_cmake_defines(root, "3.15")]
        log(TAG, f"abi3t ({flavour}): building build/ft-compile-abi3t-{flavour}")
        with open(BUILD / f"ft-compile-abi3t-{flavour}.log", "w") as f:
            ok = run(["cmake", "-S", ".", "-B", tree, "-G", generator, "-DCMAKE_BUILD_TYPE=Release", "-DFQ_WERROR=ON",
                      "-DFQ_ABI3T=ON", *defines], cwd=REPO, check=False, stdout=f, stderr=subprocess.STDOUT).returncode == 0
            ok = ok and run(["cmake", "--build", tree, "--target", "fernquartz", "-j", str(CORES)], check=False,
                            stdout=f, stderr=subprocess.STDOUT).returncode == 0
        if not ok:
            print((BUILD / f"ft-compile-abi3t-{flavour}.log").read_text()[-6000:])
            print(f"FAIL abi3t: the build {'with' if extra else 'without'} Py_GIL_DISABLED failed")
            return False
        built[flavour] = (tree / "fernquartz.abi3t.so").read_bytes()
    same = built["gil"] == built["ft"]
    print(("PASS" if same else "FAIL") + " abi3t: fernquartz.abi3t.so built with and without Py_GIL_DISABLED is "
          + ("the same bytes" if same else "not the same bytes")
          + f" ({len(built['gil'])} and {len(built['ft'])} bytes, sha256 {hashlib.sha256(built['gil']).hexdigest()[:16]})")
    return same


def main(versions: list[str]) -> None:
    versions = versions or ["3.14", "3.15"]
    root = setup("sid-root.sh")
    generator = cmake_generator()
    failed = 0
    for v in versions:
        if not Path(f"{root}/usr/include/python{v}/Python.h").is_file():
            raise Failure(f"no CPython {v} headers in {root}")
        tree = BUILD / f"ft-compile-{v}"
        cmake_fresh(tree, generator)
        tree.mkdir(parents=True, exist_ok=True)
        # The root's flags, and the free-threaded build's one macro (a
        # free-threaded pyconfig.h defines it; the default one leaves it out).
        defines = [f"-D{d} -DPy_GIL_DISABLED=1" if d.startswith("CMAKE_CXX_FLAGS=") else f"-D{d}"
                   for d in sid_cmake_defines(root, v)]
        log(TAG, f"{v}t: configuring build/ft-compile-{v} against {root}/usr/include/python{v}")
        with open(tree / "configure.log", "w") as f:
            r = run(["cmake", "-S", ".", "-B", tree, "-G", generator, "-DCMAKE_BUILD_TYPE=Release", "-DFQ_WERROR=ON",
                     "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", *defines], cwd=REPO, check=False, stdout=f,
                    stderr=subprocess.STDOUT)
        if r.returncode:
            print((tree / "configure.log").read_text())
            raise Failure(f"{v}t: configure failed")
        if not compile_module_sources(tree, v):
            failed += 1
            continue
        # Free-threaded reference counting (shared counts) in the objects
        # shows that the headers took the free-threaded path.
        undefined = out(["nm", "-u", *sorted(str(p) for p in (tree / "objects").glob("*.o"))])
        if "_Py_DecRefShared" in undefined:
            print(f"{v}t: the objects use the free-threaded reference counting (_Py_DecRefShared)")
        else:
            print(f"{v}t: no free-threaded reference counting in the objects: Py_GIL_DISABLED did not take effect")
            failed += 1
    checks = [v + "t" for v in versions]
    if "3.15" in versions:
        checks.append("abi3t")
        if not abi3t_identical(root, generator):
            failed += 1
    passed = len(checks) - failed
    note(f"free-threaded headers: {passed} passed, {failed} failed ({' '.join(checks)})")
    print(f"ft-compile: {passed} passed, {failed} failed")
    if failed:
        raise Failure(f"{failed} version(s) failed")

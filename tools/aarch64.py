"""The whole pytest suite on Linux AArch64 under qemu user-mode emulation:
the extension cross-built through the project's CMake files (preset
aarch64-module) against a Debian arm64 sysroot's Python, imported by that
sysroot's own interpreter. Two runs: as the emulated CPU is (ARMv8 engines),
and with the crypto bits masked out of AT_HWCAP by a preload shim (software
engines). Arguments: the runs (hw, soft; both by default), then pytest's
own, e.g. "hw -k ctr"."""

from __future__ import annotations

import os
import shutil
import subprocess

from tools.common import (BUILD, CORES, REPO, Failure, aarch64_binfmt, aarch64_sysroot, apt_ensure,
                          cmake_generator, junit_summary, log, run)

TAG = "aarch64-tests"


def guest_command(sysroot: str, binfmt: bool, envs: dict[str, str], cmd: list[str]) -> tuple[list[str], dict]:
    """CMD run as an AArch64 guest: through binfmt_misc when it is registered
    (emulated children then work too), else through qemu-aarch64-static."""
    if binfmt:
        return cmd, {"QEMU_LD_PREFIX": sysroot, "PYTHONHOME": None, **envs}
    qenv = [a for k, v in envs.items() for a in ("-E", f"{k}={v}")]
    return ["qemu-aarch64-static", "-L", sysroot, *qenv, *cmd], {"PYTHONHOME": None}


def main(args: list[str]) -> None:
    n = 0
    while n < len(args) and args[n] in ("hw", "soft"):
        n += 1
    if n < len(args) and not args[n].startswith("-"):
        raise Failure(f"unknown run {args[n]}: hw or soft (pytest's arguments follow the runs)")
    runs, pytest_args = args[:n] or ["hw", "soft"], args[n:]
    apt_ensure("g++-aarch64-linux-gnu", "binutils-aarch64-linux-gnu", "qemu-user-static")
    gen = cmake_generator()
    sysroot, facts = aarch64_sysroot()
    suffix = facts["TARGET_EXT_SUFFIX"]
    log(TAG, f"target Python {facts['TARGET_PYTHON_VERSION']}, suffix {suffix}")

    # Debian's pyconfig.h includes the multiarch one by a path under
    # usr/include, which is searched last so that the cross toolchain's own
    # C library headers win.
    tree = BUILD / "aarch64-module"
    build_log = BUILD / "aarch64-module.log"
    log(TAG, "cross-building the extension in build/aarch64-module (preset aarch64-module)")
    with open(build_log, "w") as f:
        r = run(["cmake", "--preset", "aarch64-module", "-G", gen, "-Wno-dev",
                 f"-DFQ_PYTHON_INCLUDE_DIR={facts['TARGET_INCLUDE_DIR']};{facts['TARGET_PYCONFIG_DIR']}",
                 f"-DFQ_EXT_SUFFIX={suffix}", f"-DCMAKE_CXX_FLAGS=-idirafter {sysroot}/usr/include"],
                cwd=REPO, check=False, stdout=f, stderr=subprocess.STDOUT)
        if r.returncode == 0:
            r = run(["cmake", "--build", "--preset", "aarch64-module", "-j", CORES, "--target", "fernquartz",
                     "fq_show_engines"], cwd=REPO, check=False, stdout=f, stderr=subprocess.STDOUT)
    if r.returncode:
        print("\n".join(build_log.read_text(errors="replace").splitlines()[-30:]))
        raise Failure("the cross build failed (log: build/aarch64-module.log)")
    module = next(tree.glob(f"fernquartz*{suffix}"))
    shim = tree / "hwcap_shim.so"
    run(["aarch64-linux-gnu-gcc", "-shared", "-fPIC", "-O2", "-Wall", "-Werror", "-o", shim,
         "tests/native/hwcap_shim.c", "-ldl"], cwd=REPO)

    binfmt = aarch64_binfmt()
    log(TAG, "qemu-aarch64 registered with binfmt_misc" if binfmt else
        "binfmt_misc not available: running through qemu-aarch64-static; tests that start a child interpreter skip")
    stage = BUILD / "aarch64-site"
    shutil.rmtree(stage, ignore_errors=True)
    stage.mkdir(parents=True)
    shutil.copy(module, stage)

    failed = False
    summary = []
    for which in runs:
        extra = {"LD_PRELOAD": str(shim)} if which == "soft" else {}
        cmd, env = guest_command(sysroot, binfmt, extra, [str(tree / "tests/native/fq_show_engines")])
        r = run(cmd, env=env, check=False, capture=True)
        engines = r.stdout.strip() if r.returncode == 0 else "unknown"
        # hw: both hardware engines; soft: both software engines.
        if which == "hw":
            ok = engines != "unknown" and not engines.startswith("aes=soft") and not engines.endswith("sha256=soft")
        else:
            ok = engines == "aes=soft sha256=soft"
        if not ok:
            log(TAG, f"run {which}: unexpected engines: {engines}")
            failed = True
        log(TAG, f"run {which}: engines {engines}")
        pytest_log = BUILD / f"aarch64-{which}.pytest.log"
        junit = BUILD / f"aarch64-{which}.junit.xml"
        junit.unlink(missing_ok=True)
        envs = {**extra, "PYTHONPATH": str(stage), "FQ_TESTS_EMULATED": "1", "PYTHONDONTWRITEBYTECODE": "1",
                "FQ_TESTS_NO_CHILD_INTERPRETER": "0" if binfmt else "1"}
        cmd, env = guest_command(sysroot, binfmt, envs, [f"{sysroot}/usr/bin/python3", "-m", "pytest", "-q",
                                                         "-p", "no:cacheprovider", "tests", f"--junit-xml={junit}", *pytest_args])
        with open(pytest_log, "w") as f:
            rc = run(cmd, env=env, cwd=REPO, check=False, stdout=f, stderr=subprocess.STDOUT).returncode
        counts = junit_summary(junit)
        if rc or not counts:
            print("\n".join(pytest_log.read_text(errors="replace").splitlines()[-40:]))
            failed = True
            summary.append(f"AArch64 ({which} engines: {engines}): FAIL {counts or 'no result'} "
                           f"(log: {os.path.relpath(pytest_log, REPO)})")
        else:
            summary.append(f"AArch64 ({which} engines: {engines}): PASS {counts}")
    print("\n".join(summary))
    if failed:
        raise Failure("an AArch64 run failed")

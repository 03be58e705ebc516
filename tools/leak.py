"""Leak check: tests/leak/leak_driver.py calls every function 10^6 times on
its success paths and 10^5 times on each error path (binding, conversion,
every ValueError text, the InternalFaults of an empty state and of
bytearrays resized mid-call, and every failed allocation inside a call),
then requires the resident memory to grow by less than 1 MiB after the
warm-up and the interpreter's allocated blocks and, on a --with-pydebug
CPython (scripts/python-build.sh debug), sys.gettotalrefcount() to come back
to where they were. The module's exec step is judged at each of its failure
points beside a control module built here (tests/leak/exec_control.c), and
that control built with a deliberate leak must be caught.

  full               the machine's python3 (release) and the debug CPython
                     3.13, full counts
  --quick            10x fewer calls, on the debug CPython only
  --exec-only [RUNS] only the exec step's failure points, on the debug
                     CPython, RUNS times in a row (default 1); any failing
                     run fails

Builds live in build/leak/."""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
import threading
import time

from tools.common import (BUILD, CORES, REPO, Failure, apt_ensure, cmake_fresh, cmake_generator, lock, log, out,
                          run, setup, sysconfig_of)

TAG = "leak-check"
OUT = BUILD / "leak"


def parse(args: list[str]) -> tuple[bool, int]:
    """(quick, exec runs) from the session's arguments."""
    if not args:
        return False, 0
    if args == ["--quick"]:
        return True, 0
    if args[0] == "--exec-only" and len(args) <= 2:
        runs = args[1] if len(args) == 2 else "1"
        if re.fullmatch(r"[1-9][0-9]*", runs):
            return True, int(runs)
    raise Failure("usage: leak-check [--quick | --exec-only [RUNS]]")


def build(tag: str, py: str, generator: str) -> None:
    """The module (Release, warnings as errors), the allocation-failure helper
    and the exec step's control modules (one with the deliberate leak) for
    that interpreter, in build/leak/TAG."""
    d = OUT / tag
    include, suffix = sysconfig_of(py)
    cmake_fresh(d, generator)
    log(TAG, f"build {tag} for {py} (build/leak/{tag})")
    blog = OUT / f"{tag}.build.log"
    with open(blog, "w") as f:
        ok = run(["cmake", "-S", REPO, "-B", d, "-G", generator, "-Wno-dev", "-DCMAKE_BUILD_TYPE=Release",
                  "-DFQ_WERROR=ON", f"-DFQ_PYTHON_INCLUDE_DIR={include}", f"-DFQ_EXT_SUFFIX={suffix}"],
                 check=False, stdout=f, stderr=subprocess.STDOUT).returncode == 0 and \
            run(["cmake", "--build", d, "-j", CORES], check=False, stdout=f, stderr=subprocess.STDOUT).returncode == 0
    if not ok:
        errors = [l for l in blog.read_text(errors="replace").splitlines()
                  if re.search(r": (fatal )?error:|^FAILED:|CMake Error", l)]
        print("\n".join(errors[:30]), file=sys.stderr)
        raise Failure(f"the {tag} build failed (log: build/leak/{tag}.build.log)")
    cc = ["gcc", "-std=c11", "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror", f"-I{include}"]
    units = [("alloc_fail", [], "alloc_fail.c"), ("fq_control", [], "exec_control.c"),
             ("fq_leaking", ["-DEXEC_CONTROL_LEAK"], "exec_control.c")]
    with open(blog, "a") as f:
        for name, flags, source in units:
            if run([*cc, *flags, "-o", d / f"{name}{suffix}", REPO / "tests/leak" / source], check=False,
                   stdout=f, stderr=subprocess.STDOUT).returncode:
                print("\n".join(blog.read_text(errors="replace").splitlines()[-20:]), file=sys.stderr)
                raise Failure(f"tests/leak/{source} ({name}) did not build for {tag}")


def driver(tag: str, py: str, counts: list[str], jobs: int, name: str, extra=()) -> int:
    """The driver; its output in build/leak/NAME.out, the module's fault
    diagnostics in NAME.stderr, the figures in NAME.json."""
    with open(OUT / f"{name}.out", "w") as so, open(OUT / f"{name}.stderr", "w") as se:
        return run([py, REPO / "tests/leak/leak_driver.py", *extra, *counts, "--jobs", jobs,
                    "--summary", OUT / f"{name}.json"], cwd=OUT, check=False, stdout=so, stderr=se,
                   env={"PYTHONPATH": OUT / tag, "PYTHONFAULTHANDLER": "1"}).returncode


def main(args: list[str]) -> None:
    quick, exec_runs = parse(args)
    started = time.monotonic()
    OUT.mkdir(parents=True, exist_ok=True)
    held = lock(OUT / ".lock", "another run using build/leak")
    apt_ensure("g++", "gcc")
    if not shutil.which("cmake"):
        apt_ensure("cmake")
    generator = cmake_generator()
    if quick:
        counts = ["--success-calls", "1e5", "--error-calls", "1e4", "--inject-calls", "1e3", "--resize-calls", "2e3"]
    else:
        # A resize lands in the detached phase about half the time on a busy
        # machine: twice the attempts reach each of those faults ~10^5 times.
        counts = ["--success-calls", "1e6", "--error-calls", "1e5", "--inject-calls", "1e4", "--resize-calls", "2e5"]
    interp = {"debug": setup("python-build.sh", "debug")}
    tags = ["debug"]
    if not quick:
        interp["release"] = out(["python3", "-c", "import sys; print(sys.executable)"])
        tags = ["release", "debug"]
    for t in tags:
        build(t, interp[t], generator)

    if exec_runs:
        failed_runs = 0
        for i in range(1, exec_runs + 1):
            rc = driver("debug", interp["debug"], counts, CORES, f"exec-{i}", ["--exec-only"])
            text = (OUT / f"exec-{i}.out").read_text(errors="replace")
            if rc or not re.search(r"^leak: PASS", text, re.M):
                failed_runs += 1
                print(f"run {i}: FAIL")
                for l in [l for l in text.splitlines() if l.startswith("FAILURE:")][:10]:
                    print("  " + l)
            else:
                m = re.search(r"^leak: .*exec points only, (.*)$", text, re.M)
                print(f"run {i}: PASS {(m.group(1) if m else '')[:300]}")
        held.close()
        print(f"  time: {int(time.monotonic() - started)}s")
        print(f"leak-check --exec-only: {exec_runs - failed_runs} of {exec_runs} runs passed")
        if failed_runs:
            raise Failure(f"{failed_runs} exec-only run(s) failed")
        return

    jobs = max(1, CORES // len(tags))
    rcs: dict[str, int] = {}
    threads = [threading.Thread(target=lambda t=t: rcs.__setitem__(t, driver(t, interp[t], counts, jobs, t)))
               for t in tags]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    held.close()

    failed = False
    print()
    print("leak-check summary" + (" (--quick)" if quick else ""))
    paths_total = 0
    for t in tags:
        text = (OUT / f"{t}.out").read_text(errors="replace")
        m = re.search(r"^leak: [0-9].*$", text, re.M)
        line = m.group(0).removeprefix("leak: ") if m else ""
        if rcs[t] or not re.search(r"^leak: PASS", text, re.M):
            failed = True
            print(f"  {t:<8} FAIL {line}")
            for l in [l for l in text.splitlines() if l.startswith("FAILURE:")][:15]:
                print("           " + l)
            if rcs[t] not in (0, 1):
                print(f"           exit status {rcs[t]}; last lines of build/leak/{t}.stderr:")
                for l in (OUT / f"{t}.stderr").read_text(errors="replace").splitlines()[-15:]:
                    print("           " + l)
        else:
            print(f"  {t:<8} PASS {line}")
            for l in re.findall(r"^exec points: .*$", text, re.M):
                print(("           " + l)[:400])
        m = re.search(r"^leak: [^,]+(?:, --with-pydebug)?, ([0-9]+) paths", text, re.M)
        paths_total += int(m.group(1)) if m else 0
    print(f"  time: {int(time.monotonic() - started)}s")
    if failed:
        print("leak-check: FAIL")
        raise Failure("leak-check failed")
    print(f"leak-check: {paths_total} passed, 0 failed (paths, each flat in memory and references)")

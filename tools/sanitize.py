"""AddressSanitizer + UndefinedBehaviorSanitizer: the module built with
-fsanitize=address,undefined -fno-sanitize-recover=undefined (preset asan)
and installed into a venv of the machine's python3, the pytest suite and a
short run of the thread stress (tests/stress) against it (ASan runtime
preloaded, PYTHONMALLOC=malloc so that Python objects are ASan allocations,
the interpreter's own leaks ignored), and the native tests, built in the
same tree with the same sanitizers, run through ctest --preset asan (leak
detection on: that code is ours).

  full     the whole pytest suite, 20 s of stress, every native test
  --quick  the same minus pytest cases marked slow, with 8 s of stress

Builds live in build/sanitize/. Any sanitizer report, in this process or in
a child it starts, is a failure."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import time

from tools.common import (BUILD, CORES, REPO, Failure, apt_ensure, cmake_fresh, cmake_generator, junit_counts,
                          junit_summary, keep_going, lock, log, out, run, sysconfig_of, test_requirements, venv, Verdicts)

TAG = "sanitize"
OUT = BUILD / "sanitize"
REPORTS = OUT / "reports"
# Every report goes to a file under REPORTS (also from child processes),
# and the first one stops the process.
UBSAN = "print_stacktrace=1:halt_on_error=1:report_error_type=1"
ASAN = ("abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=1:strict_init_order=1:"
        "check_initialization_order=1:allocator_may_return_null=0")


def check_reports(d) -> int:
    """Prints the report files a run left; gives how many."""
    n = 0
    for f in sorted(d.iterdir()):
        if f.is_file():
            n += 1
            print(f"---- sanitizer report {f} ----", file=sys.stderr)
            print("\n".join(f.read_text(errors="replace").splitlines()[:60]), file=sys.stderr)
    return n


def tail(path, n) -> str:
    return "\n".join(path.read_text(errors="replace").splitlines()[-n:])


def main(quick: bool) -> None:
    started = time.monotonic()
    OUT.mkdir(parents=True, exist_ok=True)
    # One run at a time per tree: a second one waits instead of rebuilding
    # under the first one's feet.
    held = lock(OUT / ".lock", "another run using build/sanitize")
    apt_ensure("g++", "googletest")
    if not shutil.which("cmake"):
        apt_ensure("cmake")
    generator = cmake_generator()
    gxx = lambda name: out(["g++", f"-print-file-name={name}"])
    libasan, libubsan = gxx("libasan.so"), gxx("libubsan.so")
    for lib, what in ((libasan, "ASan"), (libubsan, "UBSan")):
        if not os.path.exists(lib):
            raise Failure(f"no {what} runtime at {lib}")
    # ASan resolves the C++ runtime's __cxa_throw when it starts; preloaded
    # into an interpreter that loads libstdc++ only with the module, it would
    # find nothing there and stop at the first C++ exception (our faults).
    libstdcxx = gxx("libstdc++.so.6")
    if not os.path.exists(libstdcxx):
        libstdcxx = gxx("libstdc++.so")
    preload = f"{libasan}:{libstdcxx}" + (f":{os.environ['LD_PRELOAD']}" if os.environ.get("LD_PRELOAD") else "")

    v = Verdicts(TAG)
    fail = v.fail

    # ------------------------------------------------------- the module ---
    base = os.environ.get("FQ_SANITIZE_PYTHON") or out(["python3", "-c", "import sys; print(sys.executable)"])
    env_dir = venv(OUT / "venv", base)
    py = str(env_dir / "bin/python")
    reqs = test_requirements()
    stamp = env_dir / ".fq-reqs"
    if (subprocess.run([py, "-c", "import pytest"], capture_output=True).returncode or not stamp.is_file()
            or stamp.read_text().strip() != " ".join(reqs)):
        log(TAG, "pip install " + " ".join(reqs))
        run([py, "-m", "pip", "install", "-q", "--upgrade", "pip"], stdout=sys.stderr)
        run([py, "-m", "pip", "install", "-q", *reqs], stdout=sys.stderr)
        stamp.write_text(" ".join(reqs) + "\n")

    # The asan preset: one CMake tree builds the module and the native
    # tests, so that the core library is compiled once; -O1; GoogleTest
    # itself uninstrumented. The tree is the preset's, build/sanitize/cmake.
    tree = OUT / "cmake"
    include, suffix = sysconfig_of(py)
    cmake_fresh(tree, generator)
    log(TAG, "build the module and the native tests with -fsanitize=address,undefined (preset asan)")
    native_build_failed = False
    with open(OUT / "build.log", "w") as f:
        r = run(["cmake", "--preset", "asan", "-G", generator, "-Wno-dev", f"-DFQ_PYTHON_INCLUDE_DIR={include}",
                 f"-DFQ_EXT_SUFFIX={suffix}"], cwd=REPO, check=False, stdout=f, stderr=subprocess.STDOUT)
        # A test that does not compile still lets the rest build and run.
        if r.returncode or run(["cmake", "--build", "--preset", "asan", "-j", CORES, "--", *keep_going(generator)],
                               cwd=REPO, check=False, stdout=f, stderr=subprocess.STDOUT).returncode:
            native_build_failed = True
    if native_build_failed:
        errors = [l for l in (OUT / "build.log").read_text(errors="replace").splitlines()
                  if re.search(r": (fatal )?error:|^FAILED:|CMake Error|undefined reference", l)]
        print("\n".join(errors[:30]), file=sys.stderr)
    built = tree / f"fernquartz{suffix}"
    if not built.is_file():
        raise Failure("the sanitized module did not build (log: build/sanitize/build.log)")
    # Installed into the venv like any extension: a file in its site-packages.
    site = out([py, "-c", 'import sysconfig; print(sysconfig.get_paths()["platlib"])'])
    for old in os.listdir(site):
        if old.startswith("fernquartz") and old.endswith(".so"):
            os.unlink(os.path.join(site, old))
    shutil.copy(built, site)
    so = out([py, "-c", 'import importlib.util as u; print(u.find_spec("fernquartz").origin)'], cwd="/")
    needed = " ".join(re.findall(r"\(NEEDED\).*\[(.*)\]", out(["readelf", "-d", so])))
    if "libasan" not in needed or "libubsan" not in needed:
        raise Failure(f"{so} does not link the ASan and UBSan runtimes (NEEDED: {needed})")
    # Instrumented, with UBSan's non-recovering handlers: a build that lost
    # the flags would pass everything and check nothing.
    undef = out(["nm", "-D", "--undefined-only", so])
    if "__asan_report_load" not in undef:
        raise Failure(f"{so} holds no ASan checks")
    if not re.search(r"__ubsan_handle_[a-z_]+_abort", undef):
        raise Failure(f"{so} holds no non-recovering UBSan checks")
    log(TAG, f"module: {so} (NEEDED: {needed})")

    # --------------------------------------------------- the pytest suite ---
    d = REPORTS / "pytest"
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir(parents=True)
    junit = OUT / "pytest.junit.xml"
    junit.unlink(missing_ok=True)
    # Cases marked slow are left out in the quick run; every function and
    # error path still runs.
    args = ["-m", "not slow"] if quick else []
    log(TAG, f"pytest {' '.join(args)} (PYTHONMALLOC=malloc, LD_PRELOAD=ASan runtime)")
    with open(OUT / "pytest.log", "w") as f:
        # From outside the tree, so that only the installed module is importable.
        rc = run([py, "-c", """
import ctypes, sys
# The ASan runtime must be live in this process, or nothing is checked.
ctypes.CDLL(None).__asan_init
import fernquartz
import pytest
sys.exit(pytest.main(sys.argv[1:]))""", "-q", "-p", "no:cacheprovider", REPO / "tests", f"--junit-xml={junit}", *args],
                 cwd=OUT, check=False, stdout=f, stderr=subprocess.STDOUT,
                 env={"PYTHONMALLOC": "malloc", "PYTHONFAULTHANDLER": "1", "LD_PRELOAD": preload,
                      "ASAN_OPTIONS": f"detect_leaks=0:{ASAN}:log_path={d}/asan",
                      "UBSAN_OPTIONS": f"{UBSAN}:log_path={d}/ubsan"}).returncode
    print(tail(OUT / "pytest.log", 15), file=sys.stderr)
    summary = junit_summary(junit)
    n = check_reports(d)
    if n:
        fail("pytest", f"{n} sanitizer report(s)")
    if rc:
        fail("pytest", f"pytest exit status {rc} (log: build/sanitize/pytest.log)")
    if not summary:
        fail("pytest", "no test in pytest's JUnit report")
    v.done("pytest", f"{summary or 'no pytest summary'}; sanitizer reports: {n}")

    # ------------------------------------------------- the thread stress ---
    # tests/stress/tsan_stress.py under ASan: on this interpreter the GIL
    # orders every resize, and what ASan adds is the check that a write-back
    # after a resize that moved the buffer goes to the new one.
    d = REPORTS / "stress"
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir(parents=True)
    seconds = 8 if quick else 20
    log(TAG, f"thread stress {seconds}s (victim/resizer pairs, moving resizes)")
    with open(OUT / "stress.log", "w") as f, open(OUT / "stress.stderr", "w") as e:
        rc = run([py, REPO / "tests/stress/tsan_stress.py", "--seconds", seconds, "--threads", 4, "--streamers", 2,
                  "--pairs", 2, "--victim-bytes", 16 << 20, "--big-bytes", 3 << 20, "--min-in-window", 10],
                 cwd=OUT, check=False, stdout=f, stderr=e,
                 env={"PYTHONMALLOC": "malloc", "LD_PRELOAD": preload,
                      "ASAN_OPTIONS": f"detect_leaks=0:{ASAN}:log_path={d}/asan",
                      "UBSAN_OPTIONS": f"{UBSAN}:log_path={d}/ubsan"}).returncode
    text = (OUT / "stress.log").read_text(errors="replace")
    line = next((l for l in text.splitlines() if re.match(r"^stress: \d+ threads", l)), "")
    print("\n".join([l for l in text.splitlines() if l.startswith("FAILURE:")][:10]), file=sys.stderr)
    n = check_reports(d)
    if n:
        fail("stress", f"{n} sanitizer report(s)")
    if rc:
        print(tail(OUT / "stress.stderr", 20), file=sys.stderr)
        fail("stress", f"exit status {rc} (log: build/sanitize/stress.log)")
    v.done("stress", f"{line.removeprefix('stress: ')}; sanitizer reports: {n}")

    # -------------------------------------------------- the native tests ---
    d = REPORTS / "native"
    if native_build_failed:
        fail("native", "some native tests did not build (log: build/sanitize/build.log)")
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir(parents=True)
    junit = OUT / "native-ctest.junit.xml"
    junit.unlink(missing_ok=True)
    log(TAG, "native tests: ctest --preset asan")
    with open(OUT / "native-ctest.log", "w") as f:
        rc = run(["ctest", "--preset", "asan", "-j", CORES, "--output-junit", junit], cwd=REPO, check=False,
                 stdout=f, stderr=subprocess.STDOUT,
                 env={"ASAN_OPTIONS": f"detect_leaks=1:{ASAN}:log_path={d}/asan",
                      "UBSAN_OPTIONS": f"{UBSAN}:log_path={d}/ubsan"}).returncode
    total = failing = skipped = None
    others: list[str] = []
    if junit.is_file() and junit.stat().st_size:
        total, _, skipped, failing, others = junit_counts(junit)
    n = check_reports(d)
    if n:
        fail("native", f"{n} sanitizer report(s)")
    if rc or not total or failing:
        print("\n".join(others), file=sys.stderr)
        print(tail(OUT / "native-ctest.log", 30), file=sys.stderr)
        fail("native", "ctest failed (log: build/sanitize/native-ctest.log)")
    known = lambda x: "?" if x is None else x
    v.done("native", f"{known(total)} tests, {known(failing)} failed, {known(skipped)} skipped; sanitizer reports: {n}")
    held.close()
    v.close("sanitize summary (ASan+UBSan, -fno-sanitize-recover=undefined" + (", --quick)" if quick else ")"),
            ["pytest", "stress", "native"], 8, time.monotonic() - started)

"""ThreadSanitizer on the free-threaded interpreter: the module built with
-fsanitize=thread (presets tsan and tsan-soft) against CPython 3.13t
--with-thread-sanitizer (scripts/python-build.sh ft-tsan), then
tests/stress/tsan_stress.py run twice:

  hw    the default build, no resizes placed in a detached window: under
        TSan its large calls are too short detached to place one in
  soft  an FQ_SOFT_ONLY build, whose slow engines keep a 1 MiB call detached
        for a long time, with victim/resizer pairs

Both runs also have unordered pairs (short calls of every CTR function
against a resizer with nothing to order the two). Before them, two
deliberate races (--control) must be reported, or a clean run would prove
nothing. Full: 2 + 3 minutes of stress; --quick: 20 + 40 seconds. Builds and
logs live in build/tsan/. Any report that tests/stress/tsan.supp does not
cover, any stress failure and any crash fail the run."""

from __future__ import annotations

import glob
import platform
import re
import shutil
import subprocess
import sys
import threading
import time

from tools.common import (BUILD, CORES, REPO, Failure, apt_ensure, cmake_fresh, cmake_generator, lock, log, out,
                          run, setup, Verdicts)

TAG = "tsan-stress"
OUT = BUILD / "tsan"
SUPP = REPO / "tests/stress/tsan.supp"
STRESS = REPO / "tests/stress/tsan_stress.py"


def norand(cmd):
    # GCC 12's TSan runtime cannot always place its shadow memory when the
    # address space is randomised; setarch -R runs the process without that.
    return ["setarch", platform.machine(), "-R", *cmd]


def main(quick: bool) -> None:
    hw_seconds, soft_seconds = (20, 40) if quick else (120, 180)
    started = time.monotonic()
    OUT.mkdir(parents=True, exist_ok=True)
    held = lock(OUT / ".lock", "another run using build/tsan")
    apt_ensure("g++", "util-linux", "binutils")
    if not shutil.which("cmake"):
        apt_ensure("cmake")
    generator = cmake_generator()
    py = setup("python-build.sh", "ft-tsan")

    def ask(code):
        # The interpreter's own start-up is not under test when asking it questions.
        return out(norand([py, "-c", code]), env={"TSAN_OPTIONS": "report_bugs=0 exitcode=0"})

    include = ask('import sysconfig; print(sysconfig.get_paths()["include"])')
    suffix = ask('import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
    if ask('import sysconfig; print(bool(sysconfig.get_config_var("Py_GIL_DISABLED")))') != "True":
        raise Failure(f"{py} is not a free-threaded interpreter")
    version = ask("import sys; print(sys.version.split()[0])")
    log(TAG, f"interpreter: {py} ({version}, headers {include})")

    for name, preset in (("hw", "tsan"), ("soft", "tsan-soft")):
        d, blog = OUT / f"build-{name}", OUT / f"build-{name}.log"
        cmake_fresh(d, generator)
        log(TAG, f"build {name} (preset {preset}, build/tsan/build-{name})")
        with open(blog, "w") as f:
            ok = run(["cmake", "--preset", preset, "-G", generator, "-Wno-dev", f"-DFQ_PYTHON_INCLUDE_DIR={include}",
                      f"-DFQ_EXT_SUFFIX={suffix}"], cwd=REPO, check=False, stdout=f,
                     stderr=subprocess.STDOUT).returncode == 0 and \
                run(["cmake", "--build", "--preset", preset, "-j", CORES], cwd=REPO, check=False, stdout=f,
                    stderr=subprocess.STDOUT).returncode == 0
        if not ok:
            errors = [l for l in blog.read_text(errors="replace").splitlines()
                      if re.search(r": (fatal )?error:|^FAILED:|CMake Error|undefined reference", l)]
            print("\n".join(errors[:30]), file=sys.stderr)
            raise Failure(f"the {name} build failed (log: build/tsan/build-{name}.log)")
        so = d / f"fernquartz{suffix}"
        if not so.is_file():
            raise Failure(f"no {so} after the build")
        # A build that lost the flag would pass and check nothing.
        if "__tsan_func_entry" not in out(["nm", "-D", "--undefined-only", so]):
            raise Failure(f"{so} is not instrumented by TSan")

    rcs: dict[str, int] = {}

    def stress(name, mod, *args):
        """The stress program under TSan; reports go to build/tsan/NAME/tsan.PID."""
        d = OUT / name
        shutil.rmtree(d, ignore_errors=True)
        d.mkdir(parents=True)
        with open(d / "stdout", "w") as so, open(d / "stderr", "w") as se:
            rcs[name] = run(norand([py, STRESS, *args]), cwd=d, check=False, stdout=so, stderr=se,
                            env={"PYTHONPATH": mod, "PYTHON_GIL": "0", "PYTHONFAULTHANDLER": "1",
                                 "TSAN_OPTIONS": "halt_on_error=0 exitcode=66 history_size=7 second_deadlock_stack=1 "
                                                 f"print_suppressions=1 suppressions={SUPP} log_path={d}/tsan"}).returncode

    def report_text(name):
        return "".join(open(p, errors="replace").read() for p in sorted(glob.glob(f"{OUT / name}/tsan.*")))

    def reports(name):
        return len(re.findall(r"^(?:WARNING|==[0-9]+==ERROR): ThreadSanitizer", report_text(name), re.M))

    v = Verdicts(TAG)
    fail = v.fail

    # ----------------------------------------------------------- controls ---
    log(TAG, "controls: deliberate races that must be reported")
    stress("control-contents", OUT / "build-soft", "--control", "contents", "--seconds", "2")
    stress("control-unordered", OUT / "build-soft", "--control", "unordered", "--seconds", "3")
    n, m = reports("control-contents"), reports("control-unordered")
    if n == 0 or "fn_ctr.cpp" not in report_text("control-contents"):
        fail("controls", f"the attached-contents race was not reported with the module's frames ({n} reports)")
    if m == 0 or not re.search(r"PyByteArray_Resize|bytearray_", report_text("control-unordered")):
        fail("controls", f"the unordered resize of a detached call's data was not reported ({m} reports)")
    v.done("controls", f"contents race: {n} report(s), unordered resize: {m} report(s) (both must be > 0)")

    # ------------------------------------------------------------- stress ---
    hw = ("run-hw", OUT / "build-hw", "--seconds", hw_seconds, "--pairs", 0, "--unordered-pairs", 2,
          "--summary", OUT / "run-hw/summary.json")
    soft = ("run-soft", OUT / "build-soft", "--seconds", soft_seconds, "--pairs", 2, "--unordered-pairs", 1,
            "--big-bytes", 0, "--summary", OUT / "run-soft/summary.json")
    if CORES >= 8:
        log(TAG, f"stress: hw ({hw_seconds}s) and soft ({soft_seconds}s, with resizes) at once")
        threads = [threading.Thread(target=stress, args=a) for a in (hw, soft)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    else:
        log(TAG, f"stress: hw ({hw_seconds}s), then soft ({soft_seconds}s, with resizes)")
        stress(*hw)
        stress(*soft)
    held.close()

    for name in ("run-hw", "run-soft"):
        d = OUT / name
        rc, n = rcs[name], reports(name)
        stdout = (d / "stdout").read_text(errors="replace")
        line = next((l for l in stdout.splitlines() if re.match(r"^stress: \d+ threads", l)), "")
        print("\n".join([l for l in stdout.splitlines() if l.startswith("FAILURE:")][:10]), file=sys.stderr)
        if n:
            for p in sorted(glob.glob(f"{d}/tsan.*")):
                print(f"---- {p} ----", file=sys.stderr)
                print("\n".join(open(p, errors="replace").read().splitlines()[:60]), file=sys.stderr)
            fail(name, f"{n} ThreadSanitizer report(s) (build/tsan/{name}/tsan.*)")
        if not re.search(r"^stress: PASS", stdout, re.M):
            fail(name, f"the stress program did not pass (build/tsan/{name}/stdout)")
        if rc == 66:
            if not n:
                fail(name, "exit status 66 without a report file")
        elif rc:
            print("\n".join((d / "stderr").read_text(errors="replace").splitlines()[-30:]), file=sys.stderr)
            fail(name, f"exit status {rc} (a crash or an uncaught error; build/tsan/{name}/stderr)")
        texts = report_text(name) + (d / "stderr").read_text(errors="replace")
        matched = " ".join(" ".join(l.split()) for l in texts.splitlines()
                           if re.match(r"^ThreadSanitizer: Matched|^\s+[0-9]+ [a-z_]+:", l))
        v.done(name, f"{line.removeprefix('stress: ')}; TSan reports: {n}" + (f"; suppressed: {matched}" if matched else ""))
    v.close(f"tsan-stress summary (CPython {version} free-threaded + TSan)", ["controls", "run-hw", "run-soft"], 12,
            time.monotonic() - started)

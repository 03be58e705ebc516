"""ThreadSanitizer on the free-threaded interpreter: the module built with
-fsanitize=thread (presets tsan and tsan-soft) against CPython 3.13t
--with-thread-sanitizer (scripts/python-build.sh ft-tsan), then
tests/stress/tsan_stress.py run twice:

  hw    the default build, no resizes placed in a detached window: under
        TSan its large calls are too short detached to place one in
  soft  an FQ_SOFT_ONLY build, whose slow engines keep a 1 MiB call detached
        for a long time, with victim/resizer pairs

Both runs also have unordered pairs (short calls of every CTR function
against a resizer with nothing to order the two). Full: 2 + 3 minutes of
stress; --quick: 20 + 40 seconds. Builds and logs live in build/tsan/.

Each report is judged by both of its access stacks (judge() below), not by
the names in it. tests/stress/tsan.supp hides only races that lie wholly
inside the interpreter's own code, elsewhere than in bytearray. Of the rest:

  residual  a module access paired with 3.13's unlocked bytearray resize
            path (its export check, its length and terminating-zero stores,
            its moves, the bytes an extend appends): the documented 3.13t
            residual (docs/api.md), which no extension can exclude.
            Counted and shown by kind; 3.14 locks the object
  cpython   the same resize path paired with CPython's own code, no module
            frame on either side: CPython's own users of the object share it
  shared    two module accesses, both in the read or the write-back of a CTR
            position: two calls sharing one position (the stress's sharing
            pair), whose interleaving docs/api.md states
  fail      everything else: any other report with a module frame (a plain
            write from Python, a module access while detached, two module
            accesses), any other kind of report, any interpreter race that
            the suppressions do not cover (a position function racing with
            anything but another position function among them)

Before the runs, three deliberate races (--control) must be reported and
judged: "contents" (item stores into an attached in-place call's data) and
"plain" (same-length slice stores into a batch's sizes while calls read
them) must be judged failing, "unordered" (resizes and stores into a
detached call's data) must show the resize path; else a clean run would
prove nothing. Any failing report, any stress failure and any crash fail
the run."""

from __future__ import annotations

import collections
import glob
import json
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


# ------------------------------------------------------------- reports ---

FRAME = re.compile(r"^\s+#\d+ (?P<rest>.*) \((?P<obj>[^()]*?)\+0x[0-9a-f]+\)$")
ACCESS = re.compile(r"^  (?P<previous>Previous )?(?P<what>(?:[Aa]tomic )?(?:[Rr]ead|[Ww]rite)) of size \d+ at \S+ "
                    r"by (?P<thread>main thread|thread T\d+)")
THREAD = re.compile(r"^  Thread (?P<t>T\d+) \(tid=(?P<tid>\d+)")

# 3.13's bytearray functions that resize, each access of theirs part of a
# resize: the export check, and the resize itself (length, terminating
# zero, the storage moved).
RESIZING = {"_canresize", "PyByteArray_Resize"}
# Methods that only ever lengthen or shorten the object: their writes into
# it are the bytes of the resize (an extend's or an append's new bytes, a
# pop's moved tail). Their reads may be of another object (an extend's
# source), and are not taken.
LENGTH_CHANGING = {"bytearray_extend", "bytearray_iconcat", "bytearray_append", "bytearray_insert", "bytearray_pop",
                   "bytearray_remove", "bytearray_clear"}
INTERCEPTORS = {"memcpy", "memmove", "memset", "__tsan_memcpy", "__tsan_memmove", "__tsan_memset"}


def parse_reports(text: str) -> list[dict]:
    """TSan's reports in a log: the kind, the access stacks (what, thread,
    frames as (function, source, object)), the thread ids, the text."""
    found = []
    for block in re.split(r"^==================\n", text, flags=re.M):
        m = re.search(r"^WARNING: ThreadSanitizer: (.+?) \(pid=\d+\)", block, re.M)
        if not m:
            continue
        accesses, tids, cur = [], {}, None
        for line in block.splitlines():
            a = ACCESS.match(line)
            if a:
                cur = {"what": a["what"].lower(), "thread": a["thread"].removeprefix("thread "), "frames": []}
                accesses.append(cur)
                continue
            t = THREAD.match(line)
            if t:
                tids[t["t"]] = int(t["tid"])
            f = FRAME.match(line)
            if f and cur is not None:
                fn, src = re.match(r"(.*?)(?: (\S+:\d+(?::\d+)?))?$", f["rest"]).groups()
                cur["frames"].append((fn, src or "", f["obj"]))
            elif not line.startswith("    "):
                cur = None
        found.append({"kind": m[1], "accesses": accesses, "tids": tids, "text": block})
    return found


def function_name(fn: str) -> str:
    """A frame's function without its parameters and template arguments."""
    name = fn.split("(")[0]
    return re.sub(r"<.*>", "", name).removesuffix("_impl")


def module_frames(acc) -> list[str]:
    """The module's frames of an access, as "function (file)": those of its
    own sources first (the headers inlined into it, Python's among them,
    after), so that the first one names what the module was doing."""
    frames = [(function_name(fn), src.split(":")[0].rsplit("/", 1)[-1], src.startswith("src/"))
              for fn, src, obj in acc["frames"] if obj.startswith("fernquartz.")]
    return [f"{fn} ({file or '?'})" for fn, file, _ in sorted(frames, key=lambda f: not f[2])]


def resize_frame(acc) -> str | None:
    """The function of 3.13's resize path that made this access, or None."""
    names = [function_name(fn) for fn, _, _ in acc["frames"]]
    for n in names:
        if n in RESIZING:
            return n
    if "write" in acc["what"]:
        for n in names:
            if n in LENGTH_CHANGING:
                return n
    # A move of the tail inside the slice code, which only a change of
    # length makes (a store of the same length copies, and moves nothing).
    for above, n in zip(names, names[1:]):
        if above == "memmove" and n == "bytearray_setslice_linear":
            return "bytearray_setslice_linear (tail moved)"
    return None


def first_function(acc) -> str:
    """The function that made an access: its first frame that is not one
    of TSan's interceptors."""
    names = [function_name(fn) for fn, _, obj in acc["frames"] if not obj.startswith("libtsan")]
    return next((n for n in names if n not in INTERCEPTORS), names[0] if names else "?")


# The reads and write-backs of a CTR position (src/module/fn_ctr.cpp), by
# the last part of their names (inlined frames come without the namespace).
POSITION_FUNCTIONS = {"load_position", "store_position"}


def in_position_function(frames: list[str]) -> bool:
    return any(f.split(" (")[0].rsplit("::", 1)[-1] in POSITION_FUNCTIONS for f in frames)


def judge(report: dict, resize_only: set[int]) -> tuple[str, str]:
    """("residual" | "cpython" | "shared" | "fail", what) for one report."""
    if report["kind"] != "data race" or len(report["accesses"]) != 2:
        return "fail", report["kind"]
    a, b = report["accesses"]
    mods = [module_frames(a), module_frames(b)]
    if mods[0] and mods[1]:
        if in_position_function(mods[0]) and in_position_function(mods[1]):
            return "shared", f"{mods[0][0]} / {mods[1][0]}"
        return "fail", f"two module accesses: {mods[0][0]} / {mods[1][0]}"
    if not mods[0] and not mods[1]:
        # The interpreter on both sides, or a side whose stack is lost.
        sides = [resize_frame(x) for x in (a, b)]
        if any(sides):
            return "cpython", f"{next(x for x in sides if x)} / " + \
                ("interpreter" if all(x["frames"] for x in (a, b)) else "a stack not restored")
        return "fail", "an interpreter race outside the suppressions"
    mod, other = (a, b) if mods[0] else (b, a)
    names = mods[0] or mods[1]
    if any(n.startswith("fq::detached_run ") for n in names):
        return "fail", f"{names[0]} while detached"
    what = f"{names[0]} ({mod['what']})"
    if other["frames"]:
        r = resize_frame(other)
        if r:
            return "residual", f"{what} / {r}"
        return "fail", f"{what} / {first_function(other)} ({other['what']})"
    # A stack that ThreadSanitizer could not restore: the access is placed
    # by its thread, when that thread writes to shared objects only by
    # resizing them (tests/stress/tsan_stress.py's unordered resizers).
    if report["tids"].get(other["thread"]) in resize_only:
        return "residual", f"{what} / a resizer's access, stack not restored"
    return "fail", f"{what} / an access whose stack was not restored"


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

    def judged(name, resize_only=frozenset()):
        """Each report of a run with its verdict: [(verdict, what, text)]."""
        return [(*judge(r, resize_only), r["text"]) for r in parse_reports(report_text(name))]

    def by_kind(results, verdict):
        c = collections.Counter(what for v_, what, _ in results if v_ == verdict)
        return ", ".join(f"{n} {what}" for what, n in c.most_common())

    # ----------------------------------------------------------- controls ---
    log(TAG, "controls: deliberate races that must be reported, and judged")
    stress("control-contents", OUT / "build-soft", "--control", "contents", "--seconds", "2")
    stress("control-unordered", OUT / "build-soft", "--control", "unordered", "--seconds", "3")
    stress("control-plain", OUT / "build-soft", "--control", "plain", "--seconds", "2")
    contents, unordered, plain = judged("control-contents"), judged("control-unordered"), judged("control-plain")
    n, m, k = len(contents), len(unordered), len(plain)
    failing = lambda rs: sum(1 for v_, _, _ in rs if v_ == "fail")  # noqa: E731
    if n == 0 or "fn_ctr.cpp" not in report_text("control-contents") or not failing(contents):
        fail("controls", f"the attached-contents race was not reported with the module's frames and judged failing "
                         f"({n} reports, {failing(contents)} failing)")
    if m == 0 or not any(v_ in ("residual", "cpython") for v_, _, _ in unordered):
        fail("controls", f"the unordered resize of a detached call's data was not reported as a resize ({m} reports)")
    # The module's reads (sum_sizes, the sizes copied) against the slice
    # store: a write that is no resize, in bytearray's slice code.
    reads = [what for v_, what, _ in plain if v_ == "fail" and "(read)" in what and "bytearray_setslice_linear" in what]
    if not reads:
        fail("controls", "the module's reads racing with a same-length slice store were not judged failing "
                         f"({k} reports: {by_kind(plain, 'fail') or 'none failing'})")
    v.done("controls", f"contents race: {n} report(s), {failing(contents)} failing; unordered resize: {m} "
                       f"report(s), resize path in {m - failing(unordered)}; plain write: {k} report(s), "
                       f"{len(reads)} failing module reads (each must be > 0)")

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
        rc = rcs[name]
        stdout = (d / "stdout").read_text(errors="replace")
        line = next((l for l in stdout.splitlines() if re.match(r"^stress: \d+ threads", l)), "")
        print("\n".join([l for l in stdout.splitlines() if l.startswith("FAILURE:")][:10]), file=sys.stderr)
        try:
            resize_only = set(json.loads((d / "summary.json").read_text())["resize_only_threads"])
        except (OSError, ValueError, KeyError):
            resize_only = set()
        results = judged(name, resize_only)
        n = len(results)
        bad = [(what, text) for v_, what, text in results if v_ == "fail"]
        for what, text in bad[:8]:
            print(f"---- build/tsan/{name}: a failing report ({what}) ----", file=sys.stderr)
            print("\n".join(text.splitlines()[:60]), file=sys.stderr)
        if bad:
            fail(name, f"{len(bad)} failing ThreadSanitizer report(s) of {n}: {by_kind(results, 'fail')} "
                       f"(build/tsan/{name}/tsan.*)")
        if reports(name) != n:
            fail(name, f"{reports(name) - n} ThreadSanitizer report(s) that are not warnings "
                       f"(build/tsan/{name}/tsan.*)")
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
        residual = sum(1 for v_, _, _ in results if v_ == "residual")
        cpython = sum(1 for v_, _, _ in results if v_ == "cpython")
        shared = sum(1 for v_, _, _ in results if v_ == "shared")
        v.done(name, f"{line.removeprefix('stress: ')}; TSan reports: {n}, the 3.13t resize residual: {residual}"
                     + (f" ({by_kind(results, 'residual')})" if residual else "")
                     + (f"; a position shared by two calls: {shared}" if shared else "")
                     + (f"; CPython's own users with a resize: {cpython} ({by_kind(results, 'cpython')})"
                        if cpython else "")
                     + (f"; suppressed: {matched}" if matched else ""))
    v.close(f"tsan-stress summary (CPython {version} free-threaded + TSan)", ["controls", "run-hw", "run-soft"], 12,
            time.monotonic() - started)

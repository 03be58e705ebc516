"""Leak driver for the leak-check session (tools/leak.py): every function many times over on its
success paths and on every error path that Python can reach, while the
process's resident memory, the interpreter's allocated blocks and (on a
--with-pydebug interpreter) its total reference count are watched.

The error paths are those of tests/stress/cases.py (binding, conversion,
each ValueError, the InternalFault of an empty state), the InternalFaults of
a bytearray resized while its call runs detached (a second thread takes the
GIL at the detach and resizes), every failed allocation of the interpreter
inside a call (tests/leak/alloc_fail.c fails one: MemoryError, or
InternalFault "PyObject pointer is null" for a result object), and the
module's exec step run again on new module objects, with the same failures.

Each path runs in two measured passes after a warm-up; a leak shows as a
per-pass change that grows with the number of calls, while the interpreter's
own noise stays a few references or blocks whatever the count."""

import argparse
import collections
import functools
import gc
import json
import math
import os
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "stress"))

import fernquartz as fq  # noqa: E402  (the driver puts the module under test first on the path)

import cases as cat  # noqa: E402

try:
    import alloc_fail  # tests/leak/alloc_fail.c, built by tools/leak.py
except ImportError:
    alloc_fail = None


def exec_modules():
    """The specs of fernquartz and of the control modules of
    tests/leak/exec_control.c (built by tools/leak.py), by name; a
    missing control is left out. The controls are only found here, never
    loaded: they are made and run in the children alone, so that the one
    with the leak leaves nothing in this process."""
    import importlib.util

    specs = {"fernquartz": fq.__spec__}
    for name in ("fq_control", "fq_leaking"):
        spec = importlib.util.find_spec(name)
        if spec is not None:
            specs[name] = spec
    return specs

DEBUG = hasattr(sys, "gettotalrefcount")
NULL_TEXT = "PyObject pointer is null"
# Changes per pass that do not grow with the number of calls: caches that
# settle, a freelist that fills. A leak of one reference per call over
# thousands of calls is far beyond them.
TOLERANCE = 16


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def refs():
    return sys.gettotalrefcount() if DEBUG else 0


class Path:
    """One path: run() performs one call and returns a label for its
    outcome, or raises AssertionError when the outcome is wrong."""

    __slots__ = ("name", "family", "group", "calls", "run", "labels", "deltas", "bad", "around", "warmup", "point")

    def __init__(self, name, family, group, calls, run, around=None, warmup=None):
        self.name, self.family, self.group, self.calls, self.run = name, family, group, calls, run
        self.around = around  # a context manager for the path's loop
        self.warmup = warmup  # calls before measuring (default: 2% of them)
        self.point = None  # the failing allocation of an exec point
        self.labels = collections.Counter()
        self.deltas = []  # (refs, blocks) per measured pass
        self.bad = 0


def case_path(case, group, calls):
    expected = case.expected

    def run():
        got = case.run()
        if got != expected:
            raise AssertionError(f"{case.label}: got {cat.outcome(lambda: got)[1]!r:.300}")
        return "ok" if case.kind == "ok" else case.kind

    return Path(case.label, case.family, group, calls, run)


# ------------------------------------------------------- failed allocations --


def injected(call, k):
    """Calls with the (k+1)-th allocation made during the call failing;
    returns the outcome and how many allocations the call made."""
    try:
        r, made = alloc_fail.call(k, call)
    except BaseException as e:  # noqa: B902 - InternalFault too
        return ("raised", cat.qualname(type(e)), str(e), tuple(getattr(e, "__notes__", ()))), alloc_fail.last_count()
    return ("ok", r), made


NO_NAME = "<failed to extract type name>"


def classify(case, got):
    """What a failed allocation led to; None if that outcome is not allowed.
    Allowed: no visible effect, MemoryError, InternalFault "PyObject pointer
    is null" (a result object that could not be made), and the degraded
    forms of an argument error: without its note, with the placeholder for
    a type name that could not be had, or (the numpy-bool path) the plain
    type mismatch for bool, or any error that a __bool__ of the caller's
    raised, with the note."""
    if got[0] == "ok" and case.normalize is not None:
        try:
            got = ("ok", case.normalize(got[1]))
        except BaseException:  # noqa: B902
            return None
    want = case.expected[0]
    if got == want:
        return "unaffected"
    if got[0] != "raised":
        return None
    cls, text, notes = got[1:]
    if cls == "builtins.MemoryError":
        return "MemoryError"
    if cls == cat.FAULT and text == NULL_TEXT:
        return "InternalFault null"
    if "numpy" in case.label and cls == "builtins.TypeError" and text.endswith("object is not an instance of 'bool'") \
            and notes == ("while processing 'outgoing'",):
        return "numpy path given up"
    if want[0] != "raised":
        return None
    if cls == want[1] and text == want[2] and notes == ():
        return "error without its note"
    if cls == want[1] and notes in ((), want[3]) and text.startswith(f"'{NO_NAME}' object is not an instance of"):
        return "error with the type name missing"
    if "numpy" in case.label and notes in ((), want[3]) and "raises" in case.label:
        return "error from __bool__"
    return None


class Children:
    """Failure points run in forked children, several at a time. A failed
    allocation may end a process by design (the text of an error being
    raised cannot be made), and such a point must not end the whole run;
    each child also keeps its own leak figures apart from this process's."""

    def __init__(self, jobs):
        self.jobs = max(1, jobs)
        self.running = {}  # pid -> (point, read end, stderr file)
        self.results = []  # (point, ("ran", result) | ("ended", how, stderr tail))

    def start(self, point, work):
        while len(self.running) >= self.jobs:
            self._reap()
        rfd, wfd = os.pipe()
        err = tempfile.TemporaryFile()
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:  # the child
            status = 0
            try:
                os.close(rfd)
                os.dup2(err.fileno(), 2)
                data = json.dumps(work()).encode()
                while data:
                    data = data[os.write(wfd, data):]
            except BaseException:  # noqa: B902
                status = 3
            finally:
                os._exit(status)
        os.close(wfd)
        self.running[pid] = (point, rfd, err)

    def _reap(self):
        pid, status = os.wait()
        point, rfd, err = self.running.pop(pid)
        chunks = []
        while True:
            b = os.read(rfd, 65536)
            if not b:
                break
            chunks.append(b)
        os.close(rfd)
        err.seek(max(0, os.fstat(err.fileno()).st_size - 65536))
        tail = err.read().decode(errors="replace")
        err.close()
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 and chunks:
            self.results.append((point, ("ran", json.loads(b"".join(chunks)))))
        else:
            how = f"signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status) else f"exit {os.WEXITSTATUS(status)}"
            self.results.append((point, ("ended", how, tail)))

    def finish(self):
        while self.running:
            self._reap()
        return self.results


def passes(run, counts):
    """Runs run() count times for each count, the first pass a warm-up: the
    outcome labels, and the (refs, blocks) growth of each later pass."""
    labels, deltas, bad = collections.Counter(), [], []
    for count in counts:
        gc.collect()
        r0, b0 = refs(), sys.getallocatedblocks()
        for _ in range(count):
            try:
                labels[run()] += 1
            except AssertionError as e:
                bad.append(str(e))
        gc.collect()
        deltas.append((refs() - r0, sys.getallocatedblocks() - b0))
    return {"labels": labels, "deltas": deltas[1:], "bad": bad[:2], "nbad": len(bad)}


def measured_loop(run, calls, warmup=None):
    """The child's loop for one failure point: a warm-up, then two passes."""
    counts = (warmup or math.ceil(calls * 0.02), math.ceil(calls * 0.35), math.ceil(calls * 0.35))
    return passes(run, [max(1, n) for n in counts])


def point_work(run, calls, warmup=None):
    """What a child does for one point: one call to see what the failure
    does, then, unless it did nothing, the measured loop."""

    def work():
        try:
            first = run()
        except AssertionError as e:
            return {"first": "wrong", "error": str(e)}
        if first == "unaffected":
            return {"first": first}
        return dict(measured_loop(run, calls, warmup), first=first)

    return work


def allocations_made(call):
    """How many allocations one undisturbed call makes."""
    try:
        return alloc_fail.call(1 << 60, call)[1]
    except BaseException:  # noqa: B902 - an error case
        return alloc_fail.last_count()


def start_case_points(case, calls, children):
    """Starts one child per allocation of the call."""
    call, _ = case.make()
    for k in range(allocations_made(call)):

        def run(case=case, k=k):
            call, read = case.make()
            got, made = injected(call, k)
            lab = classify(case, got)
            if lab is None:
                raise AssertionError(f"{case.label}, allocation {k + 1} failing: {got!r:.300}")
            if lab == "unaffected":
                lab = "unaffected" if made <= k else "absorbed"
            return lab

        children.start((case.label, case.family, k, calls), point_work(run, calls))


def collect_points(results, failures, ended):
    """Paths for the points whose failure had an effect."""
    out = []
    for (label, family, k, calls), r in results:
        name = f"{label} [allocation {k + 1} fails]" if k is not None else f"{label} [nothing fails]"
        if r[0] == "ended":
            ended.append((name, r[1], r[2]))
            continue
        res = r[1]
        if res["first"] == "wrong":
            failures.append(res["error"])
            continue
        if res["first"] == "unaffected":
            continue
        p = Path(name, family, "exec point" if family.startswith("module") else "injected", calls, None)
        p.point = k
        p.labels.update(res["labels"])
        p.deltas = [tuple(d) for d in res["deltas"]]
        p.bad = res["nbad"]
        failures += res["bad"]
        out.append(p)
    return out


# --------------------------------------------------- resizes mid-call (GIL) --


class GilResizer:
    """A thread that spins in Python while a resize path runs, so that it is
    waiting for the GIL whenever the call releases it: handed a resize just
    before the call, it makes it in the call's detached phase, before the
    call can take the GIL back. The job must be set directly before the call
    (no eval-breaker check lies between a STORE_ATTR and a call's C code)."""

    def __init__(self):
        self.job = None
        self.quit = False
        self.active = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.quit:
            self.active.wait()
            while self.active.is_set():
                job = self.job
                if job is not None:
                    job()
                    self.job = None

    def settle(self):
        while self.job is not None:
            pass

    def __enter__(self):
        self.interval = sys.getswitchinterval()
        sys.setswitchinterval(2e-5)  # the call gets the GIL back quickly
        self.active.set()
        return self

    def __exit__(self, *exc):
        self.active.clear()
        sys.setswitchinterval(self.interval)

    def close(self):
        self.quit = True
        self.active.set()
        self.active.clear()
        self.thread.join()


def lm(a, b):
    return f"source slice length ({a}) does not match destination slice length ({b})"


def landed(e, text, name, target):
    """Where a resize landed, from the error it caused."""
    if cat.qualname(type(e)) == cat.FAULT and str(e) == text:
        return "InternalFault"
    if type(e) is ValueError and str(e) in ("IV must be 16 bytes", "ivs must be 16*n bytes"):
        return "before the call"  # a thread switch before the call: rare, allowed
    raise AssertionError(f"{name} with {target} resized: {e!r}")


def resize_paths(m, calls, resizer):
    """Each InternalFault that a resize in the detached phase causes."""
    # Long enough detached that the spinning thread is sure to get the GIL
    # while the call computes (with 4 KiB, the call often takes it back first).
    key, n = m.keys[0], 1 << 16
    src = m.data(n)
    counter = m.counters[1]
    paths = []

    def single(name, target, change, text):
        fn = getattr(fq, name)
        inplace = name.endswith("inplace")

        def run():
            data, iv, st = bytearray(src), bytearray(counter), bytearray(b"\x03")
            objs = {"data": data, "iv": iv, "state": st}
            obj = objs[target]
            resizer.job = lambda: change(obj)
            try:
                fn(data if inplace else src, key, iv, st)
                outcome = "missed"
            except BaseException as e:  # noqa: B902
                outcome = landed(e, text, name, target)
            resizer.settle()
            return outcome

        paths.append(Path(f"{name} [{target} resized while detached]", name, "resized", calls, run, resizer))

    for name in ("ctr256_encrypt", "ctr256_decrypt", "ctr256_encrypt_inplace", "ctr256_decrypt_inplace"):
        single(name, "iv", lambda b: b.append(1), lm(16, 17))
        single(name, "state", lambda b: b.clear(), cat.FAULT_EMPTY_STATE)
        if name.endswith("inplace"):
            single(name, "data", lambda b: b.__delitem__(slice(-1, None)), lm(n, n - 1))

    sizes = [20000, 40000, 5536]
    flat = m.data(sum(sizes))
    sizes_b = b"".join(s.to_bytes(4, "little") for s in sizes)

    def batch(name, target, cut, text):
        fn = getattr(fq, name)

        def run():
            ivs, states = bytearray(counter * 3), bytearray(b"\x00\x05\x0f")
            obj = ivs if target == "ivs" else states
            resizer.job = lambda: obj.__delitem__(slice(cut, None))
            try:
                fn(flat, bytearray(sizes_b), key, ivs, states)
                outcome = "missed"
            except BaseException as e:  # noqa: B902
                outcome = landed(e, text, name, target)
            resizer.settle()
            return outcome

        paths.append(Path(f"{name} [{target} cut while detached]", name, "resized", calls, run, resizer))

    for name in ("ctr256_encrypt_batch", "ctr256_decrypt_batch"):
        batch(name, "ivs", 20, "range end index 16 out of range for slice of length 4")
        batch(name, "states", 1, "index out of bounds: the len is 1 but the index is 1")
    return paths


# ------------------------------------------------------ the module's exec --


# New module objects keep filling the interpreter's caches for a few
# hundred of them (a minimal C module with an exec slot does the same);
# only after that does a leak stand out.
EXEC_WARMUP = 2000
# The exec step's failure points are judged by growth per module object
# between a pass of n and one of 4n objects: the interpreter's own bursts
# (a cache or freelist that fills, up to a few hundred references or blocks
# at once) do not grow with the count, while the smallest leak, one
# reference or block per exec, adds 3n. The same is measured for the
# control module (tests/leak/exec_control.c: the same interpreter calls in
# the same order), whose growth, where it has any, is the interpreter's.
EXEC_LINE = 0.5
# The modules whose exec points are measured: the one under test, the
# control, and the control with a deliberate leak, which must be caught.
EXEC_MODULES = (("fernquartz", "module"), ("fq_control", "module-control"), ("fq_leaking", "module-leaking"))


def exec_loop(run, n, warmup):
    """A child's loop for one exec point: a warm-up, then passes of n and of
    4n new module objects."""
    return passes(run, (warmup, n, 4 * n))


def exec_point_work(run, n, measure_unaffected=False):
    def work():
        try:
            first = run()
        except AssertionError as e:
            return {"first": "wrong", "error": str(e)}
        if first == "unaffected" and not measure_unaffected:
            return {"first": first}
        return dict(exec_loop(run, n, EXEC_WARMUP), first=first)

    return work


def exec_slope(deltas, n):
    """Growth per module object between the passes: (references, blocks)."""
    (r1, b1), (r4, b4) = deltas
    return (r4 - r1) / (3 * n), (b4 - b1) / (3 * n)


def module_paths(calls, inject_calls, children, modules, exec_only=False):
    """The exec step on new module objects (created outside the failing
    window, so that failures land in the module's own exec): fernquartz's
    on every path, and each module's every failure point (and no failure at
    all) in children, measured alike."""
    import _imp

    out = []
    if not exec_only:
        spec = fq.__spec__

        def run():
            mod = _imp.create_dynamic(spec)
            _imp.exec_dynamic(mod)
            if sorted(mod.__all__) != sorted(cat.FUNCTIONS) or mod.kdf is fq.kdf:
                raise AssertionError("a new module object lacks its functions")
            return "ok"

        out.append(Path("module exec", "module", "success", calls, run, warmup=EXEC_WARMUP))
    if alloc_fail is None:
        return out
    # The interpreter makes one allocation more or less from one exec to
    # the next (a freelist that has an object or not): the most seen, so
    # that every point is reached. The controls make the same calls.
    made = max(allocations_made(functools.partial(_imp.exec_dynamic, _imp.create_dynamic(fq.__spec__))) for _ in range(8))
    for name, family in EXEC_MODULES:
        point_spec = modules.get(name)
        if point_spec is None:
            continue
        fault_name = "InternalFault" if name == "fernquartz" else "Fault"
        for k in list(range(made)) + [None]:

            def run_k(k=k, spec=point_spec, fault_name=fault_name):
                mod = _imp.create_dynamic(spec)
                got, made = injected(functools.partial(_imp.exec_dynamic, mod), 1 << 60 if k is None else k)
                if got[0] == "ok":
                    if k is None and sorted(mod.__all__) != sorted(cat.FUNCTIONS):
                        raise AssertionError(f"{spec.name}: a new module object lacks its functions")
                    return "ok" if k is None else ("unaffected" if made <= k else "absorbed")
                if got[1] == "builtins.MemoryError":
                    return "MemoryError"
                is_fault = got[1].rsplit(".", 1)[-1] == fault_name
                if is_fault and got[2].startswith("could not append __name__ to __all__: "):
                    return "InternalFault __all__"
                if is_fault and got[2] == NULL_TEXT:
                    return "InternalFault null"
                raise AssertionError(f"{spec.name} exec, allocation {'none' if k is None else k + 1} failing: {got!r:.300}")

            children.start((f"{name} exec", family, k, inject_calls), exec_point_work(run_k, inject_calls, k is None))
    return out


def judge_exec_points(paths, failures, leaks):
    """Judges fernquartz's exec points beside the control's at the same
    point; checks that the control with the deliberate leak is caught at
    nearly every point and with nothing failing. Returns the figures."""
    by = collections.defaultdict(dict)
    for p in paths:
        if p.group == "exec point":
            by[p.family][p.point] = p
    control = {k: max(exec_slope(p.deltas, p.calls)) for k, p in by["module-control"].items()}
    figures = {}

    def judged(family):
        flagged, worst = [], (float("-inf"), None)
        for k, p in sorted(by[family].items(), key=lambda kv: (kv[0] is None, kv[0] if kv[0] is not None else 0)):
            rs, bs = exec_slope(p.deltas, p.calls)
            excess = max(rs, bs) - max(0.0, control.get(k, 0.0))
            worst = max(worst, (excess, p.name))
            if excess > EXEC_LINE:
                flagged.append((k, p, rs, bs))
        return flagged, worst

    for family in ("module", "module-leaking"):
        if not by[family]:
            continue
        flagged, worst = judged(family)
        figures[family] = {"points": len(by[family]), "flagged": len(flagged),
                           "worst_excess_per_object": round(worst[0], 3), "worst_point": worst[1]}
        if family == "module":
            for k, p, rs, bs in flagged:
                leaks.append(f"{p.name}: {rs:+.2f} references and {bs:+.2f} blocks per module object between passes "
                             f"of {p.calls} and {4 * p.calls} (control: {control.get(k, 0.0):+.2f}; line {EXEC_LINE}): {p.deltas}")
        else:
            caught = {k for k, *_ in flagged}
            if None not in caught or len(caught) < 0.8 * len(by[family]):
                failures.append(f"the control with a leak of one reference per exec was caught at {len(caught)} of "
                                f"{len(by[family])} exec points{'' if None in caught else ', not with nothing failing'}: "
                                "this check would miss a leak")
    if control:
        figures["module-control"] = {"points": len(control), "worst_per_object": round(max(control.values()), 3)}
    return figures


class _Nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def restart_log():
    """Keeps only the current path's output (each fault writes a diagnostic)
    in the standard-error log, when standard error is a file."""
    try:
        if os.path.isfile("/proc/self/fd/2") and os.lseek(2, 0, os.SEEK_CUR) > (8 << 20):
            os.ftruncate(2, 0)
            os.lseek(2, 0, os.SEEK_SET)
    except OSError:
        pass


def run_pass(paths, share, failures, warm=False, measure=True):
    """Runs each path share of its calls; with measure, records the path's
    change in references and blocks over its loop."""
    for p in paths:
        restart_log()
        n = max(1, (p.warmup if warm and p.warmup else math.ceil(p.calls * share)))
        run, labels = p.run, p.labels
        if measure:
            gc.collect()
            r0, b0 = refs(), sys.getallocatedblocks()
        with p.around or _Nothing():
            for _ in range(n):
                try:
                    labels[run()] += 1
                except AssertionError as e:
                    p.bad += 1
                    if p.bad <= 2:
                        failures.append(str(e))
        if measure:
            gc.collect()
            p.deltas.append((refs() - r0, sys.getallocatedblocks() - b0))


def exec_only_main(args):
    """The exec step's failure points alone (of fernquartz, the control and
    the control with a leak), judged as in the whole run."""
    started = time.monotonic()
    failures, leaks, ended = [], [], []
    # The children fork from a process in the state of the whole run's at
    # that moment: every catalogue case settled.
    for _, _, complaints in (cat.all_cases(sizes=(0, 1, 16, 17, 100, 2047, 2048, 2049, 5000)),
                             cat.all_cases(sizes=(65543,), big=3 << 20)):
        failures += [f"catalogue: {c}" for c in complaints]
    if alloc_fail is None:
        failures.append("no alloc_fail helper on the path: allocation failures cannot be injected")
    modules = exec_modules()
    missing = [n for n, _ in EXEC_MODULES if n not in modules]
    if missing:
        failures.append(f"no {' or '.join(missing)} on the path: the exec points cannot be judged")
    inject = int(args.inject_calls if args.inject_calls is not None else args.error_calls)
    pool = Children(args.jobs)
    module_paths(0, max(1000, inject // 2), pool, modules, exec_only=True)
    paths = collect_points(pool.finish(), failures, ended)
    for name, how, tail in ended:
        if not (how == f"signal {signal.SIGABRT}" and "could not create the text of an exception" in tail):
            failures.append(f"{name}: the process ended ({how}): {tail.strip()[-1500:]!r}")
    figures = judge_exec_points(paths, failures, leaks)
    failures += [f"leak: {x}" for x in leaks]
    summary = {"interpreter": sys.version.split()[0] + (" --with-pydebug" if DEBUG else ""),
               "seconds": round(time.monotonic() - started, 1), "exec_points": figures, "failures": len(failures)}
    if args.summary:
        with open(args.summary, "w") as f:
            json.dump(summary, f, indent=1)
    print(f"leak: {summary['interpreter']}, exec points only, {len(paths)} paths in {summary['seconds']} s; {json.dumps(figures)}")
    for f in failures[:30]:
        print("FAILURE:", f)
    print("leak: PASS" if not failures else f"leak: FAIL ({len(failures)} failures)")
    return 0 if not failures else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--success-calls", type=float, default=1e6, help="calls per function on its success paths")
    ap.add_argument("--error-calls", type=float, default=1e5, help="calls per error path")
    ap.add_argument("--inject-calls", type=float, default=None, help="calls per injected failure (default: as --error-calls)")
    ap.add_argument("--resize-calls", type=float, default=None, help="calls per resize fault (default: as --error-calls)")
    ap.add_argument("--max-rss-growth-kib", type=int, default=1024)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="failure points run at once")
    ap.add_argument("--summary", help="write the figures as JSON to this file")
    ap.add_argument("--exec-only", action="store_true", help="only the exec step's failure points, judged beside the control")
    args = ap.parse_args()
    if args.exec_only:
        return exec_only_main(args)
    success, errors = int(args.success_calls), int(args.error_calls)
    inject = int(args.inject_calls if args.inject_calls is not None else errors)
    resized = int(args.resize_calls if args.resize_calls is not None else errors)

    started = time.monotonic()
    failures = []
    unraisable = collections.Counter()
    sys.unraisablehook = lambda u: unraisable.update([cat.qualname(u.exc_type)])

    # Success cases over sizes on both sides of the detach threshold, and a
    # few large ones (one above the scratch buffer's keep limit) run less.
    m, cases, complaints = cat.all_cases(sizes=(0, 1, 16, 17, 100, 2047, 2048, 2049, 5000))
    _, big_cases, more = cat.all_cases(sizes=(65543,), big=3 << 20)
    failures += [f"catalogue: {c}" for c in complaints + more]
    paths = []
    per_family = collections.Counter(c.family for c in cases if c.kind == "ok")
    for c in cases:
        if c.kind == "ok":
            paths.append(case_path(c, "success", math.ceil(success / per_family[c.family])))
        else:
            paths.append(case_path(c, "error", errors))
    for c in big_cases:
        if c.kind == "ok" and "/65543" in c.label:
            paths.append(case_path(c, "large", max(10, success // 1000)))
        elif c.kind == "ok" and f"/{3 << 20}" in c.label:
            paths.append(case_path(c, "large", max(2, success // 20000)))

    # Failed allocations first, each point in a child process (forked while
    # this process has no other thread).
    pool, ended = Children(args.jobs), []
    if alloc_fail is not None:
        # Every allocation of a short and a detached call per function (and
        # each kdf call), and of one error of each kind per function.
        seen = set()
        for c in cases:
            parts = c.label.split("/")
            if "numpy" in c.label and ("bool_" in parts[-1] or "bool-" in parts[-1]) and "no-__bool__" not in c.label:
                continue  # runs a __bool__ of Python code: the interpreter's own failures
            if c.kind == "ok":
                if not (c.family == "kdf" or ("17" in parts or "2049" in parts or "3x" in parts or "empty" in parts)
                        and parts[-1] in ("0", "17", "2049", "2065", "empty")):
                    continue
            else:
                key = (c.family, c.kind, c.note is None)
                if key in seen:
                    continue
                seen.add(key)
            start_case_points(c, inject, pool)
    else:
        failures.append("no alloc_fail helper on the path: allocation failures cannot be injected")

    modules = exec_modules()
    missing = [n for n, _ in EXEC_MODULES if n not in modules]
    if missing:
        failures.append(f"no {' or '.join(missing)} on the path: the exec points cannot be judged")
    paths += module_paths(max(2000, success // 500), max(1000, inject // 2), pool, modules)
    children = collect_points(pool.finish(), failures, ended)
    # A point that ends its process must be the designed end: the text of an
    # error that is being raised could not be made (a fault outside the catch).
    designed_ends = 0
    for name, how, tail in ended:
        if how == f"signal {signal.SIGABRT}" and "could not create the text of an exception" in tail:
            designed_ends += 1
        else:
            failures.append(f"{name}: the process ended ({how}): {tail.strip()[-1500:]!r}")

    resizer = GilResizer() if resized else None
    if resizer is not None:
        if not getattr(sys, "_is_gil_enabled", lambda: True)():
            failures.append("the resize paths need an interpreter with the GIL")
        paths += resize_paths(m, resized, resizer)

    # Warm-up: every path a little, so that caches, freelists and the
    # allocator's arenas reach their working size before anything is measured.
    run_pass(paths, 0.02, failures, warm=True, measure=False)
    gc.collect()
    rss0 = rss_kib()
    rss_peak = rss0
    # Two passes with each path's own change recorded, then one pass over
    # everything but the module execs with only the whole measured (no
    # bookkeeping in between). The execs are judged by their own rule below:
    # each leaves the interpreter's burst of up to a reference or block per
    # module object, which alone passed the whole's tolerance now and then
    # (77 references and 92 blocks in one run, where the other 598 paths
    # together left 0 to 2).
    for _ in range(2):
        run_pass(paths, 0.35, failures)
        rss_peak = max(rss_peak, rss_kib())
    gc.collect()
    blocks0, refs0 = sys.getallocatedblocks(), refs()
    run_pass([p for p in paths if p.family != "module"], 0.3, failures, measure=False)
    gc.collect()
    rss1, blocks1, refs1 = rss_kib(), sys.getallocatedblocks(), refs()
    rss_peak = max(rss_peak, rss1)
    if resizer is not None:
        resizer.close()

    paths += children
    leaks = []
    exec_figures = judge_exec_points(paths, failures, leaks)
    for p in paths:
        if p.group == "exec point":
            continue  # judged above
        # A leak of ours grows every pass by its calls; the interpreter's
        # noise can burst once (17 references in one pass and 2 in the next
        # on a path whose outcome hangs on another thread's timing, on a
        # loaded machine), so each pass must be over the limit.
        steady_r = min(abs(d[0]) for d in p.deltas)
        steady_b = min(abs(d[1]) for d in p.deltas)
        if p.family == "module":
            # Repeated or failed execs leave the interpreter's own noise: a
            # burst of up to about one reference or block per module object
            # in one pass, then nothing, in a minimal C module with an exec
            # slot as much as in ours. A leak of ours would stay, one or more
            # per module object, in every pass.
            if max(steady_r, steady_b) > max(TOLERANCE, int(0.5 * 0.35 * p.calls)):
                leaks.append(f"{p.name}: per pass {p.deltas} (refs, blocks) over {math.ceil(p.calls * 0.35)} calls each")
            continue
        if steady_r > TOLERANCE or steady_b > TOLERANCE:
            leaks.append(f"{p.name}: per pass {p.deltas} (refs, blocks) over {math.ceil(p.calls * 0.35)} calls each")
    rss_growth = rss1 - rss0
    if rss_growth >= args.max_rss_growth_kib:
        failures.append(f"resident memory grew by {rss_growth} KiB after warm-up (limit {args.max_rss_growth_kib})")
    if abs(refs1 - refs0) > 4 * TOLERANCE:
        failures.append(f"total reference count changed by {refs1 - refs0} over the last pass")
    if abs(blocks1 - blocks0) > 4 * TOLERANCE:
        failures.append(f"allocated blocks changed by {blocks1 - blocks0} over the last pass")
    failures += [f"leak: {x}" for x in leaks]

    # Coverage: each function that makes a result object must have failed
    # to make it, and each resize fault must have been reached.
    labels_by = collections.defaultdict(collections.Counter)
    for p in paths:
        labels_by[(p.family, p.group)].update(p.labels)
    if alloc_fail is not None:
        for fn in cat.FUNCTIONS:
            if fn.endswith("inplace"):
                continue  # returns None: no result object to fail
            if labels_by[(fn, "injected")]["InternalFault null"] == 0:
                failures.append(f"{fn}: no injected failure reached InternalFault '{NULL_TEXT}'")
    for p in paths:
        if p.group == "resized" and p.labels["InternalFault"] == 0:
            failures.append(f"{p.name}: the resize never landed in the detached phase")
    for fn in cat.FUNCTIONS:
        if labels_by[(fn, "success")]["ok"] == 0 or labels_by[(fn, "error")].total() == 0:
            failures.append(f"{fn}: success or error paths not run")

    groups = collections.defaultdict(lambda: [0, 0])
    for p in paths:
        g = groups[p.group]
        g[0] += 1
        g[1] += p.labels.total()
    calls_fn = collections.Counter()
    for p in paths:
        if p.group in ("success", "large"):
            calls_fn[p.family] += p.labels.total()
    outcome_labels = collections.Counter()
    for p in paths:
        if p.group in ("injected", "resized"):
            outcome_labels.update({f"{p.group}: {k}": v for k, v in p.labels.items()})
    summary = {
        "interpreter": sys.version.split()[0] + (" --with-pydebug" if DEBUG else ""),
        "seconds": round(time.monotonic() - started, 1),
        "paths": {g: {"paths": v[0], "calls": v[1]} for g, v in sorted(groups.items())},
        "success_calls_per_function": dict(sorted(calls_fn.items())),
        "injected_and_resized_outcomes": dict(sorted(outcome_labels.items())),
        "unraisable_reports_in_this_process": dict(unraisable),
        "points_that_end_the_process_by_design": designed_ends,
        "rss_kib": {"after_warm_up": rss0, "peak": rss_peak, "end": rss1, "growth": rss_growth},
        "allocated_blocks_delta": blocks1 - blocks0,
        "total_refcount_delta": (refs1 - refs0) if DEBUG else None,
        "worst_path_delta": max(((max(abs(d[0]) for d in p.deltas), max(abs(d[1]) for d in p.deltas), p.name)
                                 for p in paths if p.group != "exec point"), default=None),
        "exec_points": exec_figures,
        "failures": len(failures),
    }
    if args.summary:
        with open(args.summary, "w") as f:
            json.dump(summary, f, indent=1)
    total = sum(v[1] for v in groups.values())
    print(f"leak: {summary['interpreter']}, {sum(not p.family.startswith('module-') for p in paths)} paths, {total} calls in {summary['seconds']} s; "
          f"RSS after warm-up {rss0} KiB, growth {rss_growth} KiB (peak {rss_peak}); "
          f"blocks delta {blocks1 - blocks0}; refcount delta {summary['total_refcount_delta']}")
    print(f"exec points: {json.dumps(exec_figures)}")
    for f in failures[:30]:
        print("FAILURE:", f)
    print("leak: PASS" if not failures else f"leak: FAIL ({len(failures)} failures)")
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())

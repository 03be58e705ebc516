"""The test command's pool (scripts/test.sh hands over to it): every entry of
the default run, nox sessions and the native CMake workflows, run in
parallel, each in a process group of its own with a time limit and its own
log in build/test-logs/NAME.log, then the summary.

  python -m tools.pool            every entry
  python -m tools.pool NAME...    only these entries
  python -m tools.pool --list     their names, in start order, each with its
                                  kind and a line on what it runs

An entry passes with status 0; a nox session that skipped (a missing
interpreter off CI) is a skip, and so is an entry whose command does not
exist yet. Each entry may leave a one-line note for the summary
(build/test-logs/NAME.note); without one the note is its log's last closing
count. Exit status 1 when any entry fails.
"""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

from tools.common import usable_cores

REPO = Path(__file__).resolve().parent.parent
LOGS = REPO / "build" / "test-logs"
NOX = [sys.executable, "-m", "nox", "--no-color", "-f", str(REPO / "noxfile.py")]


def nox_entry(session: str, *args: str) -> dict:
    return {"kind": "nox", "session": session, "args": list(args)}


def workflow(name: str) -> dict:
    # Each native workflow installs what it needs first, then runs as CMake
    # presets: configure, build, test.
    return {"kind": "workflow", "commands": [["scripts/native-setup.sh", name],
                                             ["cmake", "--workflow", "--preset", name]]}


# In start order: the longest first, so that the parallel pool ends early.
ENTRIES: dict[str, dict] = {
    "native-emulated": workflow("native-emulated"),
    "native-aarch64": workflow("native-aarch64"),
    "native-aarch64-soft": workflow("native-aarch64-soft"),
    "py-ft": nox_entry("py-ft"),
    "aarch64": nox_entry("aarch64"),
    "sanitize": nox_entry("sanitize", "--quick"),
    "leak-check": nox_entry("leak-check", "--quick"),
    "wheels": nox_entry("wheels", "--short", "--out", "build/wheels-short"),
    # The x86_64 abi3t wheel on sid's 3.15: built, checked, tested (its
    # AArch64 twin, some 8 minutes under qemu, is left to nox -s wheels).
    "abi3t": nox_entry("wheels", "x86_64-abi3t", "--out", "build/wheels-abi3t"),
    "native": workflow("native"),
    "native-soft": workflow("native-soft"),
    "py-system": nox_entry("py-system"),
    "py-3.10": nox_entry("py-3.10"),
    "py-3.11": nox_entry("py-3.11"),
    "py-3.12": nox_entry("py-3.12"),
    "py-3.13": nox_entry("py-3.13"),
    "py-3.14": nox_entry("py-3.14"),
    "py-3.15": nox_entry("py-3.15"),
    "ft-compile": nox_entry("ft-compile"),
    "soft-only": nox_entry("soft-only"),
    "py-emulated": nox_entry("py-emulated"),
    "sdist": nox_entry("sdist"),
    "fuzz-replay": workflow("fuzz-replay"),
    "ct-check": workflow("ct-check"),
    "cibuildwheel": nox_entry("cibuildwheel"),
    "lint": nox_entry("lint"),
    # About 40 s: qemu traces and llvm-mca, no build of the tests.
    "arm-model": nox_entry("arm-model"),
}
# Run after the pool, alone, so that its figures mean something.
SERIAL: dict[str, dict] = {"bench": nox_entry("bench", "--quick")}
ALL = {**ENTRIES, **SERIAL}
WIDTH = max(map(len, ALL))
COUNT = re.compile(r"([0-9]+ (passed|failed))|tests passed")


def max_jobs() -> int:
    # Each build runs its compiler in parallel already; a few entries at a
    # time keep a small machine busy without thrashing a big one.
    cores = usable_cores()
    jobs = int(os.environ.get("FQ_TEST_JOBS") or (2 if cores < 4 else cores // 2))
    return max(1, min(jobs, 8))


def run_entry(name: str, timeout: int, t0: float, lock: threading.Lock) -> None:
    """Runs one entry with its log, note and status files; the status file
    holds "RESULT SECONDS"."""
    entry = ALL[name]
    log, note_file, status = (LOGS / f"{name}.{ext}" for ext in ("log", "note", "status"))
    start = time.monotonic()
    # Unbuffered, so that a check's own lines and its commands' output keep their order in the log.
    env = dict(os.environ, FQ_STAGE=name, FQ_STAGE_LOGS=str(LOGS), FQ_STAGE_NOTE=str(note_file),
               PYTHONUNBUFFERED="1")
    if entry["kind"] == "nox":
        report = LOGS / f"{name}.nox.json"
        commands = [[*NOX, "-s", entry["session"], "--report", str(report), "--", *entry["args"]]]
    else:
        report = None
        commands = entry["commands"]
    result = "PASS"
    with open(log, "w") as out:
        for cmd in commands:
            exe = REPO / cmd[0] if "/" in cmd[0] else None
            if exe is not None and not exe.exists():
                note_file.write_text(f"{cmd[0]} does not exist yet\n")
                out.write(f"skip: {cmd[0]} does not exist yet\n")
                result = "SKIP"
                break
            out.write("+ " + " ".join(cmd) + "\n")
            out.flush()
            left = timeout - (time.monotonic() - start)
            proc = subprocess.Popen([str(exe) if exe else cmd[0], *cmd[1:]], cwd=REPO, env=env, stdout=out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
            try:
                rc = proc.wait(timeout=max(left, 1))
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
                note_file.write_text(f"timed out after {timeout}s\n")
                result = "FAIL"
                break
            if rc != 0:
                result = "FAIL"
                if not note_file.exists() or not note_file.read_text().strip():
                    note_file.write_text(f"exit status {rc}\n")
                break
    if result == "PASS" and report is not None and report.is_file():
        sessions = json.loads(report.read_text()).get("sessions", [])
        if sessions and all(s.get("result") == "skipped" for s in sessions):
            result = "SKIP"
    if result != "SKIP" and (not note_file.exists() or not note_file.read_text().strip()
                             or note_file.read_text().startswith("exit status")):
        # A check's own closing count (pytest, ctest or a plain line), if it printed one.
        lines = [l for l in log.read_text(errors="replace").splitlines() if COUNT.search(l)]
        if lines:
            note_file.write_text(lines[-1][:70] + "\n")
    secs = int(time.monotonic() - start)
    status.write_text(f"{result} {secs}\n")
    text = note_file.read_text().strip() if note_file.exists() else ""
    with lock:
        print(f"[test {int(time.monotonic() - t0):4d}s] {result:<4} {name:<{WIDTH}} {text}", file=sys.stderr, flush=True)


def descriptions() -> dict[str, str]:
    """Each entry's line: a nox session's docstring (its first line), a
    workflow preset's displayName."""
    sys.path.insert(0, str(REPO))
    import nox.registry
    import noxfile  # noqa: F401  (registers the sessions)
    sessions = nox.registry.get()
    presets = {p["name"]: p.get("displayName", "")
               for p in json.loads((REPO / "CMakePresets.json").read_text())["workflowPresets"]}
    lines = {}
    for name, entry in ALL.items():
        if entry["kind"] == "nox":
            doc = (sessions[entry["session"]].__doc__ or "").strip().splitlines()
            text = doc[0].rstrip(".") if doc else ""
            if entry["args"]:
                text += f" [run with: {' '.join(entry['args'])}]"
        else:
            text = presets.get(entry["commands"][-1][-1], "")
        lines[name] = text
    return lines


def main(argv: list[str]) -> int:
    if argv == ["--list"]:
        for name, text in descriptions().items():
            kind = "nox session" if ALL[name]["kind"] == "nox" else "workflow"
            print(f"{name:<{WIDTH}}  {kind:<11}  {text}")
        return 0
    for name in argv:
        if name not in ALL:
            print(f"[test] error: unknown entry {name} (see --list)", file=sys.stderr)
            return 2
    selected = [n for n in ALL if not argv or n in argv]
    LOGS.mkdir(parents=True, exist_ok=True)
    for f in LOGS.iterdir():
        if f.suffix in (".log", ".note", ".status", ".json") or f.name.endswith(".junit.xml"):
            f.unlink()
    timeout = int(os.environ.get("FQ_STAGE_TIMEOUT", "1500"))
    jobs = max_jobs()
    t0 = time.monotonic()
    print(f"[test] repo {REPO}, {usable_cores()} cores, up to {jobs} entries at once, logs in build/test-logs/",
          file=sys.stderr, flush=True)
    lock = threading.Lock()
    slots = threading.Semaphore(jobs)

    def worker(name):
        try:
            run_entry(name, timeout, t0, lock)
        finally:
            slots.release()

    threads = []
    for name in [n for n in ENTRIES if n in selected]:
        slots.acquire()
        t = threading.Thread(target=worker, args=(name,))
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    for name in [n for n in SERIAL if n in selected]:
        slots.acquire()
        worker(name)

    passed = failed = skipped = 0
    failing = []
    rows = []
    for name in selected:
        status, note_file = LOGS / f"{name}.status", LOGS / f"{name}.note"
        if not status.exists():
            status.write_text("FAIL 0\n")
            note_file.write_text("entry did not record a result\n")
        result, secs = status.read_text().split()
        if result == "PASS":
            passed += 1
        elif result == "SKIP":
            skipped += 1
        else:
            failed += 1
            failing.append(name)
        rows.append((name, result, secs, note_file.read_text().strip() if note_file.exists() else ""))
    for name in failing:
        print(f"\n---- {name} failed: last lines of build/test-logs/{name}.log ----")
        print("\n".join((LOGS / f"{name}.log").read_text(errors="replace").splitlines()[-40:]))
    print(f"\nSummary ({int(time.monotonic() - t0)} s, logs in build/test-logs/)")
    print(f"  {'entry':<{WIDTH}} {'result':<5} {'time':>6}  note")
    for name, result, secs, text in rows:
        print(f"  {name:<{WIDTH}} {result:<5} {secs:>5}s  {text}")
    print(f"\n{passed} passed, {failed} failed, {skipped} skipped", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

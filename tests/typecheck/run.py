"""The type checks of the installed stubs, run with the interpreter of the
environment that holds the installed wheel and mypy:

  python tests/typecheck/run.py

1. stubtest: the stubs and the runtime module agree (names, parameters,
   defaults, __all__);
2. mypy --strict accepts usage.py, and reports on misuse.py exactly the
   errors its "# E:" comments name, line by line;
3. pyright, where the environment has it (it runs on Node.js): it accepts
   usage.py and reports errors on misuse.py on exactly the lines marked
   "# E:" (its texts are its own, so only the lines are compared);
4. usage.py runs, and every misuse case fails at run time too.
Exit status 0 when all hold; the last line says what passed and failed."""

import json
import os
import re
import subprocess
import sys
import tempfile
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
USAGE = os.path.join(HERE, "usage.py")
MISUSE = os.path.join(HERE, "misuse.py")
LINE = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): (?P<kind>error|note): (?P<text>.*)$")


def expected_errors(path):
    marks = {}
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            if "# E: " in line:
                marks[n] = line.split("# E: ", 1)[1].rstrip("\n")
    return marks


def mypy_errors(cwd, *paths):
    cmd = [sys.executable, "-m", "mypy", "--strict", "--strict-bytes", "--no-pretty", "--show-error-codes",
           "--hide-error-context", "--no-error-summary", "--cache-dir", os.path.join(cwd, ".mypy_cache"), *paths]
    out = subprocess.run(cmd, capture_output=True, text=True, cwd=cwd)
    errors = {}
    for line in out.stdout.splitlines():
        m = LINE.match(line)
        if not m:
            if line.strip():
                errors.setdefault("(unparsed)", {})[len(errors)] = line
            continue
        if m["kind"] != "error":
            continue
        errors.setdefault(os.path.normpath(os.path.join(cwd, m["file"])), {})[int(m["line"])] = m["text"]
    return out.returncode, errors


def main():
    # Every tool runs in an empty folder of its own, where no stray module
    # can stand in for the installed one.
    with tempfile.TemporaryDirectory() as cwd:
        return checks(cwd)


def checks(cwd):
    results = []

    def check(name, ok, detail=""):
        results.append(ok)
        print(("PASS " if ok else "FAIL ") + name + ("" if ok or not detail else "\n" + detail))

    stub = subprocess.run([sys.executable, "-m", "mypy.stubtest", "fernquartz"], capture_output=True, text=True,
                          cwd=cwd)
    check("stubtest fernquartz", stub.returncode == 0, stub.stdout + stub.stderr)

    rc, errors = mypy_errors(cwd, USAGE, MISUSE)
    unparsed = errors.pop("(unparsed)", {})
    check("mypy output parsed", not unparsed, "\n".join(unparsed.values()))
    usage_errors = errors.pop(USAGE, {})
    check("mypy --strict accepts usage.py", not usage_errors,
          "\n".join(f"usage.py:{n}: {t}" for n, t in sorted(usage_errors.items())))
    want, got = expected_errors(MISUSE), errors.pop(MISUSE, {})
    missing = {n: t for n, t in want.items() if got.get(n) != t}
    surplus = {n: t for n, t in got.items() if want.get(n) != t}
    detail = "\n".join([f"misuse.py:{n}: expected: {t}" for n, t in sorted(missing.items())] +
                       [f"misuse.py:{n}: reported: {t}" for n, t in sorted(surplus.items())])
    check(f"mypy --strict rejects the {len(want)} misuses of misuse.py exactly", not missing and not surplus, detail)
    check("mypy reports nothing elsewhere", not errors, repr(errors))
    check("mypy exit status 1 (errors found)", rc == 1, f"exit status {rc}")

    pyright = os.path.join(os.path.dirname(sys.executable), "pyright")
    if os.path.exists(pyright):
        out = subprocess.run([pyright, "--pythonpath", sys.executable, "--outputjson", USAGE, MISUSE],
                             capture_output=True, text=True, cwd=cwd,
                             env=dict(os.environ, PYRIGHT_PYTHON_IGNORE_WARNINGS="1"))
        try:
            report = json.loads(out.stdout)
        except ValueError:
            report = None
        check("pyright output parsed", report is not None, out.stdout + out.stderr)
        lines = {}
        for d in (report or {}).get("generalDiagnostics", []):
            if d["severity"] == "error":
                lines.setdefault(os.path.normpath(d["file"]), {})[d["range"]["start"]["line"] + 1] = d["message"]
        usage_errors = lines.pop(USAGE, {})
        check("pyright accepts usage.py", not usage_errors,
              "\n".join(f"usage.py:{n}: {t}" for n, t in sorted(usage_errors.items())))
        got = lines.pop(MISUSE, {})
        detail = "\n".join([f"misuse.py:{n}: no error" for n in sorted(set(want) - set(got))] +
                           [f"misuse.py:{n}: unexpected: {t}" for n, t in sorted(got.items()) if n not in want])
        check(f"pyright rejects the {len(want)} misuses of misuse.py on their lines", set(got) == set(want), detail)
        check("pyright reports nothing elsewhere", not lines, repr(lines))
    else:
        print("pyright is not installed here: its checks do not run")

    run = subprocess.run([sys.executable, USAGE], capture_output=True, text=True, cwd=cwd)
    check("usage.py runs", run.returncode == 0, run.stdout + run.stderr)

    sys.path.insert(0, HERE)
    import misuse

    for case in misuse.CASES:
        try:
            case()
        except (TypeError, AttributeError):
            check(f"misuse {case.__name__} fails at run time", True)
        except BaseException:
            check(f"misuse {case.__name__} fails at run time", False, traceback.format_exc())
        else:
            check(f"misuse {case.__name__} fails at run time", False, "no exception")

    passed = sum(results)
    print(f"typing: {passed} passed, {len(results) - passed} failed")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())

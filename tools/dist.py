"""The source distribution and the hosted-CI wheel matrix.

sdist: python -m build --sdist, its contents checked (everything a build and
the test suite need, none of the benchmark results, fuzz corpus or CI
files), twine check --strict, a CMake configure of the sdist with a faked
non-Linux system name, which must stop with the Linux-only message, then pip
install of the sdist into a fresh venv (pyenv's CPython 3.12 unless given)
and the sdist's own pytest suite run against the installed module, from the
unpacked sdist outside the tree.

cibuildwheel: the build identifiers that cibuildwheel selects for Linux
x86_64 and aarch64 ([tool.cibuildwheel]) must be exactly every CPython from
3.10 on (3.14t and 3.15t included) on manylinux and musllinux, and the
cp315t builds (only they) must make the abi3t wheel, by cibuildwheel's own
reading of the options; and the wheel matrix of the release workflow
(.github/workflows/release.yml) must build each of those identifiers
exactly once, each on a runner of its own architecture (the arm64 wheels
natively), as cibuildwheel selects them with the CIBW_* values of the
job's step. Containers do not run here, so the selection and the settings
are what can be checked."""

from __future__ import annotations

import json
import re
import shutil
import subprocess
import tarfile
import tempfile
from pathlib import Path

from tools.common import (BUILD, REPO, Failure, IMPORT_CHECK, dist_tools, log, out, pyenv_python, run,
                          test_requirements)

DOCS = ["LICENSE", "README.md", "CONTRIBUTING.md", "CHANGELOG.md", "SECURITY.md", "docs/api.md"]


def sdist_contents(sdist: Path) -> bool:
    """The tracked files of the build and the suite, the documents, and
    nothing of the excluded folders."""
    with tarfile.open(sdist) as t:
        names = [m.name.split("/", 1)[1] for m in t.getmembers() if m.isfile()]
        info = next(m for m in t.getmembers() if m.name.count("/") == 1 and m.name.endswith("/PKG-INFO"))
        pkg_info = t.extractfile(info).read().decode()
    have = set(names)
    tracked = out(["git", "ls-files", "CMakeLists.txt", "pyproject.toml", "cmake", "src", "stubs", "tests", "examples"],
                  cwd=REPO).split()
    results = []

    def check(name, ok, detail=""):
        results.append(bool(ok))
        print(("PASS " if ok else "FAIL ") + name + ("" if ok or not detail else ": " + str(detail)))
    check("holds every tracked file of the build, the stubs, the suite and the examples", not set(tracked) - have,
          sorted(set(tracked) - have))
    check("holds the licence and the documents", not set(DOCS) - have, sorted(set(DOCS) - have))
    bad = sorted(n for n in names if n.split("/")[0] in ("bench", "fuzz", ".ci", ".github", "build", "dist")
                 or n.endswith((".png", ".so", ".whl")))
    check("holds no benchmark results, fuzz corpus, CI files or build output", not bad, bad[:10])
    for field in ("License-Expression: MIT", "License-File: LICENSE"):
        check(f"PKG-INFO has {field!r}", f"\n{field}\n" in pkg_info)
    print(f"sdist contents: {sum(results)} passed, {len(results) - sum(results)} failed")
    return all(results)


def sdist(args: list[str]) -> None:
    py = args[0] if args else (pyenv_python("3.12") or shutil.which("python3"))
    tools = dist_tools()
    work = BUILD / "sdist"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    run([tools / "bin/python", "-m", "build", "--sdist", "-o", work, "."], cwd=REPO)
    archive = next(work.glob("fernquartz-*.tar.gz"))
    log("sdist", f"built {archive.name} ({archive.stat().st_size} bytes)")
    if not sdist_contents(archive):
        raise Failure("the sdist's contents are wrong")
    run([tools / "bin/twine", "check", "--strict", archive])

    src = Path(tempfile.mkdtemp(prefix="fq-sdist."))
    try:
        run(["tar", "-xzf", archive, "-C", src, "--strip-components=1"])
        # Off Linux (the system name faked), configuring the sdist stops at
        # once with the one message, before any compiler is looked at.
        off_linux = False
        for system in ("Darwin", "Windows", "FreeBSD"):
            r = subprocess.run(["cmake", "-S", src, "-B", work / f"configure-{system}", f"-DCMAKE_SYSTEM_NAME={system}"],
                               capture_output=True, text=True)
            text = r.stdout + r.stderr
            flat = " ".join(text.split())
            want = f"fernquartz builds on Linux only, not on {system}"
            if (r.returncode and want in flat and "x86_64 and AArch64" in flat.split(want, 1)[1]
                    and "Binary wheels exist" in flat.split(want, 1)[1].split("x86_64 and AArch64", 1)[1]
                    and text.count("CMake Error") == 1 and "compiler identification" not in text):
                print(f"PASS configure with CMAKE_SYSTEM_NAME={system} stops with the Linux-only message")
            else:
                print(f"FAIL configure with CMAKE_SYSTEM_NAME={system} (exit status {r.returncode}):")
                print(text)
                off_linux = True
        if off_linux:
            raise Failure("configuring off Linux does not stop with the message")

        # Install from the sdist and run its own suite against the installed module.
        venv = work / "venv"
        run([py, "-m", "venv", venv])
        vpy = str(venv / "bin/python")
        run([vpy, "-m", "pip", "install", "-q", *test_requirements()])
        log("sdist", f"pip install {archive.name} with {out([py, '-VV']).splitlines()[0]}")
        run([vpy, "-m", "pip", "install", "-v", archive, "--config-settings=cmake.define.FQ_WERROR=ON"])
        run([vpy, "-c", IMPORT_CHECK], cwd=src)
        rc = run([vpy, "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests"], cwd=src, check=False).returncode
        if rc == 5:
            print("pytest collected no tests: a failure")
        if rc:
            raise Failure(f"pytest exit status {rc}")
    finally:
        shutil.rmtree(src, ignore_errors=True)


def cibuildwheel() -> None:
    tools = dist_tools()
    expected = sorted(f"{py}-{plat}"
                      for plat in ("manylinux_x86_64", "manylinux_aarch64", "musllinux_x86_64", "musllinux_aarch64")
                      for py in ("cp310", "cp311", "cp312", "cp313", "cp314", "cp314t", "cp315", "cp315t"))
    env = {k: None for k in ("CIBW_BUILD", "CIBW_SKIP", "CIBW_ARCHS", "CIBW_ENABLE", "CIBW_PROJECT_REQUIRES_PYTHON")}
    actual_text = run([tools / "bin/cibuildwheel", "--print-build-identifiers", "--platform", "linux", "--archs",
                       "x86_64,aarch64"], cwd=REPO, env=env, capture=True).stdout
    print(actual_text, end="")
    actual = set(actual_text.split())
    missing, surplus = sorted(set(expected) - actual), sorted(actual - set(expected))
    if missing:
        print("FAIL missing identifiers:\n" + "\n".join(missing))
    if surplus:
        print("FAIL identifiers not intended:\n" + "\n".join(surplus))
    if missing or surplus:
        print("cibuildwheel identifiers: 0 passed, 1 failed")
        raise Failure("the cibuildwheel selection is not the intended one")
    print(f"PASS cibuildwheel selects exactly the {len(expected)} intended identifiers")
    # The config settings each build gets, as cibuildwheel computes them.
    script = """
import json, os, sys
from cibuildwheel.options import CommandLineArguments, compute_options
args = CommandLineArguments.defaults()
args.platform = "linux"
options = compute_options("linux", args, {k: v for k, v in os.environ.items() if not k.startswith("CIBW_")})
print(json.dumps({i: options.build_options(i).config_settings for i in sys.argv[1:]}))
"""
    settings = json.loads(run([tools / "bin/python", "-c", script, *expected], cwd=REPO, env=env, capture=True).stdout)
    wrong = []
    for ident, text in sorted(settings.items()):
        words = set(text.split())
        abi3t = ident.startswith("cp315t-")
        if "cmake.define.FQ_WERROR=ON" not in words or ("cmake.define.FQ_ABI3T=ON" in words) != abi3t \
                or (abi3t and "wheel.py-api=cp315.cp315t" not in words):
            wrong.append(f"{ident}: {text}")
    if wrong:
        print("FAIL config settings not intended:\n" + "\n".join(wrong))
        print("cibuildwheel identifiers: 1 passed, 1 failed")
        raise Failure("the cibuildwheel settings are not the intended ones")
    print("PASS the cp315t builds make the abi3t wheel (cp315-abi3.abi3t), every build with warnings as errors")
    problems = workflow_matrix(tools, set(expected), env)
    if problems:
        print("FAIL the release workflow's wheel matrix:\n  " + "\n  ".join(problems))
        print("cibuildwheel identifiers: 2 passed, 1 failed")
        raise Failure("the release workflow's matrix does not build the selection")
    print("PASS the release workflow's matrix builds each identifier once, on a runner of its architecture")
    print("cibuildwheel identifiers: 3 passed, 0 failed")


RELEASE = REPO / ".github" / "workflows" / "release.yml"


def workflow_matrix(tools: Path, expected: set[str], clean_env: dict) -> list[str]:
    """What is wrong with the release workflow's wheel jobs: for each matrix
    entry, the identifiers cibuildwheel selects with the CIBW_* values of
    the step that runs it (matrix references resolved), which must be of the
    entry's architecture, on an arm runner for aarch64, and together every
    expected identifier once."""
    script = ("import json, sys, yaml; "
              "print(json.dumps(yaml.safe_load(open(sys.argv[1], encoding='utf-8'))['jobs']))")
    jobs = json.loads(run([tools / "bin/python", "-c", script, RELEASE], capture=True, quiet=True).stdout)
    problems, seen = [], {}
    steps = [(name, job, step) for name, job in jobs.items() for step in job.get("steps", [])
             if "cibuildwheel" in step.get("run", "")]
    if len(steps) != 1:
        return [f"want one step that runs cibuildwheel, have {len(steps)}"]
    name, job, step = steps[0]
    entries = job.get("strategy", {}).get("matrix", {}).get("include", [])
    if not entries:
        problems.append(f"job {name}: no matrix include list")
    for entry in entries:
        def resolved(value):
            return re.sub(r"\$\{\{\s*matrix\.(\w+)\s*\}\}", lambda m: str(entry.get(m.group(1), "")), str(value))
        env = dict(clean_env, **{k: resolved(v) for k, v in step.get("env", {}).items()})
        runner = resolved(job.get("runs-on", ""))
        arch = env.get("CIBW_ARCHS", "")
        if arch not in ("x86_64", "aarch64"):
            problems.append(f"{entry}: CIBW_ARCHS is {arch!r}, not one architecture")
            continue
        if (arch == "aarch64") != runner.endswith("-arm"):
            problems.append(f"{entry}: {arch} wheels on runner {runner!r}")
        idents = run([tools / "bin/cibuildwheel", "--print-build-identifiers", "--platform", "linux"], cwd=REPO,
                     env=env, capture=True, quiet=True).stdout.split()
        print(f"{runner} {' '.join(f'{k}={v}' for k, v in env.items() if v)}: {len(idents)} identifiers")
        if not idents:
            problems.append(f"{entry}: selects nothing")
        for ident in idents:
            if not ident.endswith("_" + arch):
                problems.append(f"{entry}: {ident} is not an {arch} build")
            if ident in seen:
                problems.append(f"{ident} built twice ({seen[ident]} and {entry})")
            seen.setdefault(ident, entry)
    problems += [f"{ident} is built by no matrix entry" for ident in sorted(expected - set(seen))]
    problems += [f"{ident} is built but not intended" for ident in sorted(set(seen) - expected)]
    return problems

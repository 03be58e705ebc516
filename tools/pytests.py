"""The pytest suite against the module built and installed by pip (warnings
as errors) into a venv of one interpreter:

  system      the machine's python3 (Debian's)
  soft-only   the same with only the software engines built; the module
              must hold no AES or SHA instruction
  3.10 ... 3.13  pyenv's CPython of that minor version (missing: a skip,
              except on CI, where it fails)
  ft          the free-threaded 3.13 of scripts/python-build.sh; importing
              the module must leave the GIL disabled
  emulated    the machine's python3 run by an x86_64 qemu with -cpu max
              (scripts/x86-emulator.sh), so that the module selects the
              SHA-NI and VAES engines and the AES-NI+SHA-NI opening kernel
              even where this CPU lacks them
  3.14, 3.15  Debian sid's CPython of that version (scripts/sid-root.sh): the
              module built on the host against the root's headers, a wheel
              installed into a fresh venv in the root, and the suite run
              there under chroot from a copy inside the root (3.15 imports
              the module through PyModExport_fernquartz)

Venvs and build folders live in build/venv-TAG and build/skbuild-TAG; the
JUnit report goes to build/python-tests/TAG.junit.xml (in the test command:
build/test-logs/ENTRY.junit.xml). No collected test is a failure. Arguments
after the interpreter go to pytest: "nox -s py-3.12 -- -k ctr" runs the
tests whose names match ctr.
"""

from __future__ import annotations

import os
import re
import shutil
from pathlib import Path

from tools.common import (BUILD, REPO, Failure, IMPORT_CHECK, Missing, incremental_build_options, junit_summary,
                          lock, note, out, pyenv_python, run, session_requirements, setup, sid_cmake_defines,
                          system_python, test_requirements, venv)

WHICH = ("system", "soft-only", "3.10", "3.11", "3.12", "3.13", "3.14", "3.15", "ft", "emulated")


def junit_path(tag: str) -> Path:
    stage = os.environ.get("FQ_STAGE")
    if stage:
        return Path(os.environ["FQ_STAGE_LOGS"]) / f"{stage}.junit.xml"
    return BUILD / "python-tests" / f"{tag}.junit.xml"


def narrowed(suite: str, args: list[str]) -> tuple[list[str], list[str]]:
    """The paths to collect and the rest of pytest's arguments: a test file
    or node id of the tree (tests/test_ctr.py::name) replaces the whole
    suite, and points into the suite's folder as the runner sees it (a copy
    in a chroot, say)."""
    paths, rest = [], []
    for a in args:
        head = a.split("::", 1)[0]
        if not a.startswith("-") and head.startswith("tests/") and (REPO / head).exists():
            paths.append(suite + a[len("tests"):])
        else:
            rest.append(a)
    return paths or [suite], rest


def pytest_run(py: str, suite: str, junit: Path, args: list[str], *, runner=(), runner_junit: str | None = None,
               root: str = "", env=None, cwd=None) -> None:
    """The suite (narrowed by ARGS, pytest's own), run by RUNNER (an
    emulator, a chroot, or nothing); the counts come from pytest's JUnit
    report, written to RUNNER_JUNIT (the path as the runner sees it) when
    that is set."""
    junit.parent.mkdir(parents=True, exist_ok=True)
    junit.unlink(missing_ok=True)
    paths, args = narrowed(suite, args)
    rc = run([*runner, py, "-m", "pytest", "-q", "-p", "no:cacheprovider", *paths,
              f"--junit-xml={runner_junit or junit}", *args], check=False, env=env, cwd=cwd).returncode
    if runner_junit and Path(root + runner_junit).is_file():
        shutil.copy(root + runner_junit, junit)
    counts = junit_summary(junit)
    if counts:
        note(f"pytest: {counts}")
        print(f"pytest: {counts}")
    if rc == 5:
        note("pytest collected no tests")
        raise Failure("pytest collected no tests: a failure")
    if rc:
        raise Failure(f"pytest exit status {rc}")


def sid_embedding_programs(root: str, v: str, into: str) -> None:
    """tests/embed/*.c built on the host against the root's CPython V and C
    library into ROOT/INTO (the root has no compiler); the suite finds them
    through FQ_EMBED_PROGRAMS. The root's libraries are named outright: the
    host's linker does not look for a linker script's libraries in the
    sysroot."""
    lib = [f"{root}/lib/x86_64-linux-gnu", f"{root}/usr/lib/x86_64-linux-gnu"]
    os.makedirs(root + into, exist_ok=True)
    for src in sorted((REPO / "tests/embed").glob("*.c")):
        run(["gcc", f"--sysroot={root}", "-O1", "-Wall", "-Werror", f"-I{root}/usr/include/python{v}",
             "-o", f"{root}{into}/{src.stem}", src, *[f"-L{d}" for d in lib], f"-Wl,-rpath-link,{':'.join(lib)}",
             f"-lpython{v}", f"{lib[0]}/libm.so.6", f"{lib[0]}/libc.so.6"])


def sid_run(v: str, junit: Path, args: list[str]) -> None:
    """The suite on the sid root's CPython V; the build tools are the host's
    (build/venv-sid-build, of pyenv's 3.13, else python3; the build folder
    kept between runs), the interpreter and its venv the root's."""
    tag = f"sid-{v}"
    root = setup("sid-root.sh")
    # One build venv for both versions, which the test command runs at once.
    held = lock(BUILD / ".venv-sid-build.lock", "the sid build venv")
    try:
        host_py = str(venv(BUILD / "venv-sid-build", pyenv_python("3.13") or shutil.which("python3")) / "bin/python")
        session_requirements(host_py, False)
    finally:
        held.close()
    wheels = BUILD / "python-tests" / f"wheel-{tag}"
    shutil.rmtree(wheels, ignore_errors=True)
    cp = "cp" + v.replace(".", "")
    print(f"+ pip wheel . against the CPython {v} headers of {root} (build-dir build/skbuild-{tag})")
    run([host_py, "-m", "pip", "wheel", "-v", ".", "-w", wheels, *incremental_build_options(f"build/skbuild-{tag}"),
         "--config-settings=cmake.define.FQ_WERROR=ON",
         f"--config-settings=wheel.tags={cp}-{cp}-linux_x86_64",
         *[f"--config-settings=cmake.define.{d}" for d in sid_cmake_defines(root, v)]], cwd=REPO)
    whl = next(wheels.glob("fernquartz-*.whl")).name
    inside = f"/fq-python-tests-{v}"
    shutil.rmtree(root + inside, ignore_errors=True)
    os.makedirs(root + inside + "/suite")
    shutil.copy(wheels / whl, root + inside)
    shutil.copytree(REPO / "tests", root + inside + "/suite/tests")
    shutil.copy(REPO / "pyproject.toml", root + inside + "/suite/")
    try:
        version = out(["chroot", root, f"/usr/bin/python{v}", "-VV"]).splitlines()[0]
        print(f"interpreter: {root}/usr/bin/python{v} ({version}, chroot)")
        run(["chroot", root, f"/usr/bin/python{v}", "-m", "venv", f"{inside}/venv"])
        run(["chroot", root, f"{inside}/venv/bin/python", "-m", "pip", "install", "-q", *test_requirements()])
        run(["chroot", root, f"{inside}/venv/bin/python", "-m", "pip", "install", "--no-index", "--no-deps",
             f"{inside}/{whl}"])
        run(["chroot", root, f"{inside}/venv/bin/python", "-c", IMPORT_CHECK])
        sid_embedding_programs(root, v, f"{inside}/embed")
        pytest_run(f"{inside}/venv/bin/python", f"{inside}/suite/tests", junit, args, runner=("chroot", root),
                   runner_junit=f"{inside}/pytest.junit.xml", root=root, env={"FQ_EMBED_PROGRAMS": f"{inside}/embed"})
    finally:
        shutil.rmtree(root + inside, ignore_errors=True)


def main(which: str, args: list[str]) -> None:
    if which not in WHICH:
        raise Failure(f"unknown interpreter {which}: one of {' '.join(WHICH)}")
    ft = which == "ft"
    pip_opts: list[str] = []
    runner: tuple[str, ...] = ()
    env = None
    if which in ("3.14", "3.15"):
        sid_run(which, junit_path(f"sid-{which}"), args)
        return
    if which == "system":
        tag, base = "system", system_python()
    elif which == "soft-only":
        tag, base = "system-soft", system_python()
        pip_opts = ["--config-settings=cmake.define.FQ_SOFT_ONLY=ON"]
    elif which == "ft":
        tag, base = "ft", setup("python-build.sh", "ft")
    elif which == "emulated":
        tag, base = "system-emulated", system_python()
        runner = (setup("x86-emulator.sh"), "-cpu", "max")
        # The cases that size themselves for an emulator; CPUID is the
        # emulated CPU's, /proc/cpuinfo the host's.
        env = {"FQ_TESTS_EMULATED": "1", "FQ_CPU_EMULATED": "1"}
    else:
        tag, base = which, pyenv_python(which)
        if not base:
            raise Missing(f"no pyenv CPython {which} found")
    junit = junit_path(tag)
    print(f"interpreter: {base} ({out([base, '-VV']).splitlines()[0]})")
    py = str(venv(BUILD / f"venv-{tag}", base) / "bin/python")
    session_requirements(py, ft)
    run([py, "-m", "pip", "install", "-v", ".", *incremental_build_options(f"build/skbuild-{tag}"),
         "--config-settings=cmake.define.FQ_WERROR=ON", *pip_opts], cwd=REPO)
    # Run from outside the tree so that only the installed module is importable.
    so = out([py, "-c", "import fernquartz; print(fernquartz.__file__)"], cwd="/")
    print(f"installed: {so}")
    if ft:
        # The module must leave the GIL off by itself, with no PYTHON_GIL given.
        run([py, "-c", """
import sys, sysconfig
assert sysconfig.get_config_var("Py_GIL_DISABLED"), "not a free-threaded interpreter"
import fernquartz
assert not sys._is_gil_enabled(), "importing fernquartz enabled the GIL"
print("free-threaded: the GIL stays disabled after import fernquartz")"""], cwd="/", env={"PYTHON_GIL": None})
    if tag == "system-soft":
        # The software-only build must hold no AES or SHA instruction at all.
        dis = out(["objdump", "-d", "--no-show-raw-insn", so])
        hits = re.findall(r"^.*\t(?:v?aes(?:enc|dec|keygen|imc)|sha256(?:rnds2|msg)).*$", dis, re.M)
        if hits:
            print("\n".join(hits[:5]))
            raise Failure("software-only build contains AES-NI/SHA-NI instructions")
        print(f"software-only build: no AES-NI/SHA-NI instructions in {os.path.basename(so)}")
    pytest_run(py, "tests", junit, args, runner=runner, env=env, cwd=REPO)

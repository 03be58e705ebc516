"""The Python checks, one nox session each. The interpreters come from the
set-up scripts (scripts/python-build.sh, sid-root.sh, aarch64-sysroot.sh,
x86-emulator.sh) and pyenv, and the sessions make their own venvs (reused
across runs, remade when the interpreter changes), so nox runs them all
with venv_backend "none". A missing interpreter is a skip, except on CI
(CI=true), where everything must be tested.

  nox -l                         the sessions
  nox -s py-3.12                 one of them
  nox -s leak-check -- --quick   with its arguments
  nox -s py-3.12 -- -k ctr       a pytest session's arguments go to pytest

scripts/test.sh runs the default ones (and the native workflows) in
parallel: python -m tools.pool --list names them.
"""

from __future__ import annotations

import shutil
import sys
import time
import tempfile
from pathlib import Path

import nox

sys.path.insert(0, str(Path(__file__).resolve().parent))

from tools import aarch64, armmodel, dist, ft_compile, leak, pytests, sanitize, tsan, wheels  # noqa: E402
from tools.common import (BUILD, ON_CI, REPO, IMPORT_CHECK, Failure, Missing, note, pyenv_python, run, system_python,  # noqa: E402
                          test_requirements, venv)

nox.options.default_venv_backend = "none"
nox.options.error_on_external_run = False
nox.options.sessions = []  # a bare "nox" lists; the test command names what it runs


def checked(session: nox.Session, fn, *args) -> None:
    """Runs one check; its failure fails the session, and a missing
    prerequisite skips it (fails it on CI)."""
    try:
        fn(*args)
    except Missing as e:
        note(str(e))
        if ON_CI:
            session.error(f"{e} (a failure on CI)")
        session.skip(str(e))
    except Failure as e:
        session.error(str(e))


def pytest_session(which: str, on: str):
    def body(session: nox.Session) -> None:
        checked(session, pytests.main, which, list(session.posargs))
    body.__doc__ = f"The pytest suite on {on} (args: pytest's, e.g. -k ctr)."
    return body


for _name, _which, _on in [
        ("py-system", "system", "the machine's python3"),
        ("py-3.10", "3.10", "pyenv's CPython 3.10"), ("py-3.11", "3.11", "pyenv's CPython 3.11"),
        ("py-3.12", "3.12", "pyenv's CPython 3.12"), ("py-3.13", "3.13", "pyenv's CPython 3.13"),
        ("py-3.14", "3.14", "Debian sid's CPython 3.14, in its root"),
        ("py-3.15", "3.15", "Debian sid's CPython 3.15, in its root"),
        ("py-ft", "ft", "free-threaded CPython 3.13, the GIL left off"),
        ("soft-only", "soft-only", "the machine's python3, a software-engines-only build"),
        ("py-emulated", "emulated", "the machine's python3 under an x86_64 emulator of the newest extensions")]:
    nox.session(name=_name)(pytest_session(_which, _on))


@nox.session(name="aarch64")
def aarch64_session(session: nox.Session) -> None:
    """The pytest suite on AArch64 under qemu, ARMv8 and software engines (args: hw, soft, then pytest's)."""
    checked(session, aarch64.main, list(session.posargs))


@nox.session(name="ft-compile")
def ft_compile_session(session: nox.Session) -> None:
    """The module compiled for free-threaded 3.14t and 3.15t (args: versions)."""
    checked(session, ft_compile.main, list(session.posargs))


@nox.session(name="sanitize")
def sanitize_session(session: nox.Session) -> None:
    """ASan+UBSan: pytest, the thread stress, and ctest --preset asan (args: --quick)."""
    if session.posargs not in ([], ["--quick"]):
        session.error("usage: nox -s sanitize [-- --quick]")
    checked(session, sanitize.main, session.posargs == ["--quick"])


@nox.session(name="leak-check")
def leak_check_session(session: nox.Session) -> None:
    """Memory and references flat over many calls (args: --quick | --exec-only [RUNS])."""
    checked(session, leak.main, list(session.posargs))


@nox.session(name="tsan-stress")
def tsan_stress_session(session: nox.Session) -> None:
    """ThreadSanitizer stress on 3.13t: a module access may race only with the resize residual (args: --quick).

    Each report is judged by both of its access stacks (tools/tsan.py): a module access paired with 3.13's
    unlocked bytearray resize path is the documented residual, counted by kind; any other report with a module
    frame fails the run, as deliberate races must show beforehand."""
    if session.posargs not in ([], ["--quick"]):
        session.error("usage: nox -s tsan-stress [-- --quick]")
    checked(session, tsan.main, session.posargs == ["--quick"])


@nox.session(name="wheels")
def wheels_session(session: nox.Session) -> None:
    """The wheels built, repaired, checked and tested (args: --short, --out DIR, targets)."""
    checked(session, wheels.main, list(session.posargs))


@nox.session(name="sdist")
def sdist_session(session: nox.Session) -> None:
    """The sdist's contents, twine, the off-Linux configure, and its suite installed (args: python)."""
    checked(session, dist.sdist, list(session.posargs))


@nox.session(name="cibuildwheel")
def cibuildwheel_session(session: nox.Session) -> None:
    """The [tool.cibuildwheel] selection is exactly the intended identifiers."""
    checked(session, dist.cibuildwheel)


@nox.session(name="lint")
def lint_session(session: nox.Session) -> None:
    """clang-format's check of the C++, ruff, shellcheck -x, actionlint and zizmor (args: --fix reformats the C++ in place first)."""
    from tools import lint

    checked(session, lint.main, list(session.posargs))


def typing_check(minor: str) -> None:
    py = pyenv_python(minor)
    if not py:
        raise Missing(f"no pyenv CPython {minor} found")
    vpy = str(venv(BUILD / f"venv-typing-{minor}", py) / "bin/python")
    reqs = [wheels.MYPY] + ([wheels.PYRIGHT] if shutil.which("node") else [])
    run([vpy, "-m", "pip", "install", "-q", *test_requirements(), *reqs])
    run([vpy, "-m", "pip", "install", "-v", ".", f"--config-settings=build-dir=build/skbuild-typing-{minor}",
         "--config-settings=cmake.define.FQ_WERROR=ON"], cwd=REPO)
    # From a copy outside the tree, so that the installed module and stubs are what is checked.
    with tempfile.TemporaryDirectory(prefix="fq-typing.") as d:
        shutil.copytree(REPO / "tests", Path(d) / "tests")
        shutil.copy(REPO / "pyproject.toml", d)
        run([vpy, "-c", IMPORT_CHECK], cwd=d)
        run([vpy, "tests/typecheck/run.py"], cwd=d)


@nox.session(name="typing")
def typing_session(session: nox.Session) -> None:
    """stubtest, mypy --strict and pyright against the installed stubs (args: minor version, default 3.13).
    The wheels session runs the same checks on each x86_64 wheel."""
    checked(session, typing_check, session.posargs[0] if session.posargs else "3.13")


@nox.session(name="arm-model")
def arm_model_session(session: nox.Session) -> None:
    """The AArch64 kernels timed by LLVM's Neoverse models beside OpenSSL's (args: --out FILE, --keep DIR)."""
    checked(session, armmodel.main, list(session.posargs))


@nox.session(name="bench")
def bench_session(session: nox.Session) -> None:
    """The benchmark suite (args: bench/run's, e.g. --quick)."""
    checked(session, lambda: run([REPO / "bench/run", *session.posargs], cwd=REPO))


def diff_volume(args: list[str]) -> None:
    # The module as it installs (pip, Release build), on pyenv's 3.11 where
    # present (cryptography has wheels for it), else the system's python3.
    base = pyenv_python("3.11") or system_python()
    vpy = venv(BUILD / "volume/venv", base) / "bin/python"
    run([vpy, "-m", "pip", "install", "-q", "cryptography", "numpy"])
    run([vpy, "-m", "pip", "install", "-q", ".", "--config-settings=build-dir=build/volume/skbuild"], cwd=REPO)
    # From outside the tree, so that only the installed module is importable.
    start = time.monotonic()
    if run([vpy, REPO / "tests/volume/diff_volume.py", *args], cwd="/", check=False).returncode:
        print(f"\nFAIL: diff-volume ({int(time.monotonic() - start)} s)")
        raise Failure("diff-volume found mismatches")
    print(f"\nPASS: diff-volume, zero mismatches ({int(time.monotonic() - start)} s)")


@nox.session(name="diff-volume")
def diff_volume_session(session: nox.Session) -> None:
    """10^5 random cases per function family against OpenSSL and hashlib; long, not in the test command
    (args: tests/volume/diff_volume.py's, e.g. --cases N --seed S --jobs J --families ige,ctr)."""
    checked(session, diff_volume, list(session.posargs))

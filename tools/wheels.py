"""Builds the binary wheels, repairs each with auditwheel to manylinux_2_17,
checks it (tools/wheel_check.py), installs it into a fresh virtual
environment of its own interpreter and runs the whole pytest suite against
the installed wheel from a copy of tests/ outside the tree; the x86_64
wheels also pass the typing checks (tests/typecheck/run.py: stubtest, mypy
--strict and, where Node.js is, pyright against the installed stubs). Each
wheel is built twice, the second time from a copy of the tree in another
folder (with "src/" in its path), and the two extension modules must be
byte-identical (SOURCE_DATE_EPOCH: the last commit's time unless given).

  (no target)   every wheel (into dist/)
  --short       one per architecture: x86_64-3.13, aarch64-3.11
  --abi3t       the abi3t wheels: x86_64-abi3t, aarch64-abi3t
  --out DIR     the output folder

Targets: x86_64-3.10 ... x86_64-3.13 (pyenv), x86_64-ft (free-threaded 3.13,
scripts/python-build.sh ft), x86_64-3.14 x86_64-3.15 (built against Debian
sid's headers and tested by sid's interpreters in a chroot), x86_64-abi3t
(the stable ABI of 3.15 on, GIL and free-threaded: cp315-abi3.abi3t, built
against sid's 3.15 headers and tested on its 3.15 in the chroot, where the
benchmarks' smoke run goes too, and then once more as a test build that
takes the free-threaded path there), aarch64-3.11 (the bookworm arm64
sysroot, under qemu), aarch64-3.13 (trixie's) and aarch64-abi3t (Debian
sid's arm64 CPython 3.15, scripts/sid-root.sh arm64, under qemu). Ends with
one line per wheel (tag, size, result) and a closing count."""

from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
import tempfile
import traceback
import zipfile
from pathlib import Path

from tools.common import (BUILD, REPO, Failure, IMPORT_CHECK, aarch64_binfmt, aarch64_sysroot, apt_ensure,
                          dist_tools, log, out, pyenv_python, run, setup, sid_cmake_defines, test_requirements,
                          junit_summary, pip_install_test_requirements)

TAG = "wheels"
ALL = ["x86_64-3.10", "x86_64-3.11", "x86_64-3.12", "x86_64-3.13", "x86_64-ft", "x86_64-3.14", "x86_64-3.15",
       "x86_64-abi3t", "aarch64-3.11", "aarch64-3.13", "aarch64-abi3t"]
# One wheel for CPython 3.15 and later, GIL and free-threaded.
ABI3T = "cp315-abi3.abi3t"
SHORT = ["x86_64-3.13", "aarch64-3.11"]
# The test command's abi3t entry.
ABI3T_TARGETS = ["x86_64-abi3t", "aarch64-abi3t"]
# The oldest glibc the wheels are built for; the wheel check holds each
# wheel to this policy.
POLICY = "manylinux_2_17"
MYPY = "mypy==2.4.1"
# pyright runs on Node.js: only where the machine has it (not in the sid root).
PYRIGHT = "pyright==1.1.414"


class Wheels:
    def __init__(self, out_dir: Path):
        self.out = out_dir
        # Build trees and venvs per output folder, so that the test
        # command's short run and a full run do not share them.
        self.work = BUILD / "wheels-work" / out_dir.name
        self.out.mkdir(parents=True, exist_ok=True)
        self.work.mkdir(parents=True, exist_ok=True)
        self.tools = dist_tools()
        self.tool_py = str(self.tools / "bin/python")
        self.env = {"PATH": f"{self.tools}/bin:{os.environ['PATH']}"}  # auditwheel finds patchelf there

    def suite_copy(self) -> Path:
        """A copy of the suite outside the tree, so that only the installed
        module can be imported."""
        d = Path(tempfile.mkdtemp(prefix="fq-wheel-suite."))
        shutil.copytree(REPO / "tests", d / "tests")
        shutil.copy(REPO / "pyproject.toml", d)
        return d

    def raw_build(self, target: str, raw: Path, py: str, *opts: str) -> None:
        """The unrepaired wheel, built from the tree; then built again from a
        copy of the tree's files in another folder, whose path holds "src/"
        as a clone under ~/src would, with another build folder: the two
        extension modules must be the same bytes."""
        other = self.work / f"elsewhere-{target}"
        shutil.rmtree(raw, ignore_errors=True)
        shutil.rmtree(other, ignore_errors=True)
        run([py, "-m", "pip", "wheel", ".", "--no-deps", "-w", raw,
             f"--config-settings=build-dir={self.work}/skbuild-{target}", *opts], cwd=REPO, env=self.env)
        copy = other / "src/fernquartz"
        copy.mkdir(parents=True)
        # The files the first build saw: tracked or not ignored, as they are now.
        files = out(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=REPO).split("\0")
        for name in filter(None, files):
            src = REPO / name
            if src.is_file():
                (copy / name).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(src, copy / name)
        log(TAG, f"{target}: building again in {os.path.relpath(copy, REPO)}")
        run([py, "-m", "pip", "wheel", ".", "--no-deps", "-w", other / "raw",
             f"--config-settings=build-dir={other}/build", *opts], cwd=copy, env=self.env)

        def module(path):
            with zipfile.ZipFile(path) as z:
                name = next(n for n in z.namelist() if n.startswith("fernquartz.") and n.endswith(".so"))
                return name, z.read(name)
        (name, a), (_, b) = module(next(raw.glob("*.whl"))), module(next((other / "raw").glob("*.whl")))
        same = a == b
        print(("PASS" if same else "FAIL") + f" reproducible: {name} built in two folders is "
              + ("the same bytes" if same else "not the same bytes")
              + f" ({len(a)} and {len(b)} bytes, sha256 {hashlib.sha256(a).hexdigest()[:16]})", flush=True)
        if not same:
            raise Failure("the module is not reproducible")
        shutil.rmtree(other)

    def repair(self, raw: Path, prefix: str, arch: str) -> Path:
        """The repaired wheel; old ones of the same interpreter and
        architecture are removed from the output folder first."""
        for old in self.out.glob(f"fernquartz-*-{prefix}-*_{arch}.whl"):
            old.unlink()
        run([self.tools / "bin/auditwheel", "repair", "--plat", "auto", "-w", self.out, *raw.glob("*.whl")],
            env=self.env)
        return next(self.out.glob(f"fernquartz-*-{prefix}-*_{arch}.whl"))

    def check(self, wheel: Path, tag: str) -> None:
        run([self.tool_py, REPO / "tools/wheel_check.py", wheel, tag], env=self.env)

    def pytest_in(self, cwd, tests: str, junit: str, cmd: list[str], host_junit: str | None = None, env=None) -> str:
        """The whole suite in TESTS, run from CWD, its JUnit report written
        to JUNIT as the command sees it, read back from HOST_JUNIT (default
        the same path). No collected test is a failure."""
        host = Path(host_junit or junit)
        host.unlink(missing_ok=True)
        rc = run([*cmd, "-m", "pytest", "-q", "-p", "no:cacheprovider", tests, f"--junit-xml={junit}"], cwd=cwd,
                 check=False, env=env).returncode
        last = junit_summary(host) or "no pytest JUnit report"
        if rc:
            raise Failure(f"pytest exit status {rc}: {last}")
        return last

    def typing(self, cmd: list[str], cwd=None) -> str:
        """tests/typecheck/run.py as CMD runs it; gives its closing line."""
        r = run(cmd, cwd=cwd, capture=True, check=False)
        print(r.stdout, end="")
        if r.returncode:
            raise Failure(f"the typing checks failed (status {r.returncode})")
        return r.stdout.strip().splitlines()[-1]

    # ------------------------------------------------------------ x86_64 ---
    def x86_64(self, target: str) -> tuple[Path, str]:
        v = target.removeprefix("x86_64-")
        ft = v == "ft"
        py = setup("python-build.sh", "ft") if ft else pyenv_python(v)
        if not py:
            raise Failure(f"no pyenv CPython {v}")
        cp, abi = out([py, "-c", 'import sys, sysconfig\nv = "cp%d%d" % sys.version_info[:2]\n'
                                 'print(v, v + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))']).split()
        log(TAG, f"{target}: building with {out([py, '-VV']).splitlines()[0]}")
        raw = self.work / f"raw-{target}"
        self.raw_build(target, raw, py, "--config-settings=cmake.define.FQ_WERROR=ON")
        wheel = self.repair(raw, f"{cp}-{abi}", "x86_64")
        self.check(wheel, f"{cp}-{abi}-{POLICY}_x86_64")
        venv = self.work / f"venv-{target}"
        shutil.rmtree(venv, ignore_errors=True)
        run([py, "-m", "venv", venv])
        vpy = str(venv / "bin/python")
        # As in the pytest sessions: on free-threaded 3.13 a requirement
        # without a wheel for its ABI (cryptography) is left out.
        pip_install_test_requirements(vpy, ft)
        run([vpy, "-m", "pip", "install", "--no-index", "--no-deps", wheel])
        suite = self.suite_copy()
        try:
            run([vpy, "-c", IMPORT_CHECK], cwd=suite)
            detail = self.pytest_in(suite, "tests", f"{suite}/pytest.junit.xml", [vpy])
            if not ft:
                reqs = [MYPY] + ([PYRIGHT] if shutil.which("node") else [])
                run([vpy, "-m", "pip", "install", "-q", *reqs])
                detail += "; " + self.typing([vpy, "tests/typecheck/run.py"], cwd=suite)
        finally:
            shutil.rmtree(suite, ignore_errors=True)
        return wheel, detail

    # ---------------------------------------------- x86_64, CPython 3.14/3.15 ---
    def sid(self, target: str) -> tuple[Path, str]:
        v = target.removeprefix("x86_64-")
        root = setup("sid-root.sh")
        cp = "cp" + v.replace(".", "")
        host_py = pyenv_python("3.13") or shutil.which("python3")
        log(TAG, f"{target}: building against the CPython {v} headers of {root}")
        raw = self.work / f"raw-{target}"
        self.raw_build(target, raw, host_py, f"--config-settings=wheel.tags={cp}-{cp}-linux_x86_64",
                       "--config-settings=cmake.define.FQ_WERROR=ON",
                       *[f"--config-settings=cmake.define.{d}" for d in sid_cmake_defines(root, v)])
        wheel = self.repair(raw, f"{cp}-{cp}", "x86_64")
        self.check(wheel, f"{cp}-{cp}-{POLICY}_x86_64")
        return wheel, self.in_sid_root(root, v, v, wheel)

    def in_sid_root(self, root: str, name: str, v: str, wheel: Path, import_check: str = "",
                    more=None, bench: bool = False) -> str:
        """The wheel tested inside the sid root: a fresh venv of its CPython
        V, the wheel installed, a copy of the suite (and, with BENCH, of the
        benchmarks) run there, and the typing checks; then MORE(run_in,
        vpy, inside, logs), which returns what it adds to the detail."""
        inside = f"/fq-wheel-{self.out.name}-{name}"
        shutil.rmtree(root + inside, ignore_errors=True)
        os.makedirs(root + inside + "/suite")
        shutil.copy(wheel, root + inside)
        shutil.copytree(REPO / "tests", root + inside + "/suite/tests")
        if bench:
            shutil.copytree(REPO / "bench", root + inside + "/suite/bench", ignore=shutil.ignore_patterns("results"))
        shutil.copy(REPO / "pyproject.toml", root + inside + "/suite/")
        vpy = f"{inside}/venv/bin/python"
        chroot = ["chroot", root]
        logs = Path(tempfile.mkdtemp(prefix="fq-wheel-log."))
        try:
            run([*chroot, f"/usr/bin/python{v}", "-m", "venv", f"{inside}/venv"])
            run([*chroot, vpy, "-m", "pip", "install", "-q", *test_requirements()])
            run([*chroot, vpy, "-m", "pip", "install", "--no-index", "--no-deps", f"{inside}/{wheel.name}"])
            run([*chroot, vpy, "-c", IMPORT_CHECK + import_check + 'print("in the sid root")'])
            detail = self.pytest_in(logs, f"{inside}/suite/tests", f"{inside}/pytest.junit.xml", [*chroot, vpy],
                                    host_junit=f"{root}{inside}/pytest.junit.xml")
            run([*chroot, vpy, "-m", "pip", "install", "-q", MYPY])
            detail += "; " + self.typing([*chroot, vpy, f"{inside}/suite/tests/typecheck/run.py"])
            if more:
                detail += more(chroot, vpy, inside, logs)
        finally:
            shutil.rmtree(logs, ignore_errors=True)
            shutil.rmtree(root + inside, ignore_errors=True)
        return detail + " (sid chroot)"

    # ------------------------------------------- x86_64, the stable ABI (abi3t) ---
    def abi3t(self, target: str) -> tuple[Path, str]:
        root = setup("sid-root.sh")
        host_py = pyenv_python("3.13") or shutil.which("python3")
        headers = [f"--config-settings=cmake.define.{d}" for d in sid_cmake_defines(root, "3.15")
                   if not d.startswith("FQ_EXT_SUFFIX=")]
        # Both tags written out in the WHEEL file; the name compresses them.
        opts = ["--config-settings=wheel.tags=cp315-abi3-linux_x86_64;cp315-abi3t-linux_x86_64",
                "--config-settings=cmake.define.FQ_WERROR=ON", "--config-settings=cmake.define.FQ_ABI3T=ON", *headers]
        log(TAG, f"{target}: building the abi3t module against the CPython 3.15 headers of {root}")
        raw = self.work / f"raw-{target}"
        self.raw_build(target, raw, host_py, *opts)
        wheel = self.repair(raw, ABI3T, "x86_64")
        self.check(wheel, f"{ABI3T}-{POLICY}_x86_64")
        # The same module but for the one define that makes it take the
        # free-threaded path (holding bytearray exports) on a GIL interpreter.
        claim = self.work / f"claim-{target}"
        shutil.rmtree(claim, ignore_errors=True)
        run([host_py, "-m", "pip", "wheel", ".", "--no-deps", "-w", claim,
             f"--config-settings=build-dir={self.work}/skbuild-{target}-claim", *opts,
             "--config-settings=cmake.define.FQ_TEST_CLAIM_FREE_THREADED=ON"], cwd=REPO, env=self.env)
        claim_wheel = next(claim.glob("*.whl"))

        def more(chroot, vpy, inside, logs) -> str:
            # The benchmarks' smoke run on the installed wheel: every
            # per-call benchmark once, beside its peers.
            run([*chroot, vpy, "-m", "pip", "install", "-q", "pycryptodome"])
            run([*chroot, vpy, f"{inside}/suite/bench/calls.py", "--quick", "--out", f"{inside}/calls.json"])
            # The free-threaded path by the same binary but for the define
            # (a wheel of the same name: a folder of its own).
            os.makedirs(root + inside + "/claim")
            shutil.copy(claim_wheel, root + inside + "/claim")
            run([*chroot, vpy, "-m", "pip", "install", "--no-index", "--no-deps", "--force-reinstall",
                 f"{inside}/claim/{claim_wheel.name}"])
            claimed = self.pytest_in(logs, f"{inside}/suite/tests", f"{inside}/pytest-claim.junit.xml", [*chroot, vpy],
                                     host_junit=f"{root}{inside}/pytest-claim.junit.xml",
                                     env={"FQ_TESTS_CLAIMED_FREE_THREADED": "1"})
            return f"; bench smoke run passed; as on a free-threaded interpreter: {claimed}"

        return wheel, self.in_sid_root(root, "abi3t", "3.15", wheel,
                                       'assert fernquartz.__file__.endswith("/fernquartz.abi3t.so")\n', more, bench=True)

    # ------------------------------------------------------------ AArch64 ---
    def aarch64(self, target: str) -> tuple[Path, str]:
        v = target.removeprefix("aarch64-")
        apt_ensure("g++-aarch64-linux-gnu", "binutils-aarch64-linux-gnu", "qemu-user-static")
        if v == "abi3t":
            # Debian sid's arm64 CPython 3.15 (scripts/sid-root.sh arm64):
            # its headers for the build, the interpreter for the suite.
            suite, sysroot, pyver = "sid", setup("sid-root.sh", "arm64"), "3.15"
            facts = {"TARGET_INCLUDE_DIR": f"{sysroot}/usr/include/python3.15",
                     "TARGET_PYCONFIG_DIR": f"{sysroot}/usr/include/aarch64-linux-gnu/python3.15"}
            tag = ABI3T
            target_opts = ["--config-settings=wheel.tags=cp315-abi3-linux_aarch64;cp315-abi3t-linux_aarch64",
                           "--config-settings=cmake.define.FQ_ABI3T=ON"]
            guest_py = f"{sysroot}/usr/bin/python3.15"
            host_py = pyenv_python("3.13") or shutil.which("python3")
        else:
            suite = {"3.11": "bookworm", "3.13": "trixie"}[v]
            host = out(["bash", "-c", '. /etc/os-release; echo "$VERSION_CODENAME"'])
            sysroot, facts = aarch64_sysroot(None if suite == host else suite)
            pyver = facts["TARGET_PYTHON_VERSION"]
            if not pyver.startswith(v + "."):
                raise Failure(f"the {suite} sysroot has Python {pyver}, not {v}")
            cp = "cp" + v.replace(".", "")
            tag = f"{cp}-{cp}"
            target_opts = [f"--config-settings=wheel.tags={cp}-{cp}-linux_aarch64",
                           f"--config-settings=cmake.define.FQ_EXT_SUFFIX={facts['TARGET_EXT_SUFFIX']}"]
            guest_py = f"{sysroot}/usr/bin/python3"
            # The build runs on the host; only the tag, headers and suffix are
            # the target's. A host interpreter of the same version keeps the
            # build tools' view of the language the same.
            host_py = pyenv_python(v) or shutil.which("python3")
        log(TAG, f"{target}: cross-building against the {suite} sysroot (Python {pyver})")
        raw = self.work / f"raw-{target}"
        self.raw_build(target, raw, host_py, *target_opts,
                       f"--config-settings=cmake.toolchain-file={REPO}/cmake/aarch64-linux-gnu.cmake",
                       "--config-settings=cmake.define.FQ_WERROR=ON",
                       f"--config-settings=cmake.define.FQ_PYTHON_INCLUDE_DIR={facts['TARGET_INCLUDE_DIR']};"
                       f"{facts['TARGET_PYCONFIG_DIR']}",
                       f"--config-settings=cmake.define.CMAKE_CXX_FLAGS=-idirafter {sysroot}/usr/include")
        wheel = self.repair(raw, tag, "aarch64")
        self.check(wheel, f"{tag}-{POLICY}_aarch64")
        binfmt = aarch64_binfmt()

        def guest(envs: dict[str, str], cmd: list[str]):
            if binfmt:
                return ["env", "-u", "PYTHONHOME", f"QEMU_LD_PREFIX={sysroot}",
                        *[f"{k}={val}" for k, val in envs.items()], *cmd]
            return ["env", "-u", "PYTHONHOME", "qemu-aarch64-static", "-L", sysroot,
                    *[a for k, val in envs.items() for a in ("-E", f"{k}={val}")], *cmd]
        # The sysroot's pytest and numpy come in through the system site;
        # the wheel goes in with the sysroot's own pip, run from its wheel
        # file, which also checks that the tag is one this interpreter installs.
        venv = self.work / f"venv-{target}"
        shutil.rmtree(venv, ignore_errors=True)
        run(guest({}, [guest_py, "-m", "venv", "--without-pip", "--system-site-packages", venv]))
        pips = sorted(Path(sysroot, "usr/share/python-wheels").glob("pip-*.whl"))
        if not pips:
            raise Failure("no pip wheel in the sysroot")
        run(guest({}, [f"{venv}/bin/python", f"{pips[-1]}/pip", "install", "--no-index", "--no-deps",
                       "--no-cache-dir", wheel]))
        suite_dir = self.suite_copy()
        try:
            run(guest({"PYTHONDONTWRITEBYTECODE": "1"}, [f"{venv}/bin/python", "-c", IMPORT_CHECK]), cwd=suite_dir)
            envs = {"FQ_TESTS_EMULATED": "1", "PYTHONDONTWRITEBYTECODE": "1",
                    "FQ_TESTS_NO_CHILD_INTERPRETER": "0" if binfmt else "1"}
            detail = self.pytest_in(suite_dir, "tests", f"{suite_dir}/pytest.junit.xml",
                                    guest(envs, [f"{venv}/bin/python"]))
        finally:
            shutil.rmtree(suite_dir, ignore_errors=True)
        return wheel, detail + " (qemu)"


def main(args: list[str]) -> None:
    out_dir = REPO / "dist"
    targets: list[str] = []
    it = iter(args)
    for a in it:
        if a == "--short":
            targets = list(SHORT)
        elif a == "--abi3t":
            targets = list(ABI3T_TARGETS)
        elif a == "--out":
            out_dir = Path(next(it))
            out_dir = out_dir if out_dir.is_absolute() else REPO / out_dir
        elif a in ALL:
            targets.append(a)
        else:
            raise Failure(f"unknown target {a}: one of --short, --out DIR, {' '.join(ALL)}")
    targets = targets or list(ALL)
    # Archive times from the last commit, unless the caller gives them.
    if "SOURCE_DATE_EPOCH" not in os.environ:
        r = subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=REPO, capture_output=True, text=True)
        os.environ["SOURCE_DATE_EPOCH"] = r.stdout.strip() if r.returncode == 0 and r.stdout.strip() else "315532800"
    w = Wheels(out_dir)
    failed = 0
    summary = []
    for target in targets:
        try:
            if target in ("x86_64-3.14", "x86_64-3.15"):
                wheel, detail = w.sid(target)
            elif target == "x86_64-abi3t":
                wheel, detail = w.abi3t(target)
            elif target.startswith("x86_64-"):
                wheel, detail = w.x86_64(target)
            else:
                wheel, detail = w.aarch64(target)
            summary.append(f"PASS {target}: {wheel.name} ({wheel.stat().st_size // 1024} KiB; {detail})")
        except Exception as e:  # one target's failure still lets the others run
            if not isinstance(e, Failure):
                traceback.print_exc()
            failed += 1
            summary.append(f"FAIL {target} ({e}; see the output above)")
    print()
    print(f"Wheels in {os.path.relpath(out_dir, REPO)}:")
    for line in summary:
        print("  " + line)
    print(f"wheels: {len(targets) - failed} passed, {failed} failed")
    if failed:
        raise Failure(f"{failed} wheel(s) failed")

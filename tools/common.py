"""What the check sessions share: running commands, the notes and counts the
test command's summary shows, the set-up scripts' interpreters, venvs,
locks, CMake's generator, and apt installs of missing packages.

Five of these are the set-up scripts' too, and exist only here: scripts/lib.sh
runs them as

  python3 tools/common.py venv DIR BASE      prints DIR (venv below)
  python3 tools/common.py pyenv-python MINOR prints it; status 1 when none
  python3 tools/common.py cmake-generator    prints it
  python3 tools/common.py apt-ensure PKG...
  python3 tools/common.py lock-fd FD WHAT    locks the caller's open file FD

with their progress on stderr, stdout holding only the answer."""

from __future__ import annotations

import fcntl
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BUILD = REPO / "build"
# The machine cache of the set-up scripts; its default is in scripts/cache-dir.txt.
CACHE = Path(os.environ.get("FQ_CACHE") or (REPO / "scripts" / "cache-dir.txt").read_text().strip())


def usable_cores() -> int:
    """The cores this process may run on (as nproc counts them: a CPU
    affinity mask, taskset or a container's cpuset, is respected)."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


CORES = usable_cores()
ON_CI = os.environ.get("CI") == "true"


class Failure(Exception):
    """A check failed; the message says which and why."""


class Missing(Exception):
    """A prerequisite is missing: a skip off CI, a failure on CI."""


def log(tag: str, text: str) -> None:
    print(f"[{tag}] {text}", file=sys.stderr, flush=True)


def note(text: str) -> None:
    """The summary's note for the running entry (nothing when run alone)."""
    path = os.environ.get("FQ_STAGE_NOTE")
    if path:
        Path(path).write_text(text + "\n")


def run(cmd, *, cwd=None, env=None, check=True, capture=False, stdout=None, stderr=None, quiet=False):
    """Runs CMD (a list), echoed first; raises Failure on a non-zero status
    when CHECK. ENV adds to (or, with a None value, removes from) the
    environment."""
    cmd = [str(c) for c in cmd]
    full = dict(os.environ)
    for k, v in (env or {}).items():
        if v is None:
            full.pop(k, None)
        else:
            full[k] = str(v)
    if not quiet:
        print("+ " + shlex.join(cmd), flush=True)
    r = subprocess.run(cmd, cwd=cwd, env=full, text=True,
                       stdout=subprocess.PIPE if capture else stdout,
                       stderr=stderr, stdin=subprocess.DEVNULL)
    if check and r.returncode != 0:
        raise Failure(f"{cmd[0]} exited with status {r.returncode}")
    return r


def out(cmd, **kw) -> str:
    """CMD's standard output, stripped."""
    return run(cmd, capture=True, quiet=True, **kw).stdout.strip()


def setup(script: str, *args: str) -> str:
    """Runs a set-up script of scripts/ (progress on stderr) and gives the
    last line of its stdout: the interpreter, root or emulator it made."""
    lines = out([REPO / "scripts" / script, *args]).splitlines()
    if not lines:
        raise Failure(f"scripts/{script} {' '.join(args)} printed nothing")
    return lines[-1]


def setup_lines(script: str, *args: str) -> list[str]:
    return out([REPO / "scripts" / script, *args]).splitlines()


def lock_fd(fd: int, what: str) -> None:
    """Takes an exclusive lock on the open file FD; says that it waits for
    WHAT when it has to. The lock belongs to the open file, so a shell that
    passes its descriptor here holds it until it closes that (lib.sh's
    fq_lock_file)."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        log("lock", f"waiting for {what}")
        fcntl.flock(fd, fcntl.LOCK_EX)


def lock(path: Path, what: str):
    """Holds an exclusive lock on PATH until the returned file is closed (or
    the process ends)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    f = open(path, "w")
    lock_fd(f.fileno(), what)
    return f


def apt_ensure(*packages: str) -> None:
    """Installs those of PACKAGES that are missing (parallel entries wait on
    dpkg's lock instead of failing on it)."""
    missing = [p for p in packages
               if subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", p], capture_output=True,
                                 text=True).stdout != "installed"]
    if not missing:
        return
    base = ["apt-get", "-q", "-y", "-o", "DPkg::Lock::Timeout=900", "-o", "Dpkg::Options::=--force-confdef",
            "-o", "Dpkg::Options::=--force-confold"]
    env = {"DEBIAN_FRONTEND": "noninteractive"}
    log("apt", "apt-get install " + " ".join(missing))
    # A fresh machine may come with stale or no package lists: update once.
    if run(base + ["install", "--no-install-recommends", *missing], env=env, check=False, stdout=sys.stderr).returncode:
        run(base + ["update"], env=env, stdout=sys.stderr)
        run(base + ["install", "--no-install-recommends", *missing], env=env, stdout=sys.stderr)


def cmake_generator() -> str:
    ninja = shutil.which("ninja")
    if ninja and subprocess.run([ninja, "--version"], capture_output=True).returncode == 0:
        return "Ninja"
    return "Unix Makefiles"


def cmake_fresh(tree: Path, generator: str) -> None:
    """Removes a build folder made with another generator, which cannot be
    reconfigured in place."""
    cache = tree / "CMakeCache.txt"
    if cache.is_file() and f"CMAKE_GENERATOR:INTERNAL={generator}\n" not in cache.read_text(errors="replace"):
        shutil.rmtree(tree)


def keep_going(generator: str) -> list[str]:
    return ["-k", "0"] if generator == "Ninja" else ["-k"]


def pyenv_python(minor: str) -> str | None:
    """The highest pyenv release of a minor version (no free-threaded or dev
    builds), or None."""
    try:
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
    except FileNotFoundError:
        root = ""
    root = root or os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = [p for p in glob.glob(f"{root}/versions/{minor}.*") if re.fullmatch(rf"{re.escape(minor)}\.\d+", os.path.basename(p))]
    found.sort(key=lambda p: [int(x) for x in os.path.basename(p).split(".")])
    if found and os.access(f"{found[-1]}/bin/python{minor}", os.X_OK):
        return f"{found[-1]}/bin/python{minor}"
    return None


def system_python() -> str:
    """Debian's python3 (pyenv's shims only repeat pyenv's 3.11), with venv
    and headers installed where missing."""
    if os.access("/usr/bin/python3", os.X_OK):
        v = out(["/usr/bin/python3", "-c", 'import sys; print("%d.%d" % sys.version_info[:2])'])
        apt_ensure("python3-venv", f"python{v}-venv", "python3-dev")
        return "/usr/bin/python3"
    return shutil.which("python3") or sys.executable


def venv(path: Path, base: str) -> Path:
    """PATH, a venv of the interpreter BASE, made anew when BASE has changed
    since (another version, or rebuilt elsewhere)."""
    want = out([base, "-c", "import sys; print(sys.executable, sys.version.split()[0], sys.abiflags)"])
    stamp = path / ".fq-base"
    have = stamp.read_text().strip() if stamp.is_file() else ""
    if have != want or subprocess.run([path / "bin/python", "-c", ""], capture_output=True).returncode:
        shutil.rmtree(path, ignore_errors=True)
        if run([base, "-m", "venv", path], check=False, stderr=subprocess.DEVNULL).returncode:
            # Debian ships venv (ensurepip) separately.
            v = out([base, "-c", 'import sys; print("%d.%d" % sys.version_info[:2])'])
            try:
                apt_ensure("python3-venv", f"python{v}-venv")
            except Failure:
                pass
            shutil.rmtree(path, ignore_errors=True)
            run([base, "-m", "venv", path])
        stamp.write_text(want + "\n")
    return path


def test_requirements() -> list[str]:
    """The project's own "test" extra."""
    import tomllib  # 3.11 on; the set-up helpers above run on older ones too

    with open(REPO / "pyproject.toml", "rb") as f:
        return list(tomllib.load(f)["project"]["optional-dependencies"]["test"])


def pinned_tools(name: str, requirements: str, what: str) -> Path:
    """build/venv-NAME with the pinned tools of tools/REQUIREMENTS, made
    again when that file changes, under a lock (parallel entries share it)."""
    path = BUILD / f"venv-{name}"
    reqs = REPO / "tools" / requirements
    stamp = path / ".fq-requirements"
    held = lock(BUILD / f".venv-{name}.lock", f"another install of the {what}")
    try:
        if not stamp.is_file() or stamp.read_bytes() != reqs.read_bytes() or not (path / "bin/python").exists():
            shutil.rmtree(path, ignore_errors=True)
            log(name, f"making {path.relative_to(REPO)}")
            run([sys.executable, "-m", "venv", path], stdout=sys.stderr)
            run([path / "bin/python", "-m", "pip", "install", "-q", "-r", reqs])
            shutil.copy(reqs, stamp)
    finally:
        held.close()
    return path


def dist_tools() -> Path:
    """build/venv-dist-tools with the pinned tools of tools/dist-requirements.txt."""
    return pinned_tools("dist-tools", "dist-requirements.txt", "distribution tools")


def junit_counts(path: Path) -> tuple[int, int, int, int, list[str]]:
    """(total, passed, skipped, failed, names of the cases that did not
    pass) from a JUnit report (ctest --output-junit, pytest --junit-xml)."""
    counts = {"passed": 0, "skipped": 0, "failed": 0}
    others = []
    for case in ET.parse(path).getroot().iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            outcome = "failed"
        elif case.find("skipped") is not None:
            outcome = "skipped"
        elif case.get("status", "run") == "run":
            outcome = "passed"
        else:  # ctest: notrun, disabled, or a fault without a failure element
            outcome = "failed"
        counts[outcome] += 1
        if outcome != "passed":
            name, cls = case.get("name"), case.get("classname")
            others.append(f"  {name if cls in (None, name) else cls + '::' + name}: {outcome}")
    return sum(counts.values()), counts["passed"], counts["skipped"], counts["failed"], others


def junit_summary(path: Path) -> str | None:
    """"N passed, N skipped, N failed of TOTAL", or None when the report is
    missing or holds no test."""
    if not path.is_file() or path.stat().st_size == 0:
        return None
    try:
        total, passed, skipped, failed, _ = junit_counts(path)
    except ET.ParseError:
        return None
    if total == 0:
        return None
    return f"{passed} passed, {skipped} skipped, {failed} failed of {total}"


def sid_cmake_defines(root: str, v: str) -> list[str]:
    """The CMake definitions that build the module against the CPython V
    headers of the sid root instead of a host interpreter's; the root's C
    headers only after the host's, for what Python.h includes."""
    return [f"FQ_PYTHON_INCLUDE_DIR={root}/usr/include/python{v};{root}/usr/include/x86_64-linux-gnu/python{v}",
            f"FQ_EXT_SUFFIX=.cpython-{v.replace('.', '')}-x86_64-linux-gnu.so",
            f"CMAKE_CXX_FLAGS=-idirafter {root}/usr/include"]


def aarch64_binfmt() -> bool:
    """Registers qemu-aarch64 with binfmt_misc, so that an emulated
    interpreter can start emulated children; False when it cannot be, and
    callers run the guest through qemu-aarch64-static."""
    misc = Path("/proc/sys/fs/binfmt_misc")
    if not (misc / "register").exists():
        subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", str(misc)], capture_output=True)
    if (misc / "qemu-aarch64").exists():
        return True
    conf = Path("/usr/lib/binfmt.d/qemu-aarch64.conf")
    if not (os.access(misc / "register", os.W_OK) and conf.is_file()):
        return False
    try:
        (misc / "register").write_bytes(conf.read_bytes())
    except OSError:
        pass  # a parallel entry registered it first
    return (misc / "qemu-aarch64").exists()


def aarch64_sysroot(suite: str | None = None) -> tuple[str, dict[str, str]]:
    """The AArch64 sysroot (scripts/aarch64-sysroot.sh) and its TARGET_* facts."""
    lines = setup_lines("aarch64-sysroot.sh", *([suite] if suite else []))
    facts = dict(line.split("=", 1) for line in lines[:-1] if line.startswith("TARGET_"))
    return lines[-1], facts


def sysconfig_of(py: str) -> tuple[str, str]:
    """The include folder and extension suffix of the interpreter PY."""
    include, suffix = out([py, "-c", 'import sysconfig; print(sysconfig.get_paths()["include"]); '
                                     'print(sysconfig.get_config_var("EXT_SUFFIX"))']).splitlines()
    return include, suffix


BUILD_REQUIREMENTS = REPO / "tools" / "build-requirements.txt"


def session_requirements(py: str, free_threaded: bool) -> None:
    """The test extra and the pinned build tools (tools/build-requirements.txt)
    in the venv of PY, installed again only when either list has changed: a
    repeated run spends no time on pip's resolver."""
    stamp = Path(out([py, "-c", "import sys; print(sys.prefix)"])) / ".fq-session-requirements"
    want = "\n".join(test_requirements()) + "\n" + BUILD_REQUIREMENTS.read_text()
    if stamp.is_file() and stamp.read_text() == want:
        return
    stamp.unlink(missing_ok=True)
    run([py, "-m", "pip", "install", "-q", "-r", BUILD_REQUIREMENTS])
    pip_install_test_requirements(py, free_threaded)
    stamp.write_text(want)


def incremental_build_options(build_dir: str) -> list[str]:
    """pip's options that build the module in the venv's own environment
    (session_requirements installed the tools) into the kept BUILD_DIR of
    the tree: an unchanged tree rebuilds nothing, a changed .cpp rebuilds
    its object and relinks. An isolated build would give CMake a new path
    each time, and scikit-build-core would then clear the folder."""
    return ["--no-build-isolation", "--no-deps", f"--config-settings=build-dir={build_dir}"]


def pip_install_test_requirements(py: str, free_threaded: bool) -> None:
    """The test extra; on the free-threaded interpreter a requirement with no
    wheel for its ABI is left out (cryptography's cffi does not build for
    free-threaded 3.13), and the tests that need it skip."""
    reqs = test_requirements()
    if run([py, "-m", "pip", "install", "-q", *reqs], check=not free_threaded).returncode == 0:
        return
    for req in reqs:
        if run([py, "-m", "pip", "install", "-q", "--only-binary=:all:", req], check=False).returncode:
            print(f"note: {req} does not install on this interpreter; tests that need it skip")


class Verdicts:
    """The parts of a check, each "ok" or "FAIL" with its details, and the
    closing table: "NAME: PASS" or "NAME: FAIL" last."""

    def __init__(self, tag: str):
        self.tag = tag
        self.result: dict[str, str] = {}
        self.detail: dict[str, str] = {}

    def fail(self, part: str, text: str) -> None:
        self.result[part] = "FAIL"
        self.detail[part] = (self.detail[part] + "; " if self.detail.get(part) else "") + text
        log(self.tag, f"{part}: {text}")

    def done(self, part: str, detail: str) -> None:
        """DETAIL first, then any failures already recorded; ok when none."""
        self.detail[part] = detail + ("; " + self.detail[part] if self.detail.get(part) else "")
        self.result.setdefault(part, "ok")

    def close(self, title: str, parts: list[str], width: int, seconds: float) -> None:
        print()
        print(title)
        for part in parts:
            print(f"  {part:<{width}} {self.result.get(part, 'FAIL'):<4} {self.detail.get(part, '')}")
        print(f"  time: {int(seconds)}s")
        if any(self.result.get(part) != "ok" for part in parts):
            print(f"{self.tag}: FAIL")
            raise Failure(f"{self.tag} failed")
        print(f"{self.tag}: PASS")


IMPORT_CHECK = """
import sys, fernquartz
assert fernquartz.__file__.startswith(sys.prefix + "/"), fernquartz.__file__
print("importing", fernquartz.__file__)
"""


def main(argv: list[str]) -> int:
    """The set-up scripts' entry (see the module's docstring)."""
    answer = os.dup(1)
    os.dup2(2, 1)  # progress, ours and the commands', to stderr
    sys.stdout = sys.stderr
    try:
        match argv:
            case ["venv", path, base]:
                result = str(venv(Path(path), base))
            case ["pyenv-python", minor]:
                result = pyenv_python(minor)
                if result is None:
                    return 1
            case ["cmake-generator"]:
                result = cmake_generator()
            case ["apt-ensure", *packages]:
                apt_ensure(*packages)
                return 0
            case ["lock-fd", fd, what]:
                lock_fd(int(fd), what)
                return 0
            case _:
                print(__doc__)
                return 2
    except Failure as e:
        log("setup", f"error: {e}")
        return 1
    os.write(answer, (result + "\n").encode())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The lint gate: the C++ and C sources against the one .clang-format at the
root (clang-format --dry-run --Werror), the Python with ruff check (its
settings in pyproject.toml), the bash with shellcheck -x, and the hosted-CI
workflows (.github/workflows/) with actionlint (which runs shellcheck on
their scripts) and zizmor (offline, settings in .github/zizmor.yml). It
looks at every file git knows of or would add (tracked, or untracked and
not ignored).

  nox -s lint              check
  nox -s lint -- --fix     reformat the C++ and C in place, apply ruff's safe
                           fixes, then check

clang-format and shellcheck are Debian's (clang-format-19, the newest that
Debian 12 ships; shellcheck 0.9), installed when missing; ruff, actionlint and zizmor are
pinned in tools/lint-requirements.txt and live in build/venv-lint. A formatter's
output changes between major versions, so the check runs only the one
named here."""

from __future__ import annotations

import difflib
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from tools.common import REPO, Failure, Missing, Verdicts, apt_ensure, log, note, out, pinned_tools, run

TAG = "lint"
CLANG_FORMAT = "clang-format-19"
CLANG_FORMAT_MAJOR = "19"
CXX_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inc")
WORKFLOWS = ".github/workflows/"
ZIZMOR_CONFIG = ".github/zizmor.yml"
FILE = object()  # in a control's command: the path of its input, written to a file
PY_SUFFIXES = (".py", ".pyi")
# Lines of a failing tool's report that the log shows (the tool run by hand shows all).
SHOWN = 60


def tree_files() -> list[str]:
    """The files git tracks or would add, relative to the root, that exist."""
    try:
        listed = out(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=REPO)
    except (Failure, FileNotFoundError) as e:
        raise Missing(f"the lint gate needs a git work tree ({e})") from None
    return sorted({f for f in listed.split("\0") if f and (REPO / f).is_file()})


def shebang(path: Path) -> str:
    try:
        with open(path, "rb") as f:
            first = f.readline(200)
    except OSError:
        return ""
    return first.decode(errors="replace") if first.startswith(b"#!") else ""


def interpreter(name: str) -> str:
    """The program an extension-less file's shebang names ("bash",
    "python3"), or ""."""
    if "." in Path(name).name:
        return ""
    words = shebang(REPO / name).removeprefix("#!").split()
    if not words:
        return ""
    return Path(words[1] if Path(words[0]).name == "env" and len(words) > 1 else words[0]).name


def split_files(files: list[str]) -> tuple[list[str], list[str], list[str]]:
    cxx = [f for f in files if f.endswith(CXX_SUFFIXES)]
    py = [f for f in files if f.endswith(PY_SUFFIXES) or interpreter(f).startswith("python")]
    sh = [f for f in files if f.endswith(".sh") or interpreter(f) in ("bash", "sh")]
    return cxx, py, sh


def shown(text: str) -> str:
    lines = text.rstrip().splitlines()
    if len(lines) <= SHOWN:
        return "\n".join(lines)
    return "\n".join(lines[:SHOWN] + [f"... and {len(lines) - SHOWN} more lines"])


def clang_format() -> str:
    if not shutil.which(CLANG_FORMAT):
        apt_ensure(CLANG_FORMAT)
    version = out([CLANG_FORMAT, "--version"])
    if f"version {CLANG_FORMAT_MAJOR}." not in version:
        raise Failure(f"{CLANG_FORMAT} reports {version!r}")
    log(TAG, version)
    return CLANG_FORMAT


def shellcheck() -> str:
    if not shutil.which("shellcheck"):
        apt_ensure("shellcheck")
    log(TAG, "shellcheck " + next((line.split()[-1] for line in out(["shellcheck", "--version"]).splitlines()
                                   if line.startswith("version:")), "(no version)"))
    return "shellcheck"


def pinned() -> Path:
    """build/venv-lint, with the pinned ruff, actionlint and zizmor (tools/lint-requirements.txt)."""
    return pinned_tools("lint", "lint-requirements.txt", "lint tools")


def zizmor_cmd(tool: Path) -> list:
    # Offline: no token, no network; the online audits (impostor commits, known-vulnerable actions) need both.
    return [tool, "--offline", "--no-progress", "--config", ZIZMOR_CONFIG, "--format", "plain"]


def batches(files: list[str], size: int = 200):
    for i in range(0, len(files), size):
        yield files[i:i + size]


def flags(cmd: list, text: str) -> bool:
    """Whether the check CMD, given TEXT on its standard input (or, where CMD
    names FILE, in a file of a workflow folder), finds fault."""
    with tempfile.TemporaryDirectory(prefix="fq-lint.") as d:
        path = Path(d) / WORKFLOWS / "control.yml"
        path.parent.mkdir(parents=True)
        path.write_text(text)
        cmd = [path if c is FILE else c for c in cmd]
        return subprocess.run([str(c) for c in cmd], cwd=REPO, input=text, capture_output=True,
                              text=True).returncode != 0


def controls(cf: str, rf: Path, sc: str, al: Path, zz: Path, v: Verdicts) -> None:
    """Each tool finds a planted fault and passes its clean twin, with the
    tree's settings: a gate that checks nothing (a style file not found, a
    setting not read) fails here instead of passing."""
    wide = "int f(int a) { return g(a, 1000000, 2000000, 3000000, 4000000, 5000000, 6000000, 7000000, 8000000); }\n"
    cases = [
        # 101 columns: clean at the tree's 120, a fault at clang-format's own default of 80.
        ("clang-format", [cf, "--style=file", f"--assume-filename={REPO}/src/control.cpp", "--dry-run", "--Werror"],
         "int  x = 1;\n", wide),
        # Trailing blanks are a finding only under the tree's selection of rules (ruff's own leaves W out).
        ("ruff", [rf, "check", "--no-cache", "--stdin-filename", "tools/control.py", "-"],
         "import os\n\nl = os.sep \n", "import os\n\nl = os.sep\n"),
        ("shellcheck", [sc, "-s", "bash", "-"], 'rm -rf $1/build\n', 'rm -rf "$1/build"\n'),
        # A matrix value that no matrix defines.
        ("actionlint", [al, "-stdin-filename", f"{WORKFLOWS}control.yml", "-"],
         WORKFLOW_CONTROL.format(step='run: echo "${{ matrix.arch }}"'),
         WORKFLOW_CONTROL.format(step='run: echo "$GITHUB_REF"')),
        # An issue's title expanded into a script, under the tree's settings
        # (zizmor reads them for files, not for its standard input);
        # and a third-party action pinned to a tag, which those settings do
        # not accept (they accept tag pins of the tree's own few actions).
        ("zizmor", [*zizmor_cmd(zz), FILE],
         WORKFLOW_CONTROL.format(step='run: echo "${{ github.event.issue.title }}"'),
         WORKFLOW_CONTROL.format(step='run: echo "$TITLE"\n        env:\n          TITLE: ${{ github.event.issue.title }}')),
        ("zizmor", [*zizmor_cmd(zz), FILE], WORKFLOW_CONTROL.format(step="uses: example/some-action@v1"),
         WORKFLOW_CONTROL.format(step="uses: actions/cache@v4\n        with:\n          path: build\n          key: k")),
    ]
    missed = [name for name, cmd, bad, good in cases if not flags(cmd, bad) or flags(cmd, good)]
    if missed:
        v.fail("controls", "a planted fault missed or a clean input refused by " + ", ".join(missed))
    v.done("controls", "each tool flags a planted fault and passes its clean twin")


WORKFLOW_CONTROL = """on: issues
permissions: {{}}
jobs:
  control:
    runs-on: ubuntu-24.04
    permissions: {{}}
    steps:
      - {step}
"""


def check_workflows(al: Path, zz: Path, files: list[str], v: Verdicts) -> None:
    workflows = [f for f in files if f.startswith(WORKFLOWS) and f.endswith((".yml", ".yaml"))]
    for part, cmd in (("actionlint", [al]), ("zizmor", zizmor_cmd(zz))):
        if none_found(workflows, part, v):
            continue
        r = run([*cmd, *workflows], cwd=REPO, check=False, capture=True, quiet=True)
        if r.returncode:
            print(shown(r.stdout))
            v.fail(part, f"findings (exit status {r.returncode})")
        v.done(part, f"{len(workflows)} workflows")


def check_cxx(tool: str, files: list[str], all_files: list[str], v: Verdicts) -> None:
    # One style for the tree: a second style file would quietly override it below its folder.
    styles = [f for f in all_files if Path(f).name in (".clang-format", "_clang-format")]
    if styles != [".clang-format"]:
        v.fail("clang-format", f"want the one style file .clang-format at the root, have {styles}")
    if none_found(files, "clang-format", v):
        return
    bad: set[str] = set()
    for part in batches(files):
        r = subprocess.run([tool, "--style=file", "--dry-run", "--Werror", *part], cwd=REPO, capture_output=True,
                           text=True)
        for line in (r.stdout + r.stderr).splitlines():
            head = line.split(":", 1)[0]
            if head in part and ": error:" in line:
                bad.add(head)
        if r.returncode and not bad.intersection(part):
            v.fail("clang-format", f"exit status {r.returncode}")
    if bad:
        # What the fix would change, as a diff: plainer than the warnings.
        diff, changed = [], 0
        for name in sorted(bad):
            want = out([tool, "--style=file", name], cwd=REPO).splitlines()
            have = (REPO / name).read_text(errors="replace").splitlines()
            lines = list(difflib.unified_diff(have, want, f"a/{name}", f"b/{name}", lineterm="", n=1))
            changed += sum(1 for line in lines if line.startswith("-") and not line.startswith("---"))
            diff += lines
        print(shown("\n".join(diff)))
        print("not formatted: " + " ".join(sorted(bad)))
        v.fail("clang-format", f"{len(bad)} files, {changed} lines differ from their formatting "
                               "(nox -s lint -- --fix rewrites them)")
    v.done("clang-format", f"{len(files)} files")


def check_py(tool: Path, files: list[str], v: Verdicts) -> None:
    if none_found(files, "ruff", v):
        return
    r = run([tool, "check", "--no-cache", "--force-exclude", "--output-format", "concise", *files], cwd=REPO,
            check=False, capture=True, quiet=True)
    if r.returncode:
        print(shown(r.stdout))
        v.fail("ruff", f"findings (exit status {r.returncode})")
    v.done("ruff", f"{len(files)} files, {out([tool, '--version'])}")


def check_sh(tool: str, files: list[str], v: Verdicts) -> None:
    if none_found(files, "shellcheck", v):
        return
    # From the root, where the scripts' source= directives point.
    r = run([tool, "-x", *files], cwd=REPO, check=False, capture=True, quiet=True)
    if r.returncode:
        print(shown(r.stdout))
        v.fail("shellcheck", f"findings (exit status {r.returncode})")
    v.done("shellcheck", f"{len(files)} files")


def none_found(files: list[str], part: str, v: Verdicts) -> bool:
    # Given no file, clang-format would read its standard input and shellcheck print its usage.
    if not files:
        v.fail(part, "no files found to check")
    return not files


def main(args: list[str]) -> None:
    if args not in ([], ["--fix"]):
        raise Failure("usage: nox -s lint [-- --fix]")
    start = time.monotonic()
    files = tree_files()
    cxx, py, sh = split_files(files)
    tools = pinned()
    cf, rf, sc, al, zz = clang_format(), tools / "bin/ruff", shellcheck(), tools / "bin/actionlint", tools / "bin/zizmor"
    if args == ["--fix"]:
        for part in batches(cxx):
            run([cf, "--style=file", "-i", *part], cwd=REPO, quiet=True)
        log(TAG, f"reformatted {len(cxx)} C++ and C files in place")
        run([rf, "check", "--no-cache", "--force-exclude", "--fix", "--quiet", *py], cwd=REPO, check=False)
    v = Verdicts(TAG)
    controls(cf, rf, sc, al, zz, v)
    check_cxx(cf, cxx, files, v)
    check_py(rf, py, v)
    check_sh(sc, sh, v)
    check_workflows(al, zz, files, v)
    parts = ["controls", "clang-format", "ruff", "shellcheck", "actionlint", "zizmor"]
    failed = [p for p in parts if v.result.get(p) != "ok"]
    note("lint: " + (f"FAIL {', '.join(failed)}" if failed else
                     f"ok ({len(cxx)} C++/C, {len(py)} Python, {len(sh)} bash files, workflows)"))
    v.close(f"lint summary ({CLANG_FORMAT}, ruff, shellcheck -x, actionlint, zizmor)", parts, 12,
            time.monotonic() - start)

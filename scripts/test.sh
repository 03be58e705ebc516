#!/usr/bin/env bash
# The one test command. Set-up only: a venv with the pinned nox
# (build/venv-nox, tools/nox-requirements.txt), then the pool of
# tools/pool.py runs every check in parallel, each with its own log in
# build/test-logs/NAME.log: the nox sessions of noxfile.py (the pytest suite
# on every interpreter, AArch64 and emulated runs, the sanitizers, the leak
# check, the wheels, the sdist, ...) and the native CMake workflows.
#   scripts/test.sh            every entry
#   scripts/test.sh NAME...    only these (scripts/test.sh --list names them)
#   scripts/test.sh --bootstrap  only the venv, so that build/venv-nox/bin/nox
#                              runs single sessions in a fresh clone
# Exit status is non-zero when any entry fails; missing interpreters fail on CI.
set -euo pipefail
FQ_LOG_TAG="test"
# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$FQ_REPO"

venv="$FQ_REPO/build/venv-nox"
reqs="$FQ_REPO/tools/nox-requirements.txt"
# The pool and the sessions read pyproject.toml with tomllib (3.11 on).
base=""
for py in python3 /usr/bin/python3 "$(fq_pyenv_python 3.12 || true)"; do
  [[ -n "$py" ]] && "$py" -c 'import sys; sys.exit(sys.version_info < (3, 11))' 2>/dev/null && { base="$py"; break; }
done
[[ -n "$base" ]] || fq_die "no Python 3.11 or later to run the test command with"
mkdir -p "$FQ_REPO/build"
(
  fq_lock_file "$FQ_REPO/build/.venv-nox.lock" "another install of nox"
  if ! cmp -s "$reqs" "$venv/.fq-requirements" || ! "$venv/bin/python" -c 'import nox' 2>/dev/null; then
    rm -rf "$venv"
    fq_log "making build/venv-nox"
    fq_venv "$venv" "$base" >/dev/null
    "$venv/bin/python" -m pip install -q -r "$reqs" >&2
    cp "$reqs" "$venv/.fq-requirements"
  fi
)
if [[ "${1:-}" == --bootstrap ]]; then
  (($# == 1)) || fq_die "--bootstrap takes no other argument"
  fq_log "build/venv-nox/bin/nox is ready (nox -l lists its sessions)"
  exit 0
fi
exec "$venv/bin/python" -m tools.pool "$@"

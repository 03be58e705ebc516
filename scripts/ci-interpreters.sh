#!/usr/bin/env bash
# Hosted CI only (.github/workflows/ci.yml): CPython 3.10 to 3.13 where the
# sessions look for pyenv's interpreters ($PYENV_ROOT, else ~/.pyenv, as
# versions/X.Y.Z/bin/pythonX.Y), from uv's managed builds, on a runner that
# has no pyenv. The machines this project is developed on have pyenv's own
# and do not run this.
set -euo pipefail
FQ_LOG_TAG="ci-interpreters"
# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$FQ_REPO"

venv="$FQ_REPO/build/venv-ci-tools"
fq_venv "$venv" "$(command -v python3)" >/dev/null
"$venv/bin/python" -m pip install -q -r tools/ci-requirements.txt >&2
versions="${PYENV_ROOT:-$HOME/.pyenv}/versions"
mkdir -p "$versions"
for minor in 3.10 3.11 3.12 3.13; do
  "$venv/bin/uv" python install "$minor" >&2
  py="$(realpath "$("$venv/bin/uv" python find --managed-python "$minor")")"
  full="$("$py" -c 'import platform; print(platform.python_version())')"
  ln -sfn "$(dirname "$(dirname "$py")")" "$versions/$full"
  [[ -x "$versions/$full/bin/python$minor" ]] || fq_die "no bin/python$minor in the install of $py"
  fq_log "CPython $full: $versions/$full"
done

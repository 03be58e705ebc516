# shellcheck shell=bash
# Shared helpers for the set-up scripts (and bench/run): logging, the cache
# folder outside the repo, apt installs of missing packages, the host's
# Debian mirror (read from its own apt sources at run time), unpacking Debian
# packages into a root, locks, the CMake generator and venvs. The checks themselves are Python (noxfile.py, tools/).
# Source it; it defines functions only and changes no shell options.

FQ_REPO="${FQ_REPO:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
FQ_CACHE="${FQ_CACHE:-/var/cache/fernquartz}"

fq_log() { printf '[%s] %s\n' "${FQ_LOG_TAG:-fq}" "$*" >&2; }
fq_die() { fq_log "error: $*"; exit 1; }

# Runs apt-get non-interactively; waits for another apt or dpkg run to finish
# instead of failing on its lock (entries of the test command run in parallel).
fq_apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -q -y \
    -o DPkg::Lock::Timeout=900 -o Dpkg::Options::=--force-confdef \
    -o Dpkg::Options::=--force-confold "$@" </dev/null
}

# Installs those of the named packages (NAME or NAME:ARCH) that are missing.
fq_apt_ensure() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  fq_log "apt-get install ${missing[*]}"
  # A fresh machine may come with stale or no package lists: update once.
  if ! fq_apt_get install --no-install-recommends "${missing[@]}" >&2; then
    fq_apt_get update >&2
    fq_apt_get install --no-install-recommends "${missing[@]}" >&2
  fi
}

# The host's codename (bookworm on Debian 12).
fq_host_codename() {
  local VERSION_CODENAME=""
  # shellcheck disable=SC1091
  . /etc/os-release
  [[ -n "$VERSION_CODENAME" ]] || fq_die "no VERSION_CODENAME in /etc/os-release"
  printf '%s\n' "$VERSION_CODENAME"
}

# Prints the first mirror URI of the host's apt sources that serves the host's
# own release (not its security suite): deb822 files first, then one-line lists.
fq_debian_mirror() {
  local codename f uri
  codename="$(fq_host_codename)"
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -r "$f" ]] || continue
    uri="$(awk -v want="$codename" '
      function flush() { if (uri != "" && suites ~ ("(^| )" want "( |$)") && types ~ /(^| )deb( |$)/) { print uri; found = 1; exit } }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); uri = suites = types = ""; next }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "suites:" { $1 = ""; suites = $0 " " }
      tolower($1) == "types:" { $1 = ""; types = $0 " " }
      END { if (!found) flush() }' "$f")"
    [[ -n "$uri" ]] && { printf '%s\n' "${uri%/}"; return 0; }
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -r "$f" ]] || continue
    # deb [options] URI SUITE COMPONENTS...
    uri="$(sed -E 's/\[[^]]*\]//' "$f" | awk -v want="$codename" '$1 == "deb" && $3 == want { print $2; exit }')"
    [[ -n "$uri" ]] && { printf '%s\n' "${uri%/}"; return 0; }
  done
  fq_die "no apt source for ${codename} found in /etc/apt"
}

# fq_lock_file FILE WHAT: holds an exclusive lock on FILE until the calling
# shell exits; a second caller logs that it waits for WHAT, then waits.
fq_lock_file() {
  local fd
  mkdir -p "$(dirname "$1")"
  exec {fd}>"$1"
  if ! flock -n "$fd"; then
    fq_log "waiting for $2"
    flock "$fd"
  fi
}

# fq_lock NAME: holds an exclusive lock on FQ_CACHE/locks/NAME until the
# calling shell exits, so that parallel callers build a cached thing once.
fq_lock() { fq_lock_file "$FQ_CACHE/locks/$1.lock" "another build of $1"; }

# Prints the CMake generator to use: Ninja when a working ninja is on PATH.
fq_cmake_generator() {
  if command -v ninja >/dev/null 2>&1 && ninja --version >/dev/null 2>&1; then
    echo Ninja
  else
    echo "Unix Makefiles"
  fi
}



# fq_venv DIR BASE: prints DIR, a venv made from the interpreter BASE, made
# anew when BASE has changed since (another version, or rebuilt elsewhere).
fq_venv() {
  local venv="$1" base="$2" want have="" v
  want="$("$base" -c 'import sys; print(sys.executable, sys.version.split()[0], sys.abiflags)')"
  [[ -f "$venv/.fq-base" ]] && have="$(cat "$venv/.fq-base")"
  if [[ "$have" != "$want" ]] || ! "$venv/bin/python" -c '' 2>/dev/null; then
    rm -rf "$venv"
    echo "+ $base -m venv $venv" >&2
    if ! "$base" -m venv "$venv" >&2 2>/dev/null; then
      # Debian ships venv (ensurepip) separately.
      v="$("$base" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
      fq_apt_ensure python3-venv "python${v}-venv" >&2 || true
      rm -rf "$venv"
      "$base" -m venv "$venv" >&2
    fi
    printf '%s\n' "$want" >"$venv/.fq-base"
  fi
  echo "$venv"
}

# fq_pyenv_python MINOR: the highest pyenv release of a minor version (no
# free-threaded or dev builds); status 1 when there is none.
fq_pyenv_python() {
  local root best
  root="$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")"
  best="$(compgen -G "$root/versions/$1.*" | grep -E "/$1\.[0-9]+$" | sort -V | tail -n1)" || return 1
  [[ -x "$best/bin/python$1" ]] && echo "$best/bin/python$1"
}

# fq_debian_unpack ARCH SUITE ROOT WORK PACKAGE...: downloads the packages
# and everything they depend on for ARCH from SUITE (the host's own sources
# for the host's release, else the main component of the host's mirror)
# through a private apt state in WORK, and unpacks them into ROOT with
# dpkg-deb -x. Maintainer scripts do not run; the host's dpkg database and
# package lists are never written.
fq_debian_unpack() {
  local arch="$1" suite="$2" root="$3" work="$4" deb n=0 d
  shift 4
  rm -rf "$work"
  mkdir -p "$work"/{lists/partial,state,cache/archives/partial,parts,prefs} "$root"
  : >"$work/state/status"
  local opts=(
    -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
    -o "Dir::State=$work/state"
    -o "Dir::State::Lists=$work/lists"
    -o "Dir::State::status=$work/state/status"
    -o "Dir::Cache=$work/cache"
    -o "Dir::Cache::archives=$work/cache/archives"
    -o "Acquire::Languages=none"
    -o "APT::Sandbox::User=root"
    -o "APT::Install-Recommends=false"
    -o "Debug::NoLocking=true"
  )
  if [[ "$suite" != "$(fq_host_codename)" ]]; then
    printf 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s %s main\n' \
      "$(fq_debian_mirror)" "$suite" >"$work/sources.list"
    opts+=(
      -o "Dir::Etc::SourceList=$work/sources.list"
      -o "Dir::Etc::SourceParts=$work/parts"
      -o "Dir::Etc::PreferencesParts=$work/prefs"
      -o "Dir::Etc::Preferences=$work/prefs/none"
    )
  fi
  fq_log "apt-get update (private, $arch, $suite)"
  apt-get -q "${opts[@]}" update >&2 </dev/null
  fq_log "apt-get install --download-only $*"
  apt-get -q -y "${opts[@]}" install --download-only "$@" >&2 </dev/null
  for deb in "$work"/cache/archives/*.deb; do
    dpkg-deb -x "$deb" "$root"
    n=$((n + 1))
  done
  fq_log "unpacked $n packages into $root"
  # Releases with a merged /usr ship the loader and libraries under usr/
  # only; the top-level links come from a package not fetched here.
  for d in bin sbin lib lib64; do
    [[ -e "$root/$d" || ! -d "$root/usr/$d" ]] || ln -s "usr/$d" "$root/$d"
  done
  rm -rf "$work"
}


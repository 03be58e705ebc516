# shellcheck shell=bash
# Shared helpers for the set-up scripts (and bench/run): logging, the cache
# folder outside the repo, apt installs of missing packages, the host's
# Debian mirror (read from its own apt sources at run time), unpacking Debian
# packages into a root, locks, the CMake generator and venvs (the last few
# through tools/common.py, which the checks use too). The checks themselves
# are Python (noxfile.py, tools/).
# Source it; it defines functions only and changes no shell options.

FQ_REPO="${FQ_REPO:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
# The machine cache; its default is in scripts/cache-dir.txt, which CMake and
# tools/common.py read too.
FQ_CACHE="${FQ_CACHE:-$(<"$FQ_REPO/scripts/cache-dir.txt")}"

fq_log() { printf '[%s] %s\n' "${FQ_LOG_TAG:-fq}" "$*" >&2; }
fq_die() { fq_log "error: $*"; exit 1; }

# The helpers that the checks share (tools/common.py holds their only
# copies): venvs and their stamp, pyenv's interpreters, the CMake generator,
# apt installs, locks. Their progress goes to stderr.
fq_tool() {
  local py=/usr/bin/python3
  [[ -x "$py" ]] || py="$(command -v python3)" || fq_die "no python3 for the set-up helpers"
  "$py" "$FQ_REPO/tools/common.py" "$@"
}

# Installs those of the named packages (NAME or NAME:ARCH) that are missing.
fq_apt_ensure() { fq_tool apt-ensure "$@"; }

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
  fq_tool lock-fd "$fd" "$2"
}

# fq_lock NAME: holds an exclusive lock on FQ_CACHE/locks/NAME until the
# calling shell exits, so that parallel callers build a cached thing once.
fq_lock() { fq_lock_file "$FQ_CACHE/locks/$1.lock" "another build of $1"; }

# Prints the CMake generator to use: Ninja when a working ninja is on PATH.
fq_cmake_generator() { fq_tool cmake-generator; }

# fq_venv DIR BASE: prints DIR, a venv made from the interpreter BASE, made
# anew when BASE has changed since (another version, or rebuilt elsewhere).
fq_venv() { fq_tool venv "$1" "$2"; }

# fq_pyenv_python MINOR: the highest pyenv release of a minor version (no
# free-threaded or dev builds); status 1 when there is none.
fq_pyenv_python() { fq_tool pyenv-python "$1"; }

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


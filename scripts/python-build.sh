#!/usr/bin/env bash
# Builds a CPython 3.13 for testing from Debian's python3.13 source package
# (suite trixie) into a cache folder outside the repo, reused once built:
#   scripts/python-build.sh ft       free-threaded (--disable-gil)
#   scripts/python-build.sh ft-tsan  free-threaded with ThreadSanitizer
#   scripts/python-build.sh debug    --with-pydebug (sys.gettotalrefcount)
# Progress goes to stderr; the last line of stdout is the interpreter's path.
set -euo pipefail
FQ_LOG_TAG="python-build"
# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

variant="${1:-}"
case "$variant" in
  ft)      configure_flags=(--disable-gil); exe=python3.13t ;;
  ft-tsan) configure_flags=(--disable-gil --with-thread-sanitizer); exe=python3.13t ;;
  debug)   configure_flags=(--with-pydebug); exe=python3.13d ;;
  *) echo "usage: $0 ft|ft-tsan|debug" >&2; exit 2 ;;
esac

suite=trixie
prefix="$FQ_CACHE/python-$variant"
python="$prefix/bin/$exe"
stamp="$prefix/.fq-built"

# ThreadSanitizer's runtime in GCC 12 cannot place its shadow memory with
# the address-space randomisation of newer kernels; without randomisation
# it runs. An interpreter that reports a race must not fail the build
# steps that run it (the build's own scripts are not under test).
run_python() {
  if [[ "$variant" == ft-tsan ]]; then
    TSAN_OPTIONS="${TSAN_OPTIONS:-exitcode=0 report_bugs=0}" setarch "$(uname -m)" -R "$@"
  else
    "$@"
  fi
}

# The checks that make a cached build reusable.
verify() {
  local gil
  [[ -x "$python" ]] || return 1
  gil="$(unset PYTHON_GIL; run_python "$python" -c 'import sys; print(getattr(sys, "_is_gil_enabled", lambda: True)())' 2>/dev/null)" || return 1
  case "$variant" in
    ft|ft-tsan) [[ "$gil" == False ]] || { fq_log "$python: GIL enabled ($gil)"; return 1; } ;;
    debug) run_python "$python" -c 'import sys; sys.gettotalrefcount()' 2>/dev/null || return 1 ;;
  esac
  run_python "$python" -m pip --version >/dev/null 2>&1 || return 1
}

if [[ -f "$stamp" ]] && verify; then
  fq_log "reusing $prefix"
  echo "$python"
  exit 0
fi

fq_lock "python-$variant"
# Another caller may have finished the build while this one waited.
if [[ -f "$stamp" ]] && verify; then
  fq_log "reusing $prefix"
  echo "$python"
  exit 0
fi

fq_apt_ensure build-essential pkg-config xz-utils dpkg-dev \
  libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev \
  libreadline-dev libncurses-dev uuid-dev libgdbm-dev libexpat1-dev
[[ "$variant" == ft-tsan ]] && fq_apt_ensure util-linux

# --- the source package, fetched once for all variants ----------------------
src_cache="$FQ_CACHE/python3.13-source"
fetch_source() {
  local apt_dir="$src_cache/apt" mirror
  mirror="$(fq_debian_mirror)"
  rm -rf "$src_cache/download" "$src_cache/download.part"
  mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,parts,prefs} "$src_cache/download.part"
  # A private apt configuration: only this deb-src entry, and lists and
  # caches of its own, so that the host's apt state is left as it was.
  printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s %s main\n' \
    "$mirror" "$suite" >"$apt_dir/sources.list"
  local apt_opts=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/parts"
    -o "Dir::Etc::PreferencesParts=$apt_dir/prefs"
    -o "Dir::Etc::Preferences=$apt_dir/prefs/none"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "Dir::Cache::archives=$apt_dir/cache/archives"
    -o "Acquire::Languages=none"
    -o "APT::Sandbox::User=root"
  )
  fq_log "apt-get update (private, deb-src $suite main)"
  apt-get -q "${apt_opts[@]}" update >&2 </dev/null
  fq_log "apt-get source --download-only python3.13"
  (cd "$src_cache/download.part" && apt-get -q "${apt_opts[@]}" source --download-only python3.13 >&2 </dev/null)
  # Only a complete, checksum-verified download becomes the cached one.
  mv "$src_cache/download.part" "$src_cache/download"
}

orig_tarball() {
  compgen -G "$src_cache/download/python3.13_*.orig.tar.xz" | sort -V | tail -n1
}

(
  fq_lock python3.13-source
  tarball="$(orig_tarball || true)"
  if [[ -z "$tarball" ]]; then
    fetch_source
    tarball="$(orig_tarball)" || fq_die "no python3.13 orig tarball downloaded"
  fi
  fq_log "source: $tarball"
)
tarball="$(orig_tarball)"

# --- build --------------------------------------------------------------------
work="$FQ_CACHE/build-python-$variant"
rm -rf "$work" "$prefix"
mkdir -p "$work"
# Debian's source package carries the upstream tree as its orig tarball; the
# upstream tree as released is what is built (Debian's patches are not needed).
fq_log "unpacking $(basename "$tarball")"
tar -xf "$tarball" -C "$work" --strip-components=1

cd "$work"
jobs="$(nproc)"
fq_log "configure --prefix=$prefix ${configure_flags[*]}"
./configure --prefix="$prefix" "${configure_flags[@]}" --with-ensurepip=no >"$work/configure.log" 2>&1 \
  || { tail -n 40 "$work/configure.log" >&2; fq_die "configure failed"; }
fq_log "make -j$jobs (log: $work/make.log)"
run_python make -j"$jobs" >"$work/make.log" 2>&1 \
  || { grep -E 'error|Error' "$work/make.log" | tail -n 30 >&2; fq_die "make failed"; }
fq_log "make install"
run_python make install >"$work/install.log" 2>&1 \
  || { tail -n 40 "$work/install.log" >&2; fq_die "make install failed"; }
# ensurepip installs the pip wheel bundled with the sources: no network.
fq_log "ensurepip"
run_python "$python" -m ensurepip --default-pip >"$work/ensurepip.log" 2>&1 \
  || { tail -n 40 "$work/ensurepip.log" >&2; fq_die "ensurepip failed"; }

cd /
verify || fq_die "$python does not pass its checks"
printf 'variant=%s\nsource=%s\nconfigure=%s\n' "$variant" "$(basename "$tarball")" "${configure_flags[*]}" >"$stamp"
rm -rf "$work"
fq_log "built $python ($(run_python "$python" -VV 2>&1 | head -n1))"
echo "$python"

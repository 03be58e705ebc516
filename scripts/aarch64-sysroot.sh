#!/usr/bin/env bash
# Provides an AArch64 Debian sysroot with python3, pytest and numpy in a cache
# folder outside the repo, without touching the host's packages: arm64 .debs
# fetched through a private apt state and unpacked with dpkg-deb -x.
#   scripts/aarch64-sysroot.sh           the host's own release (bookworm: Python 3.11)
#   scripts/aarch64-sysroot.sh SUITE     another release, e.g. trixie (Python 3.13)
# Progress goes to stderr; stdout gets TARGET_* lines, then the sysroot path last.
set -euo pipefail
FQ_LOG_TAG="aarch64-sysroot"
# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

host_suite="$(fq_host_codename)"
suite="${1:-$host_suite}"
if [[ "$suite" == "$host_suite" ]]; then
  sysroot="$FQ_CACHE/aarch64-sysroot"
else
  sysroot="$FQ_CACHE/aarch64-sysroot-$suite"
fi
stamp="$sysroot/.fq-sysroot"
packages=(python3 python3-dev python3-venv python3-pytest python3-numpy libstdc++6)

# The host tools: the emulator, and the cross compiler for the later build.
fq_apt_ensure qemu-user-static g++-aarch64-linux-gnu binutils-aarch64-linux-gnu

qemu() { qemu-aarch64-static -L "$sysroot" "$@"; }

# Prints what the cross build needs, read from the target interpreter itself.
describe() {
  local info
  info="$(unset PYTHONHOME PYTHONPATH; qemu "$sysroot/usr/bin/python3" -c '
import sys, sysconfig
print("TARGET_PYTHON_VERSION=%d.%d.%d" % sys.version_info[:3])
print("TARGET_EXT_SUFFIX=" + sysconfig.get_config_var("EXT_SUFFIX"))
print("TARGET_INCLUDE_DIR=" + sysconfig.get_paths()["include"])
import glob
print("TARGET_PYCONFIG_DIR=" + (sorted(glob.glob(sysconfig.get_paths()["include"].replace("/include/", "/include/aarch64-linux-gnu/") + "/pyconfig.h"))
                               or [sysconfig.get_paths()["platinclude"] + "/pyconfig.h"])[0].rsplit("/", 1)[0])
import numpy, pytest
print("TARGET_NUMPY=" + numpy.__version__)
print("TARGET_PYTEST=" + pytest.__version__)
')" || return 1
  # The emulated interpreter finds its prefix from its own (host) path, so
  # its paths already lie under the sysroot; a target path is rebased.
  sed -E "\#^TARGET_[A-Z_]*DIR=$sysroot/#!s#^(TARGET_[A-Z_]*DIR=)#\1$sysroot#" <<<"$info"
}

if [[ -f "$stamp" ]] && info="$(describe)"; then
  fq_log "reusing $sysroot"
else
  fq_lock "$(basename "$sysroot")"
  if [[ -f "$stamp" ]] && info="$(describe)"; then
    fq_log "reusing $sysroot"
  else
    rm -rf "$sysroot"
    fq_debian_unpack arm64 "$suite" "$sysroot" "$FQ_CACHE/$(basename "$sysroot")-apt" "${packages[@]}"
    # Maintainer scripts do not run, so links they would make are made here:
    # the BLAS and LAPACK alternatives that numpy loads.
    multiarch="$sysroot/usr/lib/aarch64-linux-gnu"
    for lib in "$multiarch"/blas/libblas.so.3 "$multiarch"/lapack/liblapack.so.3 \
               "$multiarch"/openblas-pthread/libblas.so.3 "$multiarch"/openblas-pthread/liblapack.so.3; do
      [[ -e "$lib" && ! -e "$multiarch/$(basename "$lib")" ]] && ln -s "${lib#"$multiarch"/}" "$multiarch/$(basename "$lib")"
    done
    # Python under emulation is slow to compile its imports, and the test
    # environment forbids writing bytecode: compile everything once now.
    libdirs=()
    for d in "$sysroot"/usr/lib/python3 "$sysroot"/usr/lib/python3.[0-9]*; do
      [[ -d "$d" ]] && libdirs+=("$d")
    done
    fq_log "compileall ${libdirs[*]#"$sysroot"}"
    (unset PYTHONDONTWRITEBYTECODE; qemu "$sysroot/usr/bin/python3" -m compileall -q -j0 "${libdirs[@]}" >&2) \
      || fq_log "compileall reported errors (files that do not compile stay uncompiled)"
    info="$(describe)" || fq_die "the sysroot's python3 does not run under qemu"
    printf '%s\n' "$info" >"$stamp"
    fq_log "sysroot ready: $(du -sh "$sysroot" | cut -f1)"
  fi
fi
printf '%s\n' "$info"
echo "$sysroot"

#!/usr/bin/env bash
# Provides a Debian sid (amd64) root with CPython 3.14 and 3.15 in a cache
# folder outside the repo: their headers for building the module, and the
# interpreters themselves, run with chroot (they need sid's C library), for
# testing it on interpreters newer than pyenv's. No mounts: the few device
# files Python needs are made in the root, and the host's CA bundle and pip
# configuration are copied in so that pip there reaches the same index.
# Progress goes to stderr; the root's path is the last line of stdout.
#   scripts/sid-root.sh          the amd64 root (3.14 and 3.15)
#   scripts/sid-root.sh arm64    an arm64 root with CPython 3.15, its headers
#                                and Debian's pytest, cryptography and numpy,
#                                for the AArch64 abi3t wheel: cross-built
#                                against it and run from it under qemu
set -euo pipefail
FQ_LOG_TAG="sid-root"
# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

arch="${1:-amd64}"
root="$FQ_CACHE/sid-root-$arch"
stamp="$root/.fq-root"
if [[ "$arch" == arm64 ]]; then
  packages=(python3.15 python3.15-venv libpython3.15-dev python3-pytest python3-cryptography python3-numpy)
  multiarch="$root/usr/lib/aarch64-linux-gnu"
  # Not run here: only what the cross build and the emulated suite need.
  verify() {
    [[ -x "$root/usr/bin/python3.15" && -f "$root/usr/include/python3.15/Python.h" \
       && -f "$root/usr/include/aarch64-linux-gnu/python3.15/pyconfig.h" ]]
  }
  if [[ -f "$stamp" ]] && verify; then
    fq_log "reusing $root"
  else
    fq_lock "sid-root-$arch"
    if [[ ! -f "$stamp" ]] || ! verify; then
      rm -rf "$root"
      fq_debian_unpack arm64 sid "$root" "$FQ_CACHE/sid-root-$arch-apt" "${packages[@]}"
      # Maintainer scripts do not run: the BLAS and LAPACK alternatives
      # that numpy loads are linked by hand.
      for lib in "$multiarch"/blas/libblas.so.3 "$multiarch"/lapack/liblapack.so.3; do
        [[ -e "$lib" && ! -e "$multiarch/$(basename "$lib")" ]] && ln -s "${lib#"$multiarch"/}" "$multiarch/$(basename "$lib")"
      done
      verify || fq_die "the arm64 sid root lacks CPython 3.15 or its headers"
      date -u >"$stamp"
      fq_log "root ready: $(du -sh "$root" | cut -f1)"
    fi
  fi
  echo "$root"
  exit 0
fi
[[ "$arch" == amd64 ]] || fq_die "unknown architecture $arch: amd64 or arm64"
packages=(python3.14 python3.14-venv libpython3.14-dev python3.15 python3.15-venv libpython3.15-dev binutils)

verify() {
  local v
  for v in 3.14 3.15; do
    chroot "$root" "/usr/bin/python$v" -c 'import ensurepip, venv' 2>/dev/null || return 1
    [[ -f "$root/usr/include/python$v/Python.h" ]] || return 1
  done
}

if [[ -f "$stamp" ]] && verify; then
  fq_log "reusing $root"
else
  fq_lock sid-root-amd64
  if [[ -f "$stamp" ]] && verify; then
    fq_log "reusing $root"
  else
    rm -rf "$root"
    fq_debian_unpack amd64 sid "$root" "$FQ_CACHE/sid-root-amd64-apt" "${packages[@]}"
    mkdir -p "$root/dev" "$root/tmp" "$root/etc/ssl/certs"
    chmod 1777 "$root/tmp"
    mknod -m 666 "$root/dev/null" c 1 3
    mknod -m 666 "$root/dev/zero" c 1 5
    mknod -m 666 "$root/dev/random" c 1 8
    mknod -m 666 "$root/dev/urandom" c 1 9
    cp /etc/resolv.conf "$root/etc/"
    [[ -f /etc/ssl/certs/ca-certificates.crt ]] && cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/"
    [[ -f /etc/pip.conf ]] && cp /etc/pip.conf "$root/etc/"
    verify || fq_die "the sid root's interpreters do not run"
    date -u >"$stamp"
    fq_log "root ready: $(du -sh "$root" | cut -f1)"
  fi
fi
echo "$root"

#!/usr/bin/env bash
# Machine set-up for the native check workflows (CMakePresets.json): the apt
# packages each one needs, and what its preset expects at a fixed place.
#   scripts/native-setup.sh NAME...    then: cmake --workflow --preset NAME
# NAME is native, native-soft, native-emulated, native-aarch64,
# native-aarch64-soft, ct-check, fuzz-replay or arm-model. Idempotent, and
# safe to run in parallel with itself. Fixed places, under the machine cache
# (FQ_CACHE, by default scripts/cache-dir.txt's; the builds read the same
# when they configure):
#   qemu-x86/usr/bin/qemu-x86_64   native-emulated: an x86_64 emulator that
#                                  runs SHA-NI and VAES with -cpu max
#   fuzz-venv/                     fuzz-replay: a venv with atheris, for the
#                                  Python targets and the module's build
#   arm-model/openssl-SUITE/       arm-model (the nox session, not a
#                                  workflow): Debian's arm64 libcrypto 3 of
#                                  bookworm (3.0) and trixie (3.5), beside
#                                  llvm-19's llvm-mca and the cross compiler
set -euo pipefail
export FQ_LOG_TAG=native-setup
# shellcheck source=lib.sh disable=SC1091  # lib.sh is checked on its own
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() { sed -n '2,17p' "$0" >&2; exit 2; }
(($#)) || usage

base=(g++ binutils ninja-build googletest python3)
command -v cmake >/dev/null || base+=(cmake)

# The newest clang of Debian's whose libFuzzer is installed, else the first
# installable one; the build picks the same way (CMakeLists.txt).
fuzz_clang() {
  local v
  for v in 19 16 15; do
    if command -v "clang++-$v" >/dev/null &&
       [[ -f "$("clang++-$v" -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]]; then
      return 0
    fi
  done
  for v in 16 19 15; do
    if apt-cache show "clang-$v" "libclang-rt-$v-dev" >/dev/null 2>&1; then
      fq_apt_ensure "clang-$v" "libclang-rt-$v-dev" "llvm-$v"
      return 0
    fi
  done
  fq_die "no clang with libFuzzer is installable"
}

# The fuzz venv: a CPython that atheris has wheels for (pyenv's 3.11, else
# the system's), with what the Python targets import.
fuzz_venv() {
  local py venv="$FQ_CACHE/fuzz-venv" reqs=(atheris cryptography numpy)
  if ! py="$(fq_pyenv_python 3.11)"; then
    fq_apt_ensure python3-venv python3-dev
    py="$(command -v python3)"
  fi
  fq_lock fuzz-venv
  fq_venv "$venv" "$py" >/dev/null
  if ! "$venv/bin/python" -c 'import atheris, cryptography, numpy' 2>/dev/null; then
    fq_log "pip install ${reqs[*]} into $venv"
    "$venv/bin/python" -m pip install -q --only-binary=:all: "${reqs[@]}" >&2
  fi
}

# The OpenSSL roots of the AArch64 model: libcrypto and what it needs,
# unpacked once per suite (the package was renamed for the 64-bit time_t
# move in trixie).
openssl_roots() {
  local suite pkg root
  for suite in bookworm:libssl3 trixie:libssl3t64; do
    pkg="${suite#*:}" suite="${suite%%:*}" root="$FQ_CACHE/arm-model/openssl-$suite"
    [[ -e "$root/usr/lib/aarch64-linux-gnu/libcrypto.so.3" ]] && continue
    (
      fq_lock "arm-model-$suite"
      [[ -e "$root/usr/lib/aarch64-linux-gnu/libcrypto.so.3" ]] && exit 0
      rm -rf "$root.part"
      fq_debian_unpack arm64 "$suite" "$root.part" "$FQ_CACHE/arm-model/apt-$suite" "$pkg"
      mv "$root.part" "$root"
    )
  done
}

for name in "$@"; do
  case "$name" in
    native|native-soft)
      fq_apt_ensure "${base[@]}" ;;
    native-emulated)
      fq_apt_ensure "${base[@]}"
      "$FQ_REPO/scripts/x86-emulator.sh" >/dev/null ;;
    native-aarch64|native-aarch64-soft)
      fq_apt_ensure "${base[@]}" g++-aarch64-linux-gnu gcc-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static ;;
    arm-model)
      fq_apt_ensure "${base[@]}" g++-aarch64-linux-gnu gcc-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static \
        llvm-19
      openssl_roots ;;
    ct-check)
      fq_apt_ensure "${base[@]}" valgrind ;;
    fuzz-replay)
      fq_apt_ensure "${base[@]}"
      fuzz_clang
      (fuzz_venv) ;;
    *)
      fq_log "unknown workflow $name"
      usage ;;
  esac
  fq_log "$name: ready"
done

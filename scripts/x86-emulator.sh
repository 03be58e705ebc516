#!/usr/bin/env bash
# Provides an x86_64 user-mode QEMU that emulates the newest extensions
# (`-cpu max`: SHA-NI, VAES; no AVX-512), so that the hardware backends this
# machine's CPU lacks still run their tests. Debian 12's QEMU has no SHA-NI,
# so the emulator is unpacked from Debian 13's qemu-user package (a static
# binary; sid's if that fails) into a cache folder outside the repo, and
# kept only if it runs a SHA-NI and a VAES instruction.
# Progress goes to stderr; the emulator's path is the last line of stdout.
set -euo pipefail
export FQ_LOG_TAG=x86-emulator
# shellcheck source=lib.sh disable=SC1091  # lib.sh is checked on its own
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

root="$FQ_CACHE/qemu-x86"
qemu="$root/usr/bin/qemu-x86_64"
probe_dir="$root/.probe"

# Builds a program that uses both extensions and runs it under the
# emulator; it prints the known values only if both instructions ran, and
# ran right: the two 128-bit lanes of vaesenc take different round keys,
# which QEMU 7.2 gets wrong (it uses the low key for both).
verify() {
  [[ -x "$qemu" ]] || return 1
  mkdir -p "$probe_dir"
  cat >"$probe_dir/probe.c" <<'C'
#include <immintrin.h>
#include <stdio.h>
__attribute__((target("sha,sse4.1,avx2,vaes")))
int main(void) {
  __m128i s = _mm_sha256rnds2_epu32(_mm_set1_epi32(1), _mm_set1_epi32(2), _mm_set1_epi32(3));
  __m256i v = _mm256_aesenc_epi128(_mm256_set_epi32(1, 2, 3, 4, 5, 6, 7, 8),
                                   _mm256_set_epi32(9, 10, 11, 12, 13, 14, 15, 16));
  printf("%08x %08x %08x\n", (unsigned)_mm_extract_epi32(s, 0), (unsigned)_mm256_extract_epi32(v, 0),
         (unsigned)_mm256_extract_epi32(v, 4));
  return 0;
}
C
  gcc -O2 -o "$probe_dir/probe" "$probe_dir/probe.c" || return 1
  [[ "$("$qemu" -cpu max "$probe_dir/probe" 2>/dev/null)" == "08400108 963030d5 cbf2f256" ]]
}

if verify; then
  fq_log "reusing $qemu"
else
  fq_lock qemu-x86
  if verify; then
    fq_log "reusing $qemu"
  else
    for suite in trixie sid; do
      rm -rf "$root"
      fq_debian_unpack amd64 "$suite" "$root" "$FQ_CACHE/qemu-x86-apt" qemu-user || continue
      rm -rf "$FQ_CACHE/qemu-x86-apt"
      # The package holds an emulator for every architecture; one is needed.
      find "$root" -mindepth 1 -maxdepth 1 ! -name usr -exec rm -rf {} +
      find "$root/usr" -mindepth 1 -maxdepth 1 ! -name bin -exec rm -rf {} +
      find "$root/usr/bin" -mindepth 1 ! -name qemu-x86_64 -exec rm -rf {} +
      verify && break
      fq_log "the $suite emulator does not run SHA-NI and VAES instructions right"
    done
    verify || fq_die "no emulator found that runs SHA-NI and VAES instructions with -cpu max"
    fq_log "emulator ready: $("$qemu" --version | head -n1)"
  fi
fi
echo "$qemu"

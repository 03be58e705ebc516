// CPU feature probe: CPUID and XGETBV on x86_64, getauxval(AT_HWCAP) on
// Linux AArch64. Run once; the result is a function-local static.
#include "platform/cpu/probe.h"

#if defined(__x86_64__)
#include <cpuid.h>

#include <cstdint>
#elif defined(__aarch64__)
#include <sys/auxv.h>
#endif

namespace fq::cpu {
namespace {

#if defined(__x86_64__)

constexpr bool bit(unsigned reg, int n) noexcept { return ((reg >> n) & 1u) != 0; }

// XCR0 through XGETBV; only valid once CPUID reports OSXSAVE.
std::uint64_t xcr0() noexcept {
  std::uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (std::uint64_t{hi} << 32) | lo;
}

Features probe() noexcept {
  Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_max(0, nullptr) < 1 || !__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool ssse3 = bit(c, 9), sse41 = bit(c, 19), aes = bit(c, 25);
  const bool osxsave = bit(c, 27), avx = bit(c, 28);

  bool avx2 = false, bmi1 = false, bmi2 = false, sha = false, vaes = false;
  if (__get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    bmi1 = bit(b, 3);
    avx2 = bit(b, 5);
    bmi2 = bit(b, 8);
    sha = bit(b, 29);
    vaes = bit(c, 9);
  }
  // The OS must save XMM (bit 1) and YMM (bit 2) state across switches
  // before any 256-bit register may be used.
  const bool ymm_saved = osxsave && (xcr0() & 0x6) == 0x6;

  f.aesni = aes && sse41;
  f.vaes = f.aesni && avx && avx2 && vaes && ymm_saved;
  f.shani = sha && sse41 && ssse3;
  f.avx2_bmi2 = avx && avx2 && bmi1 && bmi2 && ymm_saved;
  return f;
}

#elif defined(__aarch64__)

Features probe() noexcept {
  Features f;
  const unsigned long hw = getauxval(AT_HWCAP);
  f.arm_aes = (hw & HWCAP_AES) != 0;
  f.arm_sha2 = (hw & HWCAP_SHA2) != 0;
  return f;
}

#else

Features probe() noexcept { return Features{}; }

#endif

}  // namespace

const Features& features() noexcept {
  static const Features f = probe();
  return f;
}

}  // namespace fq::cpu

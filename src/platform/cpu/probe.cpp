// CPU feature probe: CPUID and XGETBV on x86_64, getauxval(AT_HWCAP) on
// Linux AArch64, read through the feature table of probe.h. Run once; the
// result is a function-local static.
#include "platform/cpu/probe.h"

#if defined(__x86_64__)
#include <cpuid.h>

#include <cstring>
#elif defined(__aarch64__)
#include <sys/auxv.h>
#endif

namespace fq::cpu {
namespace {

// The registers the table's bits are read from: [leaf index][register].
struct Words {
  std::uint32_t w[8][3] = {};
  std::uint64_t xcr0 = 0;
};

bool has(const Words& words, const Bit& b) noexcept { return ((words.w[b.leaf][b.reg] >> b.bit) & 1u) != 0; }

Features from_table(const Words& words) noexcept {
  Features f;
  for (const Feature& feat : kFeatures) {
    if (feat.arch != kHostArch) continue;
    bool ok = (words.xcr0 & feat.xcr0) == feat.xcr0;
    for (int i = 0; i < feat.nbits; ++i) ok = ok && has(words, feat.bits[i]);
    f.*feat.member = ok;
  }
  return f;
}

#if defined(__x86_64__)

// XCR0 through XGETBV; only valid once CPUID reports OSXSAVE.
std::uint64_t xcr0() noexcept {
  std::uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (std::uint64_t{hi} << 32) | lo;
}

Features probe() noexcept {
  Words words;
  unsigned a = 0, b = 0, c = 0, d = 0;
  const unsigned max = __get_cpuid_max(0, nullptr);
  if (max < 1 || !__get_cpuid(1, &a, &b, &c, &d)) return Features{};
  words.w[1][0] = b;
  words.w[1][1] = c;
  words.w[1][2] = d;
  // XCR0 only where the OS has enabled XSAVE (OSXSAVE, leaf 1 ECX bit 27);
  // without it no state beyond what every x86_64 OS saves may be used.
  if (((c >> 27) & 1u) != 0) words.xcr0 = xcr0();
  if (max >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    words.w[7][0] = b;
    words.w[7][1] = c;
    words.w[7][2] = d;
  }
  Features f = from_table(words);
  __cpuid(0, a, b, c, d);
  char vendor[12];
  std::memcpy(vendor, &b, 4);
  std::memcpy(vendor + 4, &d, 4);
  std::memcpy(vendor + 8, &c, 4);
  f.vendor_amd = std::memcmp(vendor, "AuthenticAMD", 12) == 0;
  return f;
}

#elif defined(__aarch64__)

static_assert(HWCAP_AES == 1u << bits::hw_aes.bit && HWCAP_SHA2 == 1u << bits::hw_sha2.bit &&
              HWCAP_SHA3 == 1u << bits::hw_sha3.bit);

Features probe() noexcept {
  Words words;
  words.w[0][0] = static_cast<std::uint32_t>(getauxval(AT_HWCAP));
  return from_table(words);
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

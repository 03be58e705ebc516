// Processor feature probe, made once per process. The result is computed
// by the first caller and cached; concurrent first calls agree.
//
// Every feature is one row of kFeatures below: its name (the log line's),
// its member, the CPU bits it needs, and the operating-system state it
// needs saved. The probe, the test that compares it with the kernel's
// /proc/cpuinfo words and the engines' log line all read that table, so a
// new feature is one member and one row.
#pragma once

#include <cstdint>

namespace fq::cpu {

struct Features {
  // x86_64
  bool aesni = false;      // AES-NI with SSE4.1
  bool vaes = false;       // 256-bit VAES with AVX2, and the OS saves the YMM state
  bool vaes512 = false;    // 512-bit VAES with AVX-512F/VL/BW, and the OS saves the ZMM state
  bool shani = false;      // SHA extensions with SSE4.1
  bool avx2_bmi2 = false;  // AVX2, BMI1 and BMI2, and the OS saves the YMM state
  // AArch64
  bool arm_aes = false;   // HWCAP_AES
  bool arm_sha2 = false;  // HWCAP_SHA2
  bool arm_eor3 = false;  // HWCAP_AES and HWCAP_SHA3 (EOR3)
  // Not a feature: the CPUID vendor is AMD's (the 512-bit engine's choice,
  // aes/x86_vaes512.cpp). Compared with /proc/cpuinfo's vendor_id.
  bool vendor_amd = false;
};

// One CPU bit: where the probe reads it and the word the kernel prints
// for it in /proc/cpuinfo ("flags" on x86, "Features" on AArch64).
struct Bit {
  const char* cpuinfo;
  // x86: CPUID leaf (subleaf 0), register (0 EBX, 1 ECX, 2 EDX), bit.
  // AArch64: leaf 0, register 0, the bit of AT_HWCAP.
  std::uint8_t leaf, reg, bit;
};

enum class Arch : std::uint8_t { x86, arm };

// XCR0 state components: XMM (bit 1), YMM (bit 2), and the three parts of
// the AVX-512 state (bits 5 to 7: opmask, low and high ZMM halves).
inline constexpr std::uint64_t kXmmYmm = 0x6;
inline constexpr std::uint64_t kXmmYmmZmm = 0xE6;

inline constexpr int kMaxBits = 8;

struct Feature {
  const char* name;
  bool Features::* member;
  Arch arch;
  // The XCR0 bits the OS must set before the feature's registers may be
  // used (0: none beyond what every x86_64 OS saves). The kernel leaves
  // out the flags of state it does not save, so the words below already
  // say it there.
  std::uint64_t xcr0;
  int nbits;
  Bit bits[kMaxBits];
};

namespace bits {
// CPUID leaf 1: ECX bits; leaf 7: EBX, ECX.
inline constexpr Bit ssse3{"ssse3", 1, 1, 9}, sse41{"sse4_1", 1, 1, 19}, aes{"aes", 1, 1, 25}, avx{"avx", 1, 1, 28};
inline constexpr Bit bmi1{"bmi1", 7, 0, 3}, avx2{"avx2", 7, 0, 5}, bmi2{"bmi2", 7, 0, 8}, avx512f{"avx512f", 7, 0, 16},
    sha{"sha_ni", 7, 0, 29}, avx512bw{"avx512bw", 7, 0, 30}, avx512vl{"avx512vl", 7, 0, 31};
inline constexpr Bit vaes{"vaes", 7, 1, 9};
// AT_HWCAP bits (asm/hwcap.h).
inline constexpr Bit hw_aes{"aes", 0, 0, 3}, hw_sha2{"sha2", 0, 0, 6}, hw_sha3{"sha3", 0, 0, 17};
}  // namespace bits

inline constexpr Feature kFeatures[] = {
    {"aesni", &Features::aesni, Arch::x86, 0, 2, {bits::aes, bits::sse41}},
    {"vaes", &Features::vaes, Arch::x86, kXmmYmm, 5, {bits::aes, bits::sse41, bits::avx, bits::avx2, bits::vaes}},
    {"vaes512",
     &Features::vaes512,
     Arch::x86,
     kXmmYmmZmm,
     8,
     {bits::aes, bits::sse41, bits::avx, bits::avx2, bits::vaes, bits::avx512f, bits::avx512vl, bits::avx512bw}},
    {"shani", &Features::shani, Arch::x86, 0, 3, {bits::sha, bits::sse41, bits::ssse3}},
    {"avx2_bmi2", &Features::avx2_bmi2, Arch::x86, kXmmYmm, 4, {bits::avx, bits::avx2, bits::bmi1, bits::bmi2}},
    {"arm_aes", &Features::arm_aes, Arch::arm, 0, 1, {bits::hw_aes}},
    {"arm_sha2", &Features::arm_sha2, Arch::arm, 0, 1, {bits::hw_sha2}},
    {"arm_eor3", &Features::arm_eor3, Arch::arm, 0, 2, {bits::hw_aes, bits::hw_sha3}},
};

inline constexpr Arch kHostArch =
#if defined(__aarch64__)
    Arch::arm;
#else
    Arch::x86;
#endif

const Features& features() noexcept;

}  // namespace fq::cpu

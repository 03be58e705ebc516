// Processor feature probe, made once per process. The result is computed
// by the first caller and cached; concurrent first calls agree.
#pragma once

namespace fq::cpu {

struct Features {
  // x86_64
  bool aesni = false;   // AES-NI with SSE4.1
  bool vaes = false;    // 256-bit VAES with AVX2, and the OS saves the YMM state
  bool shani = false;   // SHA extensions with SSE4.1
  bool avx2_bmi2 = false;  // AVX2, BMI1 and BMI2, and the OS saves the YMM state
  // AArch64
  bool arm_aes = false;   // HWCAP_AES
  bool arm_sha2 = false;  // HWCAP_SHA2
};

const Features& features() noexcept;

}  // namespace fq::cpu

// Internal to src/platform: the round constants, the backend tables defined
// one per file, and the family's ordered list, from which both the module's
// choice and the compiled list come (select.cpp). SHA instructions are in
// the hardware backends' files (x86_shani.*, arm_sha2.*) and in the fused
// opening kernels that share their steps (platform/fused/).
#pragma once

#include <array>
#include <cstdint>

#include "platform/sha256/sha256.h"

namespace fq::sha256 {

// FIPS 180-4 section 4.2.2, K0..K63.
alignas(64) extern const std::uint32_t kRound[64];

extern const Backend kSoftBackend;  // soft.cpp, plain C++
#if defined(FQ_HAVE_X86_BACKENDS) && FQ_HAVE_X86_BACKENDS
extern const Backend kShaniBackend;     // x86_shani.cpp
extern const Backend kAvx2Bmi2Backend;  // x86_avx2_bmi2.cpp, no SHA instructions
#endif
#if defined(FQ_HAVE_ARM_BACKENDS) && FQ_HAVE_ARM_BACKENDS
extern const Backend kArmSha2Backend;  // arm_sha2.cpp
#endif

// Best first: the module runs the first one this CPU supports.
inline constexpr std::array kOrder = {
#if defined(FQ_HAVE_X86_BACKENDS) && FQ_HAVE_X86_BACKENDS
    &kShaniBackend,
    &kAvx2Bmi2Backend,
#endif
#if defined(FQ_HAVE_ARM_BACKENDS) && FQ_HAVE_ARM_BACKENDS
    &kArmSha2Backend,
#endif
    &kSoftBackend,
};

}  // namespace fq::sha256

// Internal to the SHA-256 folder: the round constants and the backend
// tables that select.cpp chooses among. Only the files named here as
// defining a table hold SHA instructions.
#pragma once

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

}  // namespace fq::sha256

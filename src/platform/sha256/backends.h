// Internal to the SHA-256 folder: the round constants and the backend
// tables that select.cpp chooses among. Only the files named here as
// defining a table hold SHA instructions.
#pragma once

#include <cstdint>

#include "platform/sha256/sha256.h"

namespace fq::sha256 {

// FIPS 180-4 section 4.2.2, K0..K63.
alignas(64) extern const std::uint32_t kRound[64];

extern const Backend soft_backend;  // soft.cpp, plain C++
#if defined(FQ_HAVE_X86_BACKENDS) && FQ_HAVE_X86_BACKENDS
extern const Backend shani_backend;  // x86_shani.cpp
#endif
#if defined(FQ_HAVE_ARM_BACKENDS) && FQ_HAVE_ARM_BACKENDS
extern const Backend armv8_backend;  // arm_sha2.cpp
#endif

}  // namespace fq::sha256

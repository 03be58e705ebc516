// The schedule layout of the ARMv8 backend, which the fused opening kernel
// (platform/fused/arm_ce_sha2.cpp) reads as well.
#pragma once

#include <cstddef>

namespace fq::aes::armce {

// Encryption round keys at byte 0, the decryption keys of the equivalent
// inverse cipher at byte 256 (15 x 16 bytes each).
inline constexpr std::size_t kEncOffset = 0;
inline constexpr std::size_t kDecOffset = 256;

}  // namespace fq::aes::armce

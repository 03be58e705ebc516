// The SHA-256 round and message-schedule steps with the ARMv8 SHA2
// instructions, shared by the arm_sha2 backend and the ARMv8 opening kernel
// (platform/fused/arm_ce_sha2.cpp), which spreads its AES rounds between
// these steps. Constant time: the instructions take no data-dependent path.
// Included only by files built with the crypto extension; everything here is
// inlined into them.
#pragma once

#include <arm_neon.h>

#include <cstdint>

#include "platform/sha256/backends.h"

namespace fq::sha256::armv8 {

// Four big-endian message words.
inline uint32x4_t load_be(const std::uint8_t* p) noexcept { return vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p))); }

// Rounds 4g .. 4g + 3 over {A,B,C,D} and {E,F,G,H}, with W[4g .. 4g+3] in msg.
[[gnu::always_inline]] inline void rounds4(uint32x4_t& abcd, uint32x4_t& efgh, uint32x4_t msg, int g) noexcept {
  const uint32x4_t wk = vaddq_u32(msg, vld1q_u32(kRound + 4 * g));
  const uint32x4_t abcd_in = abcd;
  abcd = vsha256hq_u32(abcd, efgh, wk);
  efgh = vsha256h2q_u32(efgh, abcd_in, wk);
}

// W[t..t+3] from the four previous groups of words, oldest first.
[[gnu::always_inline]] inline uint32x4_t schedule(uint32x4_t m0, uint32x4_t m1, uint32x4_t m2, uint32x4_t m3) noexcept {
  return vsha256su1q_u32(vsha256su0q_u32(m0, m1), m2, m3);
}

}  // namespace fq::sha256::armv8

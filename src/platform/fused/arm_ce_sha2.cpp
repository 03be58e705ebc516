// The opening kernel for the ARMv8 AES and SHA2 instructions: the IGE
// decryption chain of the arm_ce backend (aes/arm_ce.h) and the arm_sha2
// backend's steps (sha256/arm_sha2.h) in one loop. Constant time: the
// instructions take no data-dependent path, and round keys and chaining
// values stay in registers.
#include <arm_neon.h>

#include "platform/aes/arm_ce.h"
#include "platform/aes/backends.h"
#include "platform/fused/backends.h"
#include "platform/sha256/arm_sha2.h"
#include "platform/sha256/backends.h"

namespace fq::fused {
namespace {

namespace armce = aes::armce;
using Chain = armce::Chain<false>;

struct Hash {
  uint32x4_t abcd, efgh;
  uint32x4_t abcd_in, efgh_in;
  uint32x4_t m[4];  // W in groups of four, a ring over the last 16 words
};

using sha256::armv8::load_be;

// Starts the block whose first 32 bytes are at lo and last 32 at hi.
[[gnu::always_inline]] inline void begin(Hash& h, const std::uint8_t* lo, const std::uint8_t* hi) noexcept {
  h.abcd_in = h.abcd;
  h.efgh_in = h.efgh;
  h.m[0] = load_be(lo);
  h.m[1] = load_be(lo + 16);
  h.m[2] = load_be(hi);
  h.m[3] = load_be(hi + 16);
}

// Rounds 4g .. 4g + 3, with the schedule step they need from g = 4 on; in
// the compiler's order (arm_sha2.h says why).
[[gnu::always_inline]] inline void group(Hash& h, int g) noexcept {
  const int i = g & 3;
  if (g >= 4) h.m[i] = sha256::armv8::schedule(h.m[i], h.m[(i + 1) & 3], h.m[(i + 2) & 3], h.m[(i + 3) & 3]);
  sha256::armv8::rounds4_any_order(h.abcd, h.efgh, h.m[i], g);
}

[[gnu::always_inline]] inline void end(Hash& h) noexcept {
  h.abcd = vaddq_u32(h.abcd, h.abcd_in);
  h.efgh = vaddq_u32(h.efgh, h.efgh_in);
}

[[gnu::always_inline]] inline void whole(Hash& h, const std::uint8_t* lo, const std::uint8_t* hi) noexcept {
  begin(h, lo, hi);
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) group(h, g);
  end(h);
}

// One hash block beside the four blocks from in (to out) on: each block's
// 14 AES rounds spread over four groups of four SHA rounds.
[[gnu::always_inline]] inline void fused_step(Hash& h, Chain& c, const std::uint8_t* lo, const std::uint8_t* hi,
                                              const std::uint8_t* in, std::uint8_t* out) noexcept {
  begin(h, lo, hi);
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j, in += 16, out += 16) {
    armce::open_block(c, in);
    armce::rounds(c, 1, 3);
    group(h, 4 * j);
    armce::rounds(c, 4, 6);
    group(h, 4 * j + 1);
    armce::rounds(c, 7, 9);
    group(h, 4 * j + 2);
    armce::rounds(c, 10, 12);
    armce::close_block(c, out);
    group(h, 4 * j + 3);
  }
  end(h);
}

void decrypt_and_hash(const aes::KeySchedule& ks, const std::uint8_t iv[32], const std::uint8_t prefix[kPrefix],
                      const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint32_t state[8]) noexcept {
  if (n == 0) return;
  Chain c;
  armce::start(c, ks, iv);

  Hash h;
  h.abcd = vld1q_u32(state);
  h.efgh = vld1q_u32(state + 4);

  // Hash block k is prefix || P[0..1] for k = 0, else P[4k-2 .. 4k+1]: it
  // can start once block 4k + 1 is decrypted, and runs beside the
  // decryption of blocks 4k + 2 .. 4k + 5.
  const std::size_t m = hashed_blocks(n);
  std::size_t i = 0;  // the next block to decrypt
  for (; i < n && i < 2; ++i) armce::block(c, in + 16 * i, out + 16 * i);
  std::size_t k = 0;
  for (; k < m && i + 4 <= n; ++k, i += 4) {
    const std::uint8_t* lo = k == 0 ? prefix : out + 64 * k - 32;
    fused_step(h, c, lo, out + 64 * k, in + 16 * i, out + 16 * i);
  }
  for (; i < n; ++i) armce::block(c, in + 16 * i, out + 16 * i);
  for (; k < m; ++k) whole(h, k == 0 ? prefix : out + 64 * k - 32, out + 64 * k);

  vst1q_u32(state, h.abcd);
  vst1q_u32(state + 4, h.efgh);
}

}  // namespace

const Kernel kArmCeSha2Kernel = {
    .name = "arm_ce+arm_sha2",
    .layout = &aes::kArmCeLayout,
    .sha = &sha256::kArmSha2Backend,
    .decrypt_and_hash = decrypt_and_hash,
};

}  // namespace fq::fused

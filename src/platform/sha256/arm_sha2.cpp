// SHA-256 compression with the ARMv8 SHA2 instructions. Constant time: the
// instructions take no data-dependent path. The only file on AArch64 that
// holds sha256h/h2/su0/su1 (the build gives it the crypto -march flag).
#include <arm_neon.h>

#include <cstdint>

#include "platform/sha256/backends.h"

namespace fq::sha256 {
namespace {

// Four rounds over {A,B,C,D} and {E,F,G,H}.
inline void rounds4(uint32x4_t& abcd, uint32x4_t& efgh, uint32x4_t msg, int group) noexcept {
  const uint32x4_t wk = vaddq_u32(msg, vld1q_u32(kRound + 4 * group));
  const uint32x4_t abcd_in = abcd;
  abcd = vsha256hq_u32(abcd, efgh, wk);
  efgh = vsha256h2q_u32(efgh, abcd_in, wk);
}

// W[t..t+3] from the four previous groups of words, oldest first.
inline uint32x4_t schedule(uint32x4_t m0, uint32x4_t m1, uint32x4_t m2, uint32x4_t m3) noexcept {
  return vsha256su1q_u32(vsha256su0q_u32(m0, m1), m2, m3);
}

inline uint32x4_t load_be(const std::uint8_t* p) noexcept { return vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p))); }

void compress(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t nblocks) noexcept {
  uint32x4_t abcd = vld1q_u32(state);
  uint32x4_t efgh = vld1q_u32(state + 4);
  for (; nblocks != 0; --nblocks, blocks += kBlock) {
    const uint32x4_t abcd_in = abcd;
    const uint32x4_t efgh_in = efgh;
    uint32x4_t m0 = load_be(blocks);
    uint32x4_t m1 = load_be(blocks + 16);
    uint32x4_t m2 = load_be(blocks + 32);
    uint32x4_t m3 = load_be(blocks + 48);
    rounds4(abcd, efgh, m0, 0);
    rounds4(abcd, efgh, m1, 1);
    rounds4(abcd, efgh, m2, 2);
    rounds4(abcd, efgh, m3, 3);
    for (int g = 4; g < 16; g += 4) {
      m0 = schedule(m0, m1, m2, m3);
      rounds4(abcd, efgh, m0, g);
      m1 = schedule(m1, m2, m3, m0);
      rounds4(abcd, efgh, m1, g + 1);
      m2 = schedule(m2, m3, m0, m1);
      rounds4(abcd, efgh, m2, g + 2);
      m3 = schedule(m3, m0, m1, m2);
      rounds4(abcd, efgh, m3, g + 3);
    }
    abcd = vaddq_u32(abcd, abcd_in);
    efgh = vaddq_u32(efgh, efgh_in);
  }
  vst1q_u32(state, abcd);
  vst1q_u32(state + 4, efgh);
}

}  // namespace

const Backend kArmSha2Backend = {"arm_sha2", compress};

}  // namespace fq::sha256

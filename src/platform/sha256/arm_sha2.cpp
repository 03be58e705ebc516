// SHA-256 compression with the ARMv8 SHA2 instructions. Constant time: the
// instructions take no data-dependent path. The steps are in arm_sha2.h,
// which the ARMv8 opening kernel shares.
#include <cstdint>

#include "platform/cpu/probe.h"
#include "platform/sha256/arm_sha2.h"
#include "platform/sha256/backends.h"

namespace fq::sha256 {
namespace {

using armv8::load_be;
using armv8::rounds4;
using armv8::schedule;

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

const Backend kArmSha2Backend = {
    .name = "arm_sha2",
    .needs = &cpu::Features::arm_sha2,
    .compress = compress,
};

}  // namespace fq::sha256

// SHA-256 compression with the ARMv8 SHA2 instructions. Constant time: the
// instructions take no data-dependent path. The steps are in arm_sha2.h,
// which the ARMv8 opening kernel shares.
#include <cstdint>

#include "platform/cpu/probe.h"
#include "platform/sha256/arm_sha2.h"
#include "platform/sha256/backends.h"

namespace fq::sha256 {
namespace {

using armv8::add_in;
using armv8::group;
using armv8::group2;
using armv8::keep;
using armv8::load_be;

void compress(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t nblocks) noexcept {
  uint32x4_t abcd = vld1q_u32(state);
  uint32x4_t efgh = vld1q_u32(state + 4);
  for (; nblocks != 0; --nblocks, blocks += kBlock) {
    const uint32x4_t abcd_in = keep(abcd);
    const uint32x4_t efgh_in = keep(efgh);
    uint32x4_t m[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) m[i] = load_be(blocks + 16 * i);
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) group(abcd, efgh, m, g);
    add_in(abcd, abcd_in);
    add_in(efgh, efgh_in);
  }
  vst1q_u32(state, abcd);
  vst1q_u32(state + 4, efgh);
}

// Two messages' blocks, the two chains' steps interleaved (group2): on a
// core with one SHA pipe the pair keeps it busy where one chain leaves it
// waiting on SHA256H's latency, and with two pipes both chains run at once.
void compress2(std::uint32_t state0[8], const std::uint8_t* blocks0, std::uint32_t state1[8],
               const std::uint8_t* blocks1, std::size_t nblocks) noexcept {
  uint32x4_t abcd[2] = {vld1q_u32(state0), vld1q_u32(state1)};
  uint32x4_t efgh[2] = {vld1q_u32(state0 + 4), vld1q_u32(state1 + 4)};
  for (; nblocks != 0; --nblocks, blocks0 += kBlock, blocks1 += kBlock) {
    const uint32x4_t abcd0_in = keep(abcd[0]), efgh0_in = keep(efgh[0]);
    const uint32x4_t abcd1_in = keep(abcd[1]), efgh1_in = keep(efgh[1]);
    uint32x4_t m[2][4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      m[0][i] = load_be(blocks0 + 16 * i);
      m[1][i] = load_be(blocks1 + 16 * i);
    }
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) group2(abcd, efgh, m, g);
    add_in(abcd[0], abcd0_in);
    add_in(efgh[0], efgh0_in);
    add_in(abcd[1], abcd1_in);
    add_in(efgh[1], efgh1_in);
  }
  vst1q_u32(state0, abcd[0]);
  vst1q_u32(state0 + 4, efgh[0]);
  vst1q_u32(state1, abcd[1]);
  vst1q_u32(state1 + 4, efgh[1]);
}

}  // namespace

const Backend kArmSha2Backend = {
    .name = "arm_sha2",
    .needs = &cpu::Features::arm_sha2,
    .compress = compress,
    .compress2 = compress2,
};

}  // namespace fq::sha256

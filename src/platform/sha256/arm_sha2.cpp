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

}  // namespace

const Backend kArmSha2Backend = {
    .name = "arm_sha2",
    .needs = &cpu::Features::arm_sha2,
    .compress = compress,
};

}  // namespace fq::sha256

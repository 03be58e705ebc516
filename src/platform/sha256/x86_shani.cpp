// SHA-256 compression with the x86 SHA extensions (SHA-NI). Constant time:
// the instructions take no data-dependent path. The steps are in
// x86_shani.h, which the AES-NI + SHA-NI opening kernel shares.
#include <immintrin.h>

#include <cstdint>

#include "platform/cpu/probe.h"
#include "platform/sha256/backends.h"
#include "platform/sha256/x86_shani.h"

namespace fq::sha256 {
namespace {

using shani::rounds4;
using shani::schedule;

FQ_SHANI void compress(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t nblocks) noexcept {
  __m128i abef, cdgh;
  shani::load_state(state, abef, cdgh);
  for (; nblocks != 0; --nblocks, blocks += kBlock) {
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    __m128i m0 = shani::load_be(blocks);
    __m128i m1 = shani::load_be(blocks + 16);
    __m128i m2 = shani::load_be(blocks + 32);
    __m128i m3 = shani::load_be(blocks + 48);
    rounds4(abef, cdgh, m0, 0);
    rounds4(abef, cdgh, m1, 1);
    rounds4(abef, cdgh, m2, 2);
    rounds4(abef, cdgh, m3, 3);
    for (int g = 4; g < 16; g += 4) {
      m0 = schedule(m0, m1, m2, m3);
      rounds4(abef, cdgh, m0, g);
      m1 = schedule(m1, m2, m3, m0);
      rounds4(abef, cdgh, m1, g + 1);
      m2 = schedule(m2, m3, m0, m1);
      rounds4(abef, cdgh, m2, g + 2);
      m3 = schedule(m3, m0, m1, m2);
      rounds4(abef, cdgh, m3, g + 3);
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }
  shani::store_state(abef, cdgh, state);
}

// Two messages' blocks with the two chains' steps interleaved: each
// sha256rnds2 waits on the one before it in its own chain only, so the
// second chain fills the first one's latency.
FQ_SHANI void compress2(std::uint32_t state0[8], const std::uint8_t* blocks0, std::uint32_t state1[8],
                        const std::uint8_t* blocks1, std::size_t nblocks) noexcept {
  __m128i abef0, cdgh0, abef1, cdgh1;
  shani::load_state(state0, abef0, cdgh0);
  shani::load_state(state1, abef1, cdgh1);
  for (; nblocks != 0; --nblocks, blocks0 += kBlock, blocks1 += kBlock) {
    const __m128i abef0_in = abef0, cdgh0_in = cdgh0;
    const __m128i abef1_in = abef1, cdgh1_in = cdgh1;
    __m128i m[2][4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      m[0][i] = shani::load_be(blocks0 + 16 * i);
      m[1][i] = shani::load_be(blocks1 + 16 * i);
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      rounds4(abef0, cdgh0, m[0][i], i);
      rounds4(abef1, cdgh1, m[1][i], i);
    }
#pragma GCC unroll 12
    for (int g = 4; g < 16; ++g) {
      const int i = g & 3;
      m[0][i] = schedule(m[0][i], m[0][(i + 1) & 3], m[0][(i + 2) & 3], m[0][(i + 3) & 3]);
      m[1][i] = schedule(m[1][i], m[1][(i + 1) & 3], m[1][(i + 2) & 3], m[1][(i + 3) & 3]);
      rounds4(abef0, cdgh0, m[0][i], g);
      rounds4(abef1, cdgh1, m[1][i], g);
    }
    abef0 = _mm_add_epi32(abef0, abef0_in);
    cdgh0 = _mm_add_epi32(cdgh0, cdgh0_in);
    abef1 = _mm_add_epi32(abef1, abef1_in);
    cdgh1 = _mm_add_epi32(cdgh1, cdgh1_in);
  }
  shani::store_state(abef0, cdgh0, state0);
  shani::store_state(abef1, cdgh1, state1);
}

}  // namespace

const Backend kShaniBackend = {
    .name = "shani",
    .needs = &cpu::Features::shani,
    .compress = compress,
    .compress2 = compress2,
};

}  // namespace fq::sha256

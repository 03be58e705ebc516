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

}  // namespace

const Backend kShaniBackend = {
    .name = "shani",
    .needs = &cpu::Features::shani,
    .compress = compress,
};

}  // namespace fq::sha256

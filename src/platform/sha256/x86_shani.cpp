// SHA-256 compression with the x86 SHA extensions (SHA-NI). Constant time:
// the instructions take no data-dependent path. The only file on x86 that
// holds sha256rnds2/msg1/msg2; each function enables them by attribute.
#include <immintrin.h>

#include <cstdint>

#include "platform/sha256/backends.h"

namespace fq::sha256 {
namespace {

// Four rounds: sha256rnds2 does two, taking W+K from the low half of wk.
__attribute__((target("sha,sse4.1,ssse3"))) inline void rounds4(__m128i& abef, __m128i& cdgh, __m128i msg, int group) noexcept {
  const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * group));
  const __m128i wk = _mm_add_epi32(msg, k);
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

// W[t..t+3] from the four previous groups of words (oldest first):
// sigma0 and W[t-16] by msg1, W[t-7] by the byte alignment, sigma1 by msg2.
__attribute__((target("sha,sse4.1,ssse3"))) inline __m128i schedule(__m128i m0, __m128i m1, __m128i m2, __m128i m3) noexcept {
  const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(m0, m1), _mm_alignr_epi8(m3, m2, 4));
  return _mm_sha256msg2_epu32(t, m3);
}

__attribute__((target("sha,sse4.1,ssse3"))) void compress(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t nblocks) noexcept {
  // Big-endian words from the message bytes.
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

  // The instructions keep the state as {A,B,E,F} and {C,D,G,H}, high lane
  // first; convert from A..H once per call.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; nblocks != 0; --nblocks, blocks += kBlock) {
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    const __m128i* p = reinterpret_cast<const __m128i*>(blocks);
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(p + 0), bswap);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(p + 1), bswap);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(p + 2), bswap);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(p + 3), bswap);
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

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

}  // namespace

const Backend kShaniBackend = {"shani", compress};

}  // namespace fq::sha256

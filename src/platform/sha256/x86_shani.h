// The SHA-256 round and message-schedule steps with the x86 SHA extensions
// (SHA-NI), and the conversion of the state to their layout, shared by the
// shani backend and the AES-NI + SHA-NI opening kernel, which spreads its
// AES rounds between these steps. Constant time: the instructions take no
// data-dependent path. Included only by x86 backend and kernel files; a
// caller's target must include FQ_SHANI's. Internal linkage on purpose: a
// native test builds the kernel once more with the SHA instructions modelled
// in software, and its copies must not be merged with the real ones.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "platform/sha256/backends.h"

#define FQ_SHANI __attribute__((target("sha,sse4.1,ssse3")))

namespace fq::sha256::shani {
namespace {

// Four big-endian message words.
FQ_SHANI inline __m128i load_be(const std::uint8_t* p) noexcept {
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), bswap);
}

// Rounds 4g .. 4g + 3, with W[4g .. 4g+3] in msg: sha256rnds2 does two,
// taking W+K from the low half of wk. The instructions keep the state as
// {A,B,E,F} and {C,D,G,H}, high lane first.
FQ_SHANI inline void rounds4(__m128i& abef, __m128i& cdgh, __m128i msg, int g) noexcept {
  const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g));
  const __m128i wk = _mm_add_epi32(msg, k);
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

// W[t..t+3] from the four previous groups of words (oldest first):
// sigma0 and W[t-16] by msg1, W[t-7] by the byte alignment, sigma1 by msg2.
FQ_SHANI inline __m128i schedule(__m128i m0, __m128i m1, __m128i m2, __m128i m3) noexcept {
  const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(m0, m1), _mm_alignr_epi8(m3, m2, 4));
  return _mm_sha256msg2_epu32(t, m3);
}

// The state A..H into the instructions' layout, and back.
FQ_SHANI inline void load_state(const std::uint32_t state[8], __m128i& abef, __m128i& cdgh) noexcept {
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  abef = _mm_alignr_epi8(cdab, efgh, 8);
  cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
}

FQ_SHANI inline void store_state(__m128i abef, __m128i cdgh, std::uint32_t state[8]) noexcept {
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace
}  // namespace fq::sha256::shani

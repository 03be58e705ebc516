// The opening kernel for AES-NI with the SHA extensions: the IGE decryption
// chain of the AES-NI backend and the SHA-NI compression in one loop. Both
// are constant time (no data-dependent branch or address); the chaining
// values stay in registers. Serves the VAES backend too, whose serial IGE is
// these same 128-bit instructions over the same schedule layout.
#include <immintrin.h>

#include "platform/aes/backends.h"
#include "platform/fused/backends.h"
#include "platform/fused/x86_chain.h"
#include "platform/sha256/backends.h"

#define FQ_AES_SHA __attribute__((target("aes,sha,sse4.1,ssse3")))

namespace fq::fused {
namespace {

using x86::Chain;
using x86::load;

// SHA-256 in the SHA-NI layout {A,B,E,F}, {C,D,G,H}, as the SHA-NI backend.
struct Hash {
  __m128i abef, cdgh;
  __m128i abef_in, cdgh_in;
  __m128i m[4];  // W in groups of four, a ring over the last 16 words
};

// Starts the block whose first 32 bytes are at lo and last 32 at hi.
FQ_AES_SHA inline void begin(Hash& h, const std::uint8_t* lo, const std::uint8_t* hi) noexcept {
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  h.abef_in = h.abef;
  h.cdgh_in = h.cdgh;
  h.m[0] = _mm_shuffle_epi8(load(lo), bswap);
  h.m[1] = _mm_shuffle_epi8(load(lo + 16), bswap);
  h.m[2] = _mm_shuffle_epi8(load(hi), bswap);
  h.m[3] = _mm_shuffle_epi8(load(hi + 16), bswap);
}

// Rounds 4g .. 4g + 3, with the schedule step they need from g = 4 on:
// sigma0 and W[t-16] by msg1, W[t-7] by the byte alignment, sigma1 by msg2.
FQ_AES_SHA inline void group(Hash& h, int g) noexcept {
  const int i = g & 3;
  if (g >= 4) {
    const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(h.m[i], h.m[(i + 1) & 3]),
                                    _mm_alignr_epi8(h.m[(i + 3) & 3], h.m[(i + 2) & 3], 4));
    h.m[i] = _mm_sha256msg2_epu32(t, h.m[(i + 3) & 3]);
  }
  const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256::kRound + 4 * g));
  const __m128i wk = _mm_add_epi32(h.m[i], k);
  h.cdgh = _mm_sha256rnds2_epu32(h.cdgh, h.abef, wk);
  h.abef = _mm_sha256rnds2_epu32(h.abef, h.cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

FQ_AES_SHA inline void end(Hash& h) noexcept {
  h.abef = _mm_add_epi32(h.abef, h.abef_in);
  h.cdgh = _mm_add_epi32(h.cdgh, h.cdgh_in);
}

FQ_AES_SHA inline void whole(Hash& h, const std::uint8_t* lo, const std::uint8_t* hi) noexcept {
  begin(h, lo, hi);
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) group(h, g);
  end(h);
}

// One hash block beside the four blocks from in (to out) on, none of them
// the last of the data: each block's 13 middle rounds spread over four groups of
// four SHA rounds. Both chains wait on their own latency; written together,
// each fills the other's idle issue slots.
FQ_AES_SHA inline void fused_step(Hash& h, Chain& c, const std::uint8_t* lo, const std::uint8_t* hi,
                                  const std::uint8_t* in, std::uint8_t* out) noexcept {
  begin(h, lo, hi);
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j, in += 16, out += 16) {
    x86::rounds(c, 1, 4);
    group(h, 4 * j);
    x86::rounds(c, 5, 7);
    group(h, 4 * j + 1);
    x86::rounds(c, 8, 10);
    group(h, 4 * j + 2);
    x86::rounds(c, 11, 13);
    x86::finish(c, in, out);
    group(h, 4 * j + 3);
  }
  end(h);
}

FQ_AES_SHA void decrypt_and_hash(const aes::KeySchedule& ks, const std::uint8_t iv[32],
                                 const std::uint8_t prefix[kPrefix], const std::uint8_t* in, std::uint8_t* out,
                                 std::size_t n, std::uint32_t state[8]) noexcept {
  if (n == 0) return;
  Chain c = x86::start(ks, iv, in);

  Hash h;
  {
    const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    h.abef = _mm_alignr_epi8(cdab, efgh, 8);
    h.cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  }

  // Hash block k is prefix || P[0..1] for k = 0, else P[4k-2 .. 4k+1]: it
  // can start once block 4k + 1 is decrypted, and runs beside the
  // decryption of blocks 4k + 2 .. 4k + 5.
  const std::size_t m = hashed_blocks(n);
  std::size_t i = 0;  // the next block to decrypt
  for (; i < n && i < 2; ++i) x86::block(c, in + 16 * i, out + 16 * i, i + 1 == n);
  std::size_t k = 0;
  for (; k < m && i + 4 < n; ++k, i += 4) {
    const std::uint8_t* lo = k == 0 ? prefix : out + 64 * k - 32;
    fused_step(h, c, lo, out + 64 * k, in + 16 * i, out + 16 * i);
  }
  for (; i < n; ++i) x86::block(c, in + 16 * i, out + 16 * i, i + 1 == n);
  for (; k < m; ++k) whole(h, k == 0 ? prefix : out + 64 * k - 32, out + 64 * k);

  const __m128i feba = _mm_shuffle_epi32(h.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(h.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace

const Kernel kAesniShaniKernel = {
    "aesni+shani", {&aes::kAesniBackend, &aes::kVaesBackend}, &sha256::kShaniBackend, nullptr,
    decrypt_and_hash};

}  // namespace fq::fused

// The opening kernel for AES-NI with the SHA extensions: the IGE decryption
// chain of the AES-NI backend (aes/x86_aesni.h) and the SHA-NI backend's
// steps (sha256/x86_shani.h) in one loop. Both are constant time (no
// data-dependent branch or address); the chaining values stay in registers.
// Serves every backend of the AES-NI layout (AES-NI and VAES).
#include <immintrin.h>

#include "platform/aes/backends.h"
#include "platform/aes/x86_aesni.h"
#include "platform/fused/backends.h"
#include "platform/sha256/backends.h"
#include "platform/sha256/x86_shani.h"

#define FQ_AES_SHA __attribute__((target("aes,sha,sse4.1,ssse3")))

namespace fq::fused {
namespace {

using Chain = aes::aesni::Chain<false>;
namespace aesni = aes::aesni;

// SHA-256 in the SHA-NI layout {A,B,E,F}, {C,D,G,H}, as the SHA-NI backend.
struct Hash {
  __m128i abef, cdgh;
  __m128i abef_in, cdgh_in;
  __m128i m[4];  // W in groups of four, a ring over the last 16 words
};

// Starts the block whose first 32 bytes are at lo and last 32 at hi.
FQ_AES_SHA inline void begin(Hash& h, const std::uint8_t* lo, const std::uint8_t* hi) noexcept {
  h.abef_in = h.abef;
  h.cdgh_in = h.cdgh;
  h.m[0] = sha256::shani::load_be(lo);
  h.m[1] = sha256::shani::load_be(lo + 16);
  h.m[2] = sha256::shani::load_be(hi);
  h.m[3] = sha256::shani::load_be(hi + 16);
}

// Rounds 4g .. 4g + 3, with the schedule step they need from g = 4 on.
FQ_AES_SHA inline void group(Hash& h, int g) noexcept {
  const int i = g & 3;
  if (g >= 4) h.m[i] = sha256::shani::schedule(h.m[i], h.m[(i + 1) & 3], h.m[(i + 2) & 3], h.m[(i + 3) & 3]);
  sha256::shani::rounds4(h.abef, h.cdgh, h.m[i], g);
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
    aesni::rounds(c, 1, 4);
    group(h, 4 * j);
    aesni::rounds(c, 5, 7);
    group(h, 4 * j + 1);
    aesni::rounds(c, 8, 10);
    group(h, 4 * j + 2);
    aesni::rounds(c, 11, 13);
    aesni::finish(c, in + 16, out);
    group(h, 4 * j + 3);
  }
  end(h);
}

FQ_AES_SHA void decrypt_and_hash(const aes::KeySchedule& ks, const std::uint8_t iv[32],
                                 const std::uint8_t prefix[kPrefix], const std::uint8_t* in, std::uint8_t* out,
                                 std::size_t n, std::uint32_t state[8]) noexcept {
  if (n == 0) return;
  Chain c = aesni::start<false>(ks, iv, in);

  Hash h;
  sha256::shani::load_state(state, h.abef, h.cdgh);

  // Hash block k is prefix || P[0..1] for k = 0, else P[4k-2 .. 4k+1]: it
  // can start once block 4k + 1 is decrypted, and runs beside the
  // decryption of blocks 4k + 2 .. 4k + 5.
  const std::size_t m = hashed_blocks(n);
  std::size_t i = 0;  // the next block to decrypt
  for (; i < n && i < 2; ++i) aesni::block(c, in + 16 * i, out + 16 * i, i + 1 == n);
  std::size_t k = 0;
  for (; k < m && i + 4 < n; ++k, i += 4) {
    const std::uint8_t* lo = k == 0 ? prefix : out + 64 * k - 32;
    fused_step(h, c, lo, out + 64 * k, in + 16 * i, out + 16 * i);
  }
  for (; i < n; ++i) aesni::block(c, in + 16 * i, out + 16 * i, i + 1 == n);
  for (; k < m; ++k) whole(h, k == 0 ? prefix : out + 64 * k - 32, out + 64 * k);

  sha256::shani::store_state(h.abef, h.cdgh, state);
}

}  // namespace

const Kernel kAesniShaniKernel = {
    .name = "aesni+shani",
    .layout = &aes::kAesniLayout,
    .sha = &sha256::kShaniBackend,
    .decrypt_and_hash = decrypt_and_hash,
};

}  // namespace fq::fused

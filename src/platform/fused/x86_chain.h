// The AES-NI backend's IGE decryption chain, one block at a time, for the
// x86 opening kernels to interleave with their SHA-256 rounds. Included only
// by the x86 kernel files; every function here is inlined into them.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "platform/aes/engine.h"
#include "platform/aes/x86_aesni.h"

#define FQ_AES_CHAIN __attribute__((target("aes,sse4.1")))

namespace fq::fused::x86 {

inline constexpr int kRounds = 14;

FQ_AES_CHAIN inline __m128i load(const std::uint8_t* p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
FQ_AES_CHAIN inline void store(std::uint8_t* p, __m128i v) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// As in the AES-NI backend's ige: x is the round-1 input of block i,
// C[i] ^ P[i-1] ^ K0; the XOR with the next block rides on the last round
// key, so the chain from block to block is 14 AES instructions.
struct Chain {
  const __m128i* dk;
  __m128i x;
  __m128i c_prev;  // C[i-1]
  __m128i cur;     // C[i]
};

// in is C[0]; the chain reads each ciphertext block before it writes the
// plaintext block at the same index, so that in and out may be one buffer.
FQ_AES_CHAIN inline Chain start(const aes::KeySchedule& ks, const std::uint8_t iv[32], const std::uint8_t* in) noexcept {
  Chain c;
  c.dk = reinterpret_cast<const __m128i*>(ks.bytes + aes::aesni::kDecOffset);
  c.cur = load(in);
  c.x = _mm_xor_si128(_mm_xor_si128(c.cur, load(iv + 16)), c.dk[0]);
  c.c_prev = load(iv);
  return c;
}

// Rounds first..last (of 1..13) of the current block.
FQ_AES_CHAIN inline void rounds(Chain& c, int first, int last) noexcept {
#pragma GCC unroll 13
  for (int r = first; r <= last; ++r) c.x = _mm_aesdec_si128(c.x, c.dk[r]);
}

// The last round of block i, whose C[i] was at in, C[i + 1] following at
// in + 16: writes P[i] at out.
FQ_AES_CHAIN inline void finish(Chain& c, const std::uint8_t* in, std::uint8_t* out) noexcept {
  const __m128i next = load(in + 16);
  const __m128i t = _mm_xor_si128(next, c.dk[0]);
  c.x = _mm_aesdeclast_si128(c.x, _mm_xor_si128(_mm_xor_si128(c.dk[kRounds], c.c_prev), t));
  store(out, _mm_xor_si128(c.x, t));
  c.c_prev = c.cur;
  c.cur = next;
}

// One whole block from in to out, the last of the data when last is set.
FQ_AES_CHAIN inline void block(Chain& c, const std::uint8_t* in, std::uint8_t* out, bool last) noexcept {
  rounds(c, 1, kRounds - 1);
  if (last) {
    store(out, _mm_aesdeclast_si128(c.x, _mm_xor_si128(c.dk[kRounds], c.c_prev)));
  } else {
    finish(c, in, out);
  }
}

}  // namespace fq::fused::x86

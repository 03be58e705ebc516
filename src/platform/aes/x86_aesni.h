// What the AES-NI backend shares with the VAES backend and the x86 opening
// kernels: the schedule layout, its entry points, and the IGE chain of
// either direction a block at a time, which the backend runs whole and the
// kernels interleave with their SHA-256 rounds. Constant time: AES
// instructions and XORs only, no branch or address on the data. Included
// only by x86 backend and kernel files; everything here is inlined into
// them (a caller's target must include FQ_AESNI's).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "platform/aes/engine.h"

#define FQ_AESNI __attribute__((target("aes,sse4.1")))

namespace fq::aes::aesni {

// Schedule layout (kAesniLayout): encryption round keys at byte 0, the
// decryption keys of the equivalent inverse cipher at byte 256 (15 x 16
// bytes each).
inline constexpr std::size_t kEncOffset = 0;
inline constexpr std::size_t kDecOffset = 256;
inline constexpr int kRounds = 14;

void expand(KeySchedule& ks, const std::uint8_t key[kKey]) noexcept;
// The encryption round keys alone.
void expand_encrypt(KeySchedule& ks, const std::uint8_t key[kKey]) noexcept;
// Backend::ctr_short_job, for every x86 engine (the blocks of a short job
// are too few for wider vectors to matter).
void ctr_short_job(const std::uint8_t key[kKey], const std::uint8_t counter[kBlock], std::size_t skip,
                   const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept;
void encrypt_block(const KeySchedule& ks, const std::uint8_t in[kBlock], std::uint8_t out[kBlock]) noexcept;
void decrypt_block(const KeySchedule& ks, const std::uint8_t in[kBlock], std::uint8_t out[kBlock]) noexcept;
void ige_encrypt(const KeySchedule& ks, const std::uint8_t iv[32], std::uint8_t* data, std::size_t nblocks) noexcept;
void ige_decrypt(const KeySchedule& ks, const std::uint8_t iv[32], std::uint8_t* data, std::size_t nblocks) noexcept;

FQ_AESNI inline __m128i load(const std::uint8_t* p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
FQ_AESNI inline void store(std::uint8_t* p, __m128i v) noexcept { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// out = in ^ ks over n bytes, for the part of a CTR tail that is not whole
// vectors: ks is a stack copy of the stream written by whole-vector stores,
// which these narrower loads are forwarded from.
inline void xor_bytes(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* ks, std::size_t n) noexcept {
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    std::uint64_t a, k;
    __builtin_memcpy(&a, in + j, 8);
    __builtin_memcpy(&k, ks + j, 8);
    a ^= k;
    __builtin_memcpy(out + j, &a, 8);
  }
  for (; j < n; ++j) out[j] = static_cast<std::uint8_t>(in[j] ^ ks[j]);
}

// Both IGE directions have the shape out[i] = F(in[i] ^ a[i-1]) ^ b[i-1],
// with F ending in a last round that XORs its key. With K0 and K14 the
// first and last round keys of F, block i + 1 enters round 1 as
//   x = out[i] ^ in[i+1] ^ K0 = LAST(s_i, K14 ^ b[i-1] ^ in[i+1] ^ K0),
// so the chain from one block to the next is 14 AES instructions and no
// XOR; out[i] = x ^ (in[i+1] ^ K0) is taken off the chain. For encryption
// a = C and b = P; for decryption a = P and b = C.
template <bool Encrypt>
struct Chain {
  const __m128i* k;  // F's round keys
  __m128i k_first, k_last;
  __m128i x;       // block i entering round 1
  __m128i b_prev;  // b[i-1]
  __m128i cur;     // in[i]
};

// Starts at block 0, read at in. iv is C[-1] || P[-1]: a[-1] is its first
// half when encrypting, its second when decrypting.
template <bool Encrypt>
FQ_AESNI inline Chain<Encrypt> start(const KeySchedule& ks, const std::uint8_t iv[32],
                                     const std::uint8_t* in) noexcept {
  Chain<Encrypt> c;
  c.k = reinterpret_cast<const __m128i*>(ks.bytes + (Encrypt ? kEncOffset : kDecOffset));
  const __m128i a_prev = load(Encrypt ? iv : iv + kBlock);
  c.b_prev = load(Encrypt ? iv + kBlock : iv);
  c.k_first = c.k[0];
  c.k_last = c.k[kRounds];
  c.cur = load(in);
  c.x = _mm_xor_si128(_mm_xor_si128(c.cur, a_prev), c.k_first);
  return c;
}

// Rounds first..last (of 1..13) of the current block.
template <bool Encrypt>
FQ_AESNI inline void rounds(Chain<Encrypt>& c, int first, int last) noexcept {
#pragma GCC unroll 13
  for (int r = first; r <= last; ++r) c.x = Encrypt ? _mm_aesenc_si128(c.x, c.k[r]) : _mm_aesdec_si128(c.x, c.k[r]);
}

template <bool Encrypt>
FQ_AESNI inline __m128i last_round(__m128i x, __m128i k) noexcept {
  return Encrypt ? _mm_aesenclast_si128(x, k) : _mm_aesdeclast_si128(x, k);
}

// The last round of block i, with in[i + 1] at next_in: writes out[i] at
// out and moves on to block i + 1. The chain reads each input block before
// it writes the output block at the same index, so in and out may be one
// buffer.
template <bool Encrypt>
FQ_AESNI inline void finish(Chain<Encrypt>& c, const std::uint8_t* next_in, std::uint8_t* out) noexcept {
  const __m128i fix = _mm_xor_si128(c.k_last, c.b_prev);
  const __m128i next = load(next_in);
  const __m128i t = _mm_xor_si128(next, c.k_first);
  c.x = last_round<Encrypt>(c.x, _mm_xor_si128(fix, t));
  store(out, _mm_xor_si128(c.x, t));
  c.b_prev = c.cur;
  c.cur = next;
}

// The last round of the last block of the data, out[i] at out.
template <bool Encrypt>
FQ_AESNI inline void finish_last(Chain<Encrypt>& c, std::uint8_t* out) noexcept {
  store(out, last_round<Encrypt>(c.x, _mm_xor_si128(c.k_last, c.b_prev)));
}

// One whole block from in to out, the last of the data when last is set.
template <bool Encrypt>
FQ_AESNI inline void block(Chain<Encrypt>& c, const std::uint8_t* in, std::uint8_t* out, bool last) noexcept {
  rounds(c, 1, kRounds - 1);
  if (last) {
    finish_last(c, out);
  } else {
    finish(c, in + kBlock, out);
  }
}

}  // namespace fq::aes::aesni

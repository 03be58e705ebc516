// The opening kernel for AES-NI without the SHA extensions: the IGE
// decryption chain of the AES-NI backend beside SHA-256 rounds on the
// integer units (BMI2 rotates), whose message schedule runs four words at a
// time in vector registers; the AES chain waits on its latency and fills few
// issue slots, the rounds fill the rest. Constant time: no branch or address
// depends on the data. The schedule on the stack is wiped before returning.
#include <immintrin.h>

#include <bit>
#include <cstring>

#include "platform/aes/backends.h"
#include "platform/cpu/probe.h"
#include "platform/fused/backends.h"
#include "platform/fused/x86_chain.h"
#include "platform/secret.h"
#include "platform/sha256/backends.h"

#define FQ_AES_BMI2 __attribute__((target("aes,sse4.1,avx,avx2,bmi,bmi2")))

namespace fq::fused {
namespace {

using x86::Chain;
using x86::load;

// FIPS 180-4 section 4.1.2.
inline std::uint32_t big_sigma0(std::uint32_t x) noexcept { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
inline std::uint32_t big_sigma1(std::uint32_t x) noexcept { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
inline std::uint32_t ch(std::uint32_t x, std::uint32_t y, std::uint32_t z) noexcept { return (x & y) ^ (~x & z); }

// sigma0 of four words: (x >>> 7) ^ (x >>> 18) ^ (x >> 3).
FQ_AES_BMI2 inline __m128i small_sigma0(__m128i x) noexcept {
  const __m128i r7 = _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
  const __m128i r18 = _mm_or_si128(_mm_srli_epi32(x, 18), _mm_slli_epi32(x, 14));
  return _mm_xor_si128(_mm_xor_si128(r7, r18), _mm_srli_epi32(x, 3));
}

// sigma1 of the words in lanes 0 and 2 of {w, w, v, v}, into lanes 0 and
// 2: a word doubled in a 64-bit lane rotates by a 64-bit shift.
FQ_AES_BMI2 inline __m128i small_sigma1_pairs(__m128i d) noexcept {
  return _mm_xor_si128(_mm_xor_si128(_mm_srli_epi64(d, 17), _mm_srli_epi64(d, 19)), _mm_srli_epi32(d, 10));
}

// W[t..t+3] from x0 = W[t-16..t-13], x1, x2 and x3 = W[t-4..t-1]: the
// sigma1 terms of W[t+2] and W[t+3] need W[t] and W[t+1], so the four words
// are finished in two halves.
FQ_AES_BMI2 inline __m128i schedule(__m128i x0, __m128i x1, __m128i x2, __m128i x3) noexcept {
  __m128i t = _mm_add_epi32(_mm_add_epi32(x0, small_sigma0(_mm_alignr_epi8(x1, x0, 4))), _mm_alignr_epi8(x3, x2, 4));
  const __m128i lo = small_sigma1_pairs(_mm_shuffle_epi32(x3, 0xFA));  // {W[t-2] x2, W[t-1] x2}
  t = _mm_add_epi32(t, _mm_move_epi64(_mm_shuffle_epi32(lo, 0x08)));
  const __m128i hi = small_sigma1_pairs(_mm_shuffle_epi32(t, 0x50));  // {W[t] x2, W[t+1] x2}
  return _mm_add_epi32(t, _mm_slli_si128(_mm_shuffle_epi32(hi, 0x08), 8));
}

// The working variables as a ring: round t finds A at v[-t mod 8], B after
// it and so on, so that no variable moves; after 64 rounds they are back in
// place. x holds the last 16 schedule words, wk each round's W + K.
// bc is B ^ C of the coming round: Maj(a, b, c) = ((a ^ b) & (b ^ c)) ^ b,
// and this round's A ^ B is the next one's B ^ C.
struct Hash {
  std::uint32_t v[8];
  std::uint32_t in[8];
  std::uint32_t bc;
  __m128i x[4];
  std::uint32_t* wk;  // 64 words on the caller's stack
};

FQ_AES_BMI2 inline void add_round_constants(Hash& h, int g) noexcept {
  const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(sha256::kRound + 4 * g));
  _mm_store_si128(reinterpret_cast<__m128i*>(h.wk + 4 * g), _mm_add_epi32(h.x[g & 3], k));
}

// Starts the block whose first 32 bytes are at lo and last 32 at hi.
FQ_AES_BMI2 inline void begin(Hash& h, const std::uint8_t* lo, const std::uint8_t* hi) noexcept {
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  h.x[0] = _mm_shuffle_epi8(load(lo), bswap);
  h.x[1] = _mm_shuffle_epi8(load(lo + 16), bswap);
  h.x[2] = _mm_shuffle_epi8(load(hi), bswap);
  h.x[3] = _mm_shuffle_epi8(load(hi + 16), bswap);
#pragma GCC unroll 4
  for (int g = 0; g < 4; ++g) add_round_constants(h, g);
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) h.in[i] = h.v[i];
  h.bc = h.v[1] ^ h.v[2];
}

[[gnu::always_inline]] FQ_AES_BMI2 inline void round(Hash& h, int t) noexcept {
  auto var = [&h, t](int j) -> std::uint32_t& { return h.v[(8 - (t & 7) + j) & 7]; };
  // W + K is read back from memory, a load that needs no ALU port; left to
  // itself the compiler takes it out of the vector register, two uops on
  // the ports that the rounds are short of (about 4 % slower).
  const std::uint32_t wk = static_cast<const volatile std::uint32_t*>(h.wk)[t];
  const std::uint32_t t1 = var(7) + big_sigma1(var(4)) + ch(var(4), var(5), var(6)) + wk;
  const std::uint32_t ab = var(0) ^ var(1);
  const std::uint32_t maj = (ab & h.bc) ^ var(1);
  h.bc = ab;
  var(3) += t1;
  var(7) = t1 + big_sigma0(var(0)) + maj;
}

// Rounds 4g .. 4g + 3, and the schedule words four groups ahead.
[[gnu::always_inline]] FQ_AES_BMI2 inline void group(Hash& h, int g) noexcept {
  if (g < 12) {
    const int i = g & 3;
    h.x[i] = schedule(h.x[i], h.x[(i + 1) & 3], h.x[(i + 2) & 3], h.x[(i + 3) & 3]);
    add_round_constants(h, g + 4);
  }
#pragma GCC unroll 4
  for (int t = 4 * g; t < 4 * g + 4; ++t) round(h, t);
}

FQ_AES_BMI2 inline void end(Hash& h) noexcept {
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) h.v[i] += h.in[i];
}

FQ_AES_BMI2 inline void whole(Hash& h, const std::uint8_t* lo, const std::uint8_t* hi) noexcept {
  begin(h, lo, hi);
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) group(h, g);
  end(h);
}

// One hash block beside the four blocks from p on, none of them the last
// of the data: each block's 13 middle rounds spread over sixteen SHA rounds.
FQ_AES_BMI2 inline void fused_step(Hash& h, Chain& c, const std::uint8_t* lo, const std::uint8_t* hi,
                                   std::uint8_t* p) noexcept {
  begin(h, lo, hi);
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j, p += 16) {
    x86::rounds(c, 1, 4);
    group(h, 4 * j);
    x86::rounds(c, 5, 7);
    group(h, 4 * j + 1);
    x86::rounds(c, 8, 10);
    group(h, 4 * j + 2);
    x86::rounds(c, 11, 13);
    x86::finish(c, p);
    group(h, 4 * j + 3);
  }
  end(h);
}

FQ_AES_BMI2 void decrypt_and_hash(const aes::KeySchedule& ks, const std::uint8_t iv[32],
                                  const std::uint8_t prefix[kPrefix], std::uint8_t* data, std::size_t n,
                                  std::uint32_t state[8]) noexcept {
  if (n == 0) return;
  Chain c = x86::start(ks, iv, data);
  alignas(16) std::uint32_t wk[64];
  Hash h;
  h.wk = wk;
  std::memcpy(h.v, state, sizeof h.v);

  // Hash block k is prefix || P[0..1] for k = 0, else P[4k-2 .. 4k+1]: it
  // can start once block 4k + 1 is decrypted, and runs beside the
  // decryption of blocks 4k + 2 .. 4k + 5.
  const std::size_t m = hashed_blocks(n);
  std::size_t i = 0;  // the next block to decrypt
  for (; i < n && i < 2; ++i) x86::block(c, data + 16 * i, i + 1 == n);
  std::size_t k = 0;
  for (; k < m && i + 4 < n; ++k, i += 4) {
    const std::uint8_t* lo = k == 0 ? prefix : data + 64 * k - 32;
    fused_step(h, c, lo, data + 64 * k, data + 16 * i);
  }
  for (; i < n; ++i) x86::block(c, data + 16 * i, i + 1 == n);
  for (; k < m; ++k) whole(h, k == 0 ? prefix : data + 64 * k - 32, data + 64 * k);

  std::memcpy(state, h.v, sizeof h.v);
  secure_wipe(wk, sizeof wk);
}

bool cpu_supports() noexcept { return cpu::features().avx2_bmi2; }

}  // namespace

const Kernel kAesniBmi2Kernel = {"aesni+bmi2",         {&aes::kAesniBackend, &aes::kVaesBackend},
                                 &sha256::kSoftBackend, cpu_supports,
                                 decrypt_and_hash};

}  // namespace fq::fused

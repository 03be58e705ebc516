// SHA-256 rounds on the integer units with BMI2 rotates, the message
// schedule on the vector units: four words of one block in an SSE register,
// or of two blocks at once in the two halves of an AVX2 register. Shared by
// the avx2_bmi2 backend and the AES-NI + BMI2 opening kernel, which spreads
// its AES rounds between these round groups; every function here is inlined
// into them (a caller's target must include FQ_SHA_BMI2's). Constant time: no
// branch or address depends on the data. The W + K words live in a caller's
// stack array, which the caller wipes.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "platform/sha256/backends.h"

#define FQ_SHA_BMI2 __attribute__((target("sse4.1,avx,avx2,bmi,bmi2")))

namespace fq::sha256::bmi2 {

// FIPS 180-4 section 4.1.2.
inline std::uint32_t big_sigma0(std::uint32_t x) noexcept {
  return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22);
}
inline std::uint32_t big_sigma1(std::uint32_t x) noexcept {
  return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25);
}
inline std::uint32_t ch(std::uint32_t x, std::uint32_t y, std::uint32_t z) noexcept { return (x & y) ^ (~x & z); }

// The schedule's vector operations, per 128-bit lane, at either width.
struct V128 {
  using T = __m128i;
  FQ_SHA_BMI2 static T load(const std::uint8_t* p) noexcept { return _mm_loadu_si128(reinterpret_cast<const T*>(p)); }
  // Two blocks' 16 bytes at the same offset; the one-block form takes lo.
  FQ_SHA_BMI2 static T load2(const std::uint8_t* lo, const std::uint8_t*) noexcept { return load(lo); }
  FQ_SHA_BMI2 static T bytes(const std::uint8_t* pattern16) noexcept { return load(pattern16); }
  FQ_SHA_BMI2 static T round_constants(int g) noexcept {
    return _mm_load_si128(reinterpret_cast<const T*>(kRound + 4 * g));
  }
  FQ_SHA_BMI2 static void store(std::uint32_t* p, T v) noexcept { _mm_store_si128(reinterpret_cast<T*>(p), v); }
  FQ_SHA_BMI2 static T add(T a, T b) noexcept { return _mm_add_epi32(a, b); }
  FQ_SHA_BMI2 static T xor_(T a, T b) noexcept { return _mm_xor_si128(a, b); }
  FQ_SHA_BMI2 static T or_(T a, T b) noexcept { return _mm_or_si128(a, b); }
  template <int n>
  FQ_SHA_BMI2 static T srl32(T a) noexcept {
    return _mm_srli_epi32(a, n);
  }
  template <int n>
  FQ_SHA_BMI2 static T sll32(T a) noexcept {
    return _mm_slli_epi32(a, n);
  }
  template <int n>
  FQ_SHA_BMI2 static T srl64(T a) noexcept {
    return _mm_srli_epi64(a, n);
  }
  // Words 1..4 of the pair (lo, hi): {lo1, lo2, lo3, hi0}.
  FQ_SHA_BMI2 static T next_word(T hi, T lo) noexcept { return _mm_alignr_epi8(hi, lo, 4); }
  template <int imm>
  FQ_SHA_BMI2 static T words(T a) noexcept {
    return _mm_shuffle_epi32(a, imm);
  }
  FQ_SHA_BMI2 static T pick(T a, T pattern) noexcept { return _mm_shuffle_epi8(a, pattern); }
};

struct V256 {
  using T = __m256i;
  FQ_SHA_BMI2 static T load2(const std::uint8_t* lo, const std::uint8_t* hi) noexcept {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(V128::load(lo)), V128::load(hi), 1);
  }
  FQ_SHA_BMI2 static T bytes(const std::uint8_t* pattern16) noexcept {
    return _mm256_broadcastsi128_si256(V128::load(pattern16));
  }
  FQ_SHA_BMI2 static T round_constants(int g) noexcept { return _mm256_broadcastsi128_si256(V128::round_constants(g)); }
  FQ_SHA_BMI2 static void store(std::uint32_t* p, T v) noexcept { _mm256_store_si256(reinterpret_cast<T*>(p), v); }
  FQ_SHA_BMI2 static T add(T a, T b) noexcept { return _mm256_add_epi32(a, b); }
  FQ_SHA_BMI2 static T xor_(T a, T b) noexcept { return _mm256_xor_si256(a, b); }
  FQ_SHA_BMI2 static T or_(T a, T b) noexcept { return _mm256_or_si256(a, b); }
  template <int n>
  FQ_SHA_BMI2 static T srl32(T a) noexcept {
    return _mm256_srli_epi32(a, n);
  }
  template <int n>
  FQ_SHA_BMI2 static T sll32(T a) noexcept {
    return _mm256_slli_epi32(a, n);
  }
  template <int n>
  FQ_SHA_BMI2 static T srl64(T a) noexcept {
    return _mm256_srli_epi64(a, n);
  }
  FQ_SHA_BMI2 static T next_word(T hi, T lo) noexcept { return _mm256_alignr_epi8(hi, lo, 4); }
  template <int imm>
  FQ_SHA_BMI2 static T words(T a) noexcept {
    return _mm256_shuffle_epi32(a, imm);
  }
  FQ_SHA_BMI2 static T pick(T a, T pattern) noexcept { return _mm256_shuffle_epi8(a, pattern); }
};

// Byte patterns for pick: big-endian words from the message bytes; sigma1's
// results in lanes 0 and 2 moved to words 0, 1 (the rest zero) or to words
// 2, 3 (the rest zero).
alignas(16) inline constexpr std::uint8_t kBswap[16] = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};
alignas(16) inline constexpr std::uint8_t kLowPair[16] = {0,    1,    2,    3,    8,    9,    10,   11,
                                                          0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
alignas(16) inline constexpr std::uint8_t kHighPair[16] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                           0,    1,    2,    3,    8,    9,    10,   11};

template <class V>
struct Patterns {
  typename V::T bswap, low_pair, high_pair;
  FQ_SHA_BMI2 static Patterns make() noexcept { return {V::bytes(kBswap), V::bytes(kLowPair), V::bytes(kHighPair)}; }
};

// sigma0 of four words: (x >>> 7) ^ (x >>> 18) ^ (x >> 3).
template <class V>
FQ_SHA_BMI2 inline typename V::T small_sigma0(typename V::T x) noexcept {
  const auto r7 = V::or_(V::template srl32<7>(x), V::template sll32<25>(x));
  const auto r18 = V::or_(V::template srl32<18>(x), V::template sll32<14>(x));
  return V::xor_(V::xor_(r7, r18), V::template srl32<3>(x));
}

// sigma1 of the words in lanes 0 and 2 of {w, w, v, v}, into lanes 0 and
// 2: a word doubled in a 64-bit lane rotates by a 64-bit shift.
template <class V>
FQ_SHA_BMI2 inline typename V::T small_sigma1_pairs(typename V::T d) noexcept {
  return V::xor_(V::xor_(V::template srl64<17>(d), V::template srl64<19>(d)), V::template srl32<10>(d));
}

// W[t..t+3] from x0 = W[t-16..t-13], x1, x2 and x3 = W[t-4..t-1]: the
// sigma1 terms of W[t+2] and W[t+3] need W[t] and W[t+1], so the four words
// are finished in two halves.
template <class V>
FQ_SHA_BMI2 inline typename V::T schedule(const Patterns<V>& pt, typename V::T x0, typename V::T x1, typename V::T x2,
                                          typename V::T x3) noexcept {
  auto t = V::add(V::add(x0, small_sigma0<V>(V::next_word(x1, x0))), V::next_word(x3, x2));
  const auto lo = small_sigma1_pairs<V>(V::template words<0xFA>(x3));  // {W[t-2] x2, W[t-1] x2}
  t = V::add(t, V::pick(lo, pt.low_pair));
  const auto hi = small_sigma1_pairs<V>(V::template words<0x50>(t));  // {W[t] x2, W[t+1] x2}
  return V::add(t, V::pick(hi, pt.high_pair));
}

// The working variables as a ring: round t finds A at v[-t mod 8], B after
// it and so on, so that no variable moves; after 64 rounds they are back in
// place. bc is B ^ C of the coming round: Maj(a, b, c) = ((a ^ b) & (b ^ c))
// ^ b, and this round's A ^ B is the next one's B ^ C.
struct State {
  std::uint32_t v[8];
  std::uint32_t in[8];
  std::uint32_t bc;
};

inline void start_block(State& s) noexcept {
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) s.in[i] = s.v[i];
  s.bc = s.v[1] ^ s.v[2];
}

inline void end_block(State& s) noexcept {
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) s.v[i] += s.in[i];
}

// Round t with its W + K at wk.
[[gnu::always_inline]] FQ_SHA_BMI2 inline void round(State& s, int t, const std::uint32_t* wk) noexcept {
  auto var = [&s, t](int j) -> std::uint32_t& { return s.v[(8 - (t & 7) + j) & 7]; };
  // W + K is read back from memory, a load that needs no ALU port; left to
  // itself the compiler takes it out of the vector register, two uops on
  // the ports that the rounds are short of (about 4 % slower). An add from
  // memory written in asm saves one more instruction a round here but made
  // the fused kernel 15 % slower.
  const std::uint32_t hw = var(7) + *static_cast<const volatile std::uint32_t*>(wk);
  const std::uint32_t t1 = hw + big_sigma1(var(4)) + ch(var(4), var(5), var(6));
  const std::uint32_t ab = var(0) ^ var(1);
  const std::uint32_t maj = (ab & s.bc) ^ var(1);
  s.bc = ab;
  var(3) += t1;
  var(7) = t1 + big_sigma0(var(0)) + maj;
}

// The schedule of one block (V128) or of two (V256, the first block in the
// low halves), and its W + K in wk: group g of the block in lane l (four
// words) at wk[lanes * 4 * g + 4 * l].
template <class V>
struct Schedule {
  static constexpr int kLanes = sizeof(typename V::T) / 16;
  Patterns<V> pt;
  typename V::T x[4];
  std::uint32_t* wk;  // 64 * kLanes words, 32-byte aligned

  FQ_SHA_BMI2 void add_round_constants(int g) noexcept {
    V::store(wk + kLanes * 4 * g, V::add(x[g & 3], V::round_constants(g)));
  }
  // The first 16 words of the blocks whose first 32 bytes are at lo0 (lo1)
  // and last 32 at hi0 (hi1), with their W + K.
  FQ_SHA_BMI2 void load(const std::uint8_t* lo0, const std::uint8_t* hi0, const std::uint8_t* lo1,
                        const std::uint8_t* hi1) noexcept {
    x[0] = V::pick(V::load2(lo0, lo1), pt.bswap);
    x[1] = V::pick(V::load2(lo0 + 16, lo1 + 16), pt.bswap);
    x[2] = V::pick(V::load2(hi0, hi1), pt.bswap);
    x[3] = V::pick(V::load2(hi0 + 16, hi1 + 16), pt.bswap);
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) add_round_constants(g);
  }
  // Words 4 (g + 4) .. 4 (g + 4) + 3 and their W + K, for g < 12. Only g
  // mod 4 (j) picks registers, so g itself may vary at run time.
  FQ_SHA_BMI2 void step(int g, int j) noexcept {
    const int i = j & 3;
    x[i] = schedule<V>(pt, x[i], x[(i + 1) & 3], x[(i + 2) & 3], x[(i + 3) & 3]);
    V::store(wk + kLanes * 4 * (g + 4), V::add(x[i], V::round_constants(g + 4)));
  }
  const std::uint32_t* group_wk(int g, int lane) const noexcept { return wk + kLanes * 4 * g + 4 * lane; }
};

// Rounds 4g .. 4g + 3 of the block in lane, the schedule four groups ahead
// first when with_schedule (the first block of a pair computes both), for a
// g known at compile time.
template <class V>
[[gnu::always_inline]] FQ_SHA_BMI2 inline void group(State& s, Schedule<V>& w, int g, int lane,
                                                     bool with_schedule) noexcept {
  if (with_schedule && g < 12) w.step(g, g);
  const std::uint32_t* wk = w.group_wk(g, lane);
#pragma GCC unroll 4
  for (int t = 0; t < 4; ++t) round(s, 4 * g + t, wk + t);
}

// Rounds 16q .. 16q + 15, for a q that varies at run time: the working
// variables and the schedule registers are back in their places after 16
// rounds, so a loop of these keeps its code small enough for the decoded-
// instruction cache, which the 64 rounds written out overflow.
template <class V>
[[gnu::always_inline]] FQ_SHA_BMI2 inline void sixteen(State& s, Schedule<V>& w, int q, int lane,
                                                       bool with_schedule) noexcept {
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const int g = 4 * q + j;
    if (with_schedule) w.step(g, j);
    const std::uint32_t* wk = w.group_wk(g, lane);
#pragma GCC unroll 4
    for (int t = 0; t < 4; ++t) round(s, 4 * j + t, wk + t);
  }
}

}  // namespace fq::sha256::bmi2

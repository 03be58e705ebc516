// AES-256 with the ARMv8 Cryptography Extensions: 8 blocks in flight for
// batches and CTR, and IGE chains whose chaining XORs ride on the round keys.
// Key setup uses AESE for SubWord (no table); the engine wipes the schedule.
#include <arm_neon.h>

#include <bit>
#include <cstring>

#include "platform/aes/arm_ce.h"
#include "platform/aes/backends.h"
#include "platform/aes/counter.h"
#include "platform/secret.h"

namespace fq::aes {
namespace armce {
namespace {

constexpr std::size_t kWidth = 8;
static_assert(kWidth <= kMaxWidth);
constexpr int kRounds = 14;

// Key words and the counter halves are assembled as little-endian integers.
static_assert(std::endian::native == std::endian::little);

// Round keys live in registers for a whole call (AArch64 has 32 of them);
// everything below is inlined into the entry points so that they do not
// pass through the stack.
using Keys = uint8x16_t[kRounds + 1];

[[gnu::always_inline]] inline void load_keys(const KeySchedule& ks, std::size_t offset, Keys& k) noexcept {
#pragma GCC unroll 15
  for (int i = 0; i <= kRounds; ++i) k[i] = vld1q_u8(ks.bytes + offset + 16 * i);
}

// AESE XORs its key first, then SubBytes and ShiftRows; AESMC is MixColumns.
// So rounds 1..13 are AESE(k[r-1]) + AESMC, and the last is AESE(k13) ^ k14.
[[gnu::always_inline]] inline uint8x16_t encrypt1(const Keys& rk, uint8x16_t x) noexcept {
#pragma GCC unroll 13
  for (int r = 0; r < kRounds - 1; ++r) x = vaesmcq_u8(vaeseq_u8(x, rk[r]));
  return veorq_u8(vaeseq_u8(x, rk[kRounds - 1]), rk[kRounds]);
}

[[gnu::always_inline]] inline uint8x16_t decrypt1(const Keys& dk, uint8x16_t x) noexcept {
#pragma GCC unroll 13
  for (int r = 0; r < kRounds - 1; ++r) x = vaesimcq_u8(vaesdq_u8(x, dk[r]));
  return veorq_u8(vaesdq_u8(x, dk[kRounds - 1]), dk[kRounds]);
}

// SubWord: with the word in all four columns, ShiftRows moves nothing and
// AESE with a zero key is SubBytes alone.
inline std::uint32_t sub_word(std::uint32_t w) noexcept {
  uint8x16_t v = vaeseq_u8(vreinterpretq_u8_u32(vdupq_n_u32(w)), vdupq_n_u8(0));
  return vgetq_lane_u32(vreinterpretq_u32_u8(v), 0);
}

void expand(KeySchedule& ks, const std::uint8_t key[kKey]) noexcept {
  // Words are little-endian loads of the key bytes, so RotWord is a right
  // rotation by 8 and the round constant lands in the lowest byte.
  std::uint32_t w[4 * (kRounds + 1)];
  std::memcpy(w, key, kKey);
  std::uint32_t rcon = 1;
  for (std::size_t i = 8; i < 4 * (kRounds + 1); ++i) {
    std::uint32_t t = w[i - 1];
    if (i % 8 == 0) {
      t = sub_word((t >> 8) | (t << 24)) ^ rcon;
      rcon <<= 1;
    } else if (i % 8 == 4) {
      t = sub_word(t);
    }
    w[i] = w[i - 8] ^ t;
  }
  std::uint8_t* enc = ks.bytes + kEncOffset;
  std::uint8_t* dec = ks.bytes + kDecOffset;
  std::memcpy(enc, w, sizeof w);
  vst1q_u8(dec, vld1q_u8(enc + 16 * kRounds));
  for (int r = 1; r < kRounds; ++r) vst1q_u8(dec + 16 * r, vaesimcq_u8(vld1q_u8(enc + 16 * (kRounds - r))));
  vst1q_u8(dec + 16 * kRounds, vld1q_u8(enc));
  secure_wipe(w, sizeof w);
}

void encrypt_block(const KeySchedule& ks, const std::uint8_t in[kBlock], std::uint8_t out[kBlock]) noexcept {
  Keys rk;
  load_keys(ks, kEncOffset, rk);
  vst1q_u8(out, encrypt1(rk, vld1q_u8(in)));
}

void decrypt_block(const KeySchedule& ks, const std::uint8_t in[kBlock], std::uint8_t out[kBlock]) noexcept {
  Keys dk;
  load_keys(ks, kDecOffset, dk);
  vst1q_u8(out, decrypt1(dk, vld1q_u8(in)));
}

[[gnu::always_inline]] inline void encrypt8_regs(const Keys& rk, uint8x16_t b[kWidth]) noexcept {
#pragma GCC unroll 13
  for (int r = 0; r < kRounds - 1; ++r)
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kWidth; ++i) b[i] = vaesmcq_u8(vaeseq_u8(b[i], rk[r]));
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kWidth; ++i) b[i] = veorq_u8(vaeseq_u8(b[i], rk[kRounds - 1]), rk[kRounds]);
}

void encrypt8(const KeySchedule& ks, const std::uint8_t* in, std::uint8_t* out) noexcept {
  Keys rk;
  load_keys(ks, kEncOffset, rk);
  uint8x16_t b[kWidth];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kWidth; ++i) b[i] = vld1q_u8(in + i * kBlock);
  encrypt8_regs(rk, b);
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kWidth; ++i) vst1q_u8(out + i * kBlock, b[i]);
}

// The big-endian block of the counter value c.
inline uint8x16_t counter_block(Counter128 c) noexcept {
  return vrev64q_u8(vreinterpretq_u8_u64(vcombine_u64(vcreate_u64(c.hi), vcreate_u64(c.lo))));
}

void ctr_xor(const KeySchedule& ks, std::uint8_t counter[kBlock], std::uint8_t* data, std::size_t ngroups) noexcept {
  Keys rk;
  load_keys(ks, kEncOffset, rk);
  Counter128 c = Counter128::load(counter);
  for (std::size_t g = 0; g < ngroups; ++g, data += kWidth * kBlock) {
    uint8x16_t b[kWidth];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kWidth; ++i) b[i] = counter_block(c.plus(i));
    c.add(kWidth);
    encrypt8_regs(rk, b);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kWidth; ++i)
      vst1q_u8(data + i * kBlock, veorq_u8(vld1q_u8(data + i * kBlock), b[i]));
  }
  c.store(counter);
}

// Both directions have the shape out[i] = F(in[i] ^ a[i-1]) ^ b[i-1]. F
// ends in y = AESE(s, K13) and out = y ^ K14; the next block's first AESE
// takes the key K14 ^ b[i-1] ^ in[i+1] ^ K0 straight on y, since
// y ^ that key = out[i] ^ in[i+1] ^ K0. The chain stays pure AESE/AESMC
// (fusible pairs); out[i] = y ^ (K14 ^ b[i-1]) is taken off the chain.
// For encryption a = C and b = P; for decryption a = P and b = C.
template <bool Encrypt>
[[gnu::always_inline]] inline void ige(const Keys& k, const std::uint8_t iv[32], std::uint8_t* data, std::size_t n) noexcept {
  if (n == 0) return;
  // a[-1] is C[-1] (iv bytes 0..15) when encrypting and P[-1] when decrypting.
  uint8x16_t y = vld1q_u8(Encrypt ? iv : iv + kBlock);
  uint8x16_t b_prev = vld1q_u8(Encrypt ? iv + kBlock : iv);
  uint8x16_t fix = vdupq_n_u8(0);  // out[i-1] = y ^ fix
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* p = data + i * kBlock;
    const uint8x16_t cur = vld1q_u8(p);
    const uint8x16_t first = veorq_u8(veorq_u8(fix, cur), k[0]);
    uint8x16_t s = Encrypt ? vaesmcq_u8(vaeseq_u8(y, first)) : vaesimcq_u8(vaesdq_u8(y, first));
#pragma GCC unroll 12
    for (int r = 1; r < kRounds - 1; ++r)
      s = Encrypt ? vaesmcq_u8(vaeseq_u8(s, k[r])) : vaesimcq_u8(vaesdq_u8(s, k[r]));
    y = Encrypt ? vaeseq_u8(s, k[kRounds - 1]) : vaesdq_u8(s, k[kRounds - 1]);
    fix = veorq_u8(k[kRounds], b_prev);
    vst1q_u8(p, veorq_u8(y, fix));
    b_prev = cur;
  }
}

void ige_encrypt(const KeySchedule& ks, const std::uint8_t iv[32], std::uint8_t* data, std::size_t nblocks) noexcept {
  Keys rk;
  load_keys(ks, kEncOffset, rk);
  ige<true>(rk, iv, data, nblocks);
}

void ige_decrypt(const KeySchedule& ks, const std::uint8_t iv[32], std::uint8_t* data, std::size_t nblocks) noexcept {
  Keys dk;
  load_keys(ks, kDecOffset, dk);
  ige<false>(dk, iv, data, nblocks);
}

}  // namespace
}  // namespace armce

const Backend kArmCeBackend = {
    "arm_ce",         armce::kWidth,       armce::expand,       armce::encrypt_block, armce::decrypt_block,
    armce::encrypt8,  armce::ige_encrypt, armce::ige_decrypt, armce::ctr_xor,
    armce::kWidth,    armce::encrypt8,
};

}  // namespace fq::aes

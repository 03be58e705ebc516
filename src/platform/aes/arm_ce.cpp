// AES-256 with the ARMv8 Cryptography Extensions: 8 blocks in flight for
// batches and CTR, and IGE chains whose chaining XORs ride on the round keys.
// Key setup uses AESE for SubWord (no table); the engine wipes the schedule.
#include <arm_neon.h>

#include "platform/aes/arm_ce.h"
#include "platform/aes/backends.h"
#include "platform/aes/counter.h"
#include "platform/cpu/probe.h"

namespace fq::aes {
namespace armce {
namespace {

constexpr std::size_t kGroup = 8;
static_assert(kGroup <= kMaxInFlight);

// Everything below is inlined into the entry points so that the round keys
// (Keys) do not pass through the stack.

// Rounds 1..13 are AESE(k[r-1]) + AESMC, and the last is AESE(k13) ^ k14.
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

// SubWord of every column: with one word in all four columns, ShiftRows
// moves nothing and AESE with a zero key is SubBytes alone.
inline uint8x16_t sub_words(uint8x16_t same_columns) noexcept { return vaeseq_u8(same_columns, vdupq_n_u8(0)); }

// Column i of the result: columns 0..i of v XORed.
inline uint8x16_t prefix_xor(uint8x16_t v) noexcept {
  const uint8x16_t zero = vdupq_n_u8(0);
  v = veorq_u8(v, vextq_u8(zero, v, 12));
  return veorq_u8(v, vextq_u8(zero, v, 8));
}

}  // namespace

// Four words at a time in vector registers: round key r + 2 is the prefix
// XOR of round key r's columns, each XORed with one word made from round key
// r + 1's last column (SubWord and, for even r, RotWord and the round
// constant). The chain is then one TBL or DUP, one AESE and two XORs a
// round key, where a word at a time it was 52 dependent steps: one setup of
// both directions models 127 to 168 cycles on Neoverse N1/V1/V2/N2 against
// 518 to 587 that way (bench/README.md, the AArch64 model).
void expand(KeySchedule& ks, const std::uint8_t key[kKey]) noexcept {
  std::uint8_t* enc = ks.bytes + kEncOffset;
  std::uint8_t* dec = ks.bytes + kDecOffset;
  // Byte indices: the last column's word rotated (RotWord) into every
  // column; the words are the key's bytes in order, so RotWord takes bytes
  // 13, 14, 15, 12.
  const uint8x16_t rot_last = {13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12};
  uint8x16_t a = vld1q_u8(key);
  uint8x16_t b = vld1q_u8(key + 16);
  vst1q_u8(enc, a);
  vst1q_u8(enc + 16, b);
  std::uint32_t rcon = 1;
  for (int r = 2;; r += 2, rcon <<= 1) {
    const uint8x16_t t = veorq_u8(sub_words(vqtbl1q_u8(b, rot_last)), vreinterpretq_u8_u32(vdupq_n_u32(rcon)));
    a = veorq_u8(prefix_xor(a), t);
    vst1q_u8(enc + 16 * r, a);
    if (r == kRounds) break;
    const uint8x16_t u = sub_words(vreinterpretq_u8_u32(vdupq_laneq_u32(vreinterpretq_u32_u8(a), 3)));
    b = veorq_u8(prefix_xor(b), u);
    vst1q_u8(enc + 16 * (r + 1), b);
  }
  vst1q_u8(dec, vld1q_u8(enc + 16 * kRounds));
  for (int r = 1; r < kRounds; ++r) vst1q_u8(dec + 16 * r, vaesimcq_u8(vld1q_u8(enc + 16 * (kRounds - r))));
  vst1q_u8(dec + 16 * kRounds, vld1q_u8(enc));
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

namespace {

[[gnu::always_inline]] inline void encrypt_group_regs(const Keys& rk, uint8x16_t b[kGroup]) noexcept {
#pragma GCC unroll 13
  for (int r = 0; r < kRounds - 1; ++r)
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kGroup; ++i) b[i] = vaesmcq_u8(vaeseq_u8(b[i], rk[r]));
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kGroup; ++i) b[i] = veorq_u8(vaeseq_u8(b[i], rk[kRounds - 1]), rk[kRounds]);
}

void encrypt_group(const KeySchedule& ks, const std::uint8_t* in, std::uint8_t* out) noexcept {
  Keys rk;
  load_keys(ks, kEncOffset, rk);
  uint8x16_t b[kGroup];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kGroup; ++i) b[i] = vld1q_u8(in + i * kBlock);
  encrypt_group_regs(rk, b);
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kGroup; ++i) vst1q_u8(out + i * kBlock, b[i]);
}

// The big-endian block of the counter value c.
inline uint8x16_t counter_block(Counter128 c) noexcept {
  return vrev64q_u8(vreinterpretq_u8_u64(vcombine_u64(vcreate_u64(c.hi), vcreate_u64(c.lo))));
}

void ctr_xor(const KeySchedule& ks, std::uint8_t counter[kBlock], const std::uint8_t* in, std::uint8_t* out,
             std::size_t ngroups) noexcept {
  Keys rk;
  load_keys(ks, kEncOffset, rk);
  Counter128 c = Counter128::load(counter);
  for (std::size_t g = 0; g < ngroups; ++g, in += kGroup * kBlock, out += kGroup * kBlock) {
    uint8x16_t b[kGroup];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kGroup; ++i) b[i] = counter_block(c.plus(i));
    c.add(kGroup);
    encrypt_group_regs(rk, b);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kGroup; ++i) vst1q_u8(out + i * kBlock, veorq_u8(vld1q_u8(in + i * kBlock), b[i]));
  }
  c.store(counter);
}

// The whole chain of one direction, over data in place.
template <bool Encrypt>
[[gnu::always_inline]] inline void ige(const KeySchedule& ks, const std::uint8_t iv[32], std::uint8_t* data,
                                       std::size_t n) noexcept {
  if (n == 0) return;
  Chain<Encrypt> c;
  start(c, ks, iv);
  chain_in_place(c, data, n);
}

}  // namespace

void ige_encrypt(const KeySchedule& ks, const std::uint8_t iv[32], std::uint8_t* data, std::size_t nblocks) noexcept {
  ige<true>(ks, iv, data, nblocks);
}

void ige_decrypt(const KeySchedule& ks, const std::uint8_t iv[32], std::uint8_t* data, std::size_t nblocks) noexcept {
  ige<false>(ks, iv, data, nblocks);
}

}  // namespace armce

const Layout kArmCeLayout = {.name = "arm_ce", .base = &kArmCeBackend};

const Backend kArmCeBackend = {
    .name = "arm_ce",
    .needs = &cpu::Features::arm_aes,
    .layout = &kArmCeLayout,
    .expand = armce::expand,
    .encrypt_block = armce::encrypt_block,
    .decrypt_block = armce::decrypt_block,
    .group_blocks = armce::kGroup,
    .encrypt_group = armce::encrypt_group,
    .ige_encrypt = armce::ige_encrypt,
    .ige_decrypt = armce::ige_decrypt,
    .ctr_xor = armce::ctr_xor,
    .in_flight = armce::kGroup,
    .encrypt_in_flight = armce::encrypt_group,
};

}  // namespace fq::aes

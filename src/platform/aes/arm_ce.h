// What the arm_ce backend (ARMv8 AES instructions) shares with the ARMv8
// opening kernel (platform/fused/arm_ce_sha2.cpp): the schedule layout and
// the IGE chain of either direction a block at a time, which the backend runs whole and
// the kernel interleaves with its SHA-256 rounds. Constant time: AES
// instructions and XORs only, no branch or address on the data; round keys
// and chaining values stay in registers. Included only by files built with
// the crypto extension; everything here is inlined into them.
#pragma once

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "platform/aes/engine.h"

namespace fq::aes::armce {

// Schedule layout (kArmCeLayout): encryption round keys at byte 0, the
// decryption keys of the equivalent inverse cipher at byte 256 (15 x 16
// bytes each).
inline constexpr std::size_t kEncOffset = 0;
inline constexpr std::size_t kDecOffset = 256;
inline constexpr int kRounds = 14;

// The arm_ce entry points that the wider arm_eor3 backend (arm_eor3.cpp)
// shares: key setup in this layout, single blocks and the IGE chains.
void expand(KeySchedule& ks, const std::uint8_t key[kKey]) noexcept;
void encrypt_block(const KeySchedule& ks, const std::uint8_t in[kBlock], std::uint8_t out[kBlock]) noexcept;
void decrypt_block(const KeySchedule& ks, const std::uint8_t in[kBlock], std::uint8_t out[kBlock]) noexcept;
void ige_encrypt(const KeySchedule& ks, const std::uint8_t iv[32], std::uint8_t* data, std::size_t nblocks) noexcept;
void ige_decrypt(const KeySchedule& ks, const std::uint8_t iv[32], std::uint8_t* data, std::size_t nblocks) noexcept;

// Round keys live in registers for a whole call (AArch64 has 32 of them).
using Keys = uint8x16_t[kRounds + 1];

[[gnu::always_inline]] inline void load_keys(const KeySchedule& ks, std::size_t offset, Keys& k) noexcept {
#pragma GCC unroll 15
  for (int i = 0; i <= kRounds; ++i) k[i] = vld1q_u8(ks.bytes + offset + 16 * i);
}

// One round of either direction: AESE XORs its key first, then SubBytes and
// ShiftRows; AESMC is MixColumns (AESD and AESIMC their inverses).
template <bool Encrypt>
[[gnu::always_inline]] inline uint8x16_t round(uint8x16_t x, uint8x16_t k) noexcept {
  return Encrypt ? vaesmcq_u8(vaeseq_u8(x, k)) : vaesimcq_u8(vaesdq_u8(x, k));
}
// AESE (AESD) alone: the last round before its key XOR.
template <bool Encrypt>
[[gnu::always_inline]] inline uint8x16_t last_round(uint8x16_t x, uint8x16_t k) noexcept {
  return Encrypt ? vaeseq_u8(x, k) : vaesdq_u8(x, k);
}

// Both IGE directions have the shape out[i] = F(in[i] ^ a[i-1]) ^ b[i-1].
// F ends in y = AESE(s, K13) and out = y ^ K14; the next block's first
// AESE takes the key K14 ^ b[i-1] ^ in[i+1] ^ K0 straight on y, since
// y ^ that key = out[i] ^ in[i+1] ^ K0. The chain stays pure AESE/AESMC
// (fusible pairs); out[i] = y ^ (K14 ^ b[i-1]) is taken off the chain.
// For encryption a = C and b = P; for decryption a = P and b = C.
template <bool Encrypt>
struct Chain {
  Keys k;             // F's round keys
  uint8x16_t y;       // the last AESE's output of block i - 1 (a[-1] at first)
  uint8x16_t fix;     // out[i-1] = y ^ fix (zero at first)
  uint8x16_t b_prev;  // b[i-1]
  uint8x16_t s;       // the block in flight
  uint8x16_t cur;     // in[i]
};

// iv is C[-1] || P[-1]: a[-1] is its first half when encrypting, its
// second when decrypting.
template <bool Encrypt>
[[gnu::always_inline]] inline void start(Chain<Encrypt>& c, const KeySchedule& ks, const std::uint8_t iv[32]) noexcept {
  load_keys(ks, Encrypt ? kEncOffset : kDecOffset, c.k);
  c.y = vld1q_u8(Encrypt ? iv : iv + kBlock);
  c.b_prev = vld1q_u8(Encrypt ? iv + kBlock : iv);
  c.fix = vdupq_n_u8(0);
}

// The first round of block i, read at in (before out[i] is written, so that
// in and out may be one buffer).
template <bool Encrypt>
[[gnu::always_inline]] inline void open_loaded(Chain<Encrypt>& c, uint8x16_t in) noexcept {
  c.cur = in;
  c.s = round<Encrypt>(c.y, veorq_u8(veorq_u8(c.fix, c.cur), c.k[0]));
}
template <bool Encrypt>
[[gnu::always_inline]] inline void open_block(Chain<Encrypt>& c, const std::uint8_t* in) noexcept {
  open_loaded(c, vld1q_u8(in));
}

// Rounds first..last (of 1..12) of the block in flight.
template <bool Encrypt>
[[gnu::always_inline]] inline void rounds(Chain<Encrypt>& c, int first, int last) noexcept {
#pragma GCC unroll 12
  for (int r = first; r <= last; ++r) c.s = round<Encrypt>(c.s, c.k[r]);
}

// The last AESE, and out[i] written at out.
template <bool Encrypt>
[[gnu::always_inline]] inline void close_block(Chain<Encrypt>& c, std::uint8_t* out) noexcept {
  c.y = last_round<Encrypt>(c.s, c.k[kRounds - 1]);
  c.fix = veorq_u8(c.k[kRounds], c.b_prev);
  vst1q_u8(out, veorq_u8(c.y, c.fix));
  c.b_prev = c.cur;
}

// The chain over n >= 1 blocks in place, each block's input loaded before
// the previous block's output is stored: a load after the store would wait
// for the store's address (a post-indexed store's write-back waits for its
// data in LLVM's Neoverse models, 12 cycles a block there), and in place
// the next block's address comes from the same register.
template <bool Encrypt>
[[gnu::always_inline]] inline void chain_in_place(Chain<Encrypt>& c, std::uint8_t* data, std::size_t n) noexcept {
  uint8x16_t next = vld1q_u8(data);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    open_loaded(c, next);
    rounds(c, 1, kRounds - 2);
    next = vld1q_u8(data + (i + 1) * kBlock);
    close_block(c, data + i * kBlock);
  }
  open_loaded(c, next);
  rounds(c, 1, kRounds - 2);
  close_block(c, data + (n - 1) * kBlock);
}

template <bool Encrypt>
[[gnu::always_inline]] inline void block(Chain<Encrypt>& c, const std::uint8_t* in, std::uint8_t* out) noexcept {
  open_block(c, in);
  rounds(c, 1, kRounds - 2);
  close_block(c, out);
}

}  // namespace fq::aes::armce

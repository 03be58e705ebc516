// The opening kernel for the ARMv8 AES and SHA2 instructions: the IGE
// decryption chain of the ARMv8 backend and the SHA2 compression in one
// loop. Constant time: the instructions take no data-dependent path, and
// round keys and chaining values stay in registers.
#include <arm_neon.h>

#include "platform/aes/arm_ce.h"
#include "platform/aes/backends.h"
#include "platform/fused/backends.h"
#include "platform/sha256/backends.h"

namespace fq::fused {
namespace {

constexpr int kRounds = 14;

// As in the ARMv8 backend's ige: block i's first AESD takes y (the output
// of the last AESD before its key XOR) with the key fix ^ C[i] ^ K0, where
// out[i-1] = y ^ fix; the chain stays pure AESD/AESIMC pairs.
struct Chain {
  uint8x16_t k[kRounds + 1];
  uint8x16_t y;
  uint8x16_t fix;
  uint8x16_t c_prev;  // C[i-1]
  uint8x16_t s;       // the block in flight
  uint8x16_t cur;     // C[i]
};

// The first round of block i, read at in (before P[i] is written, so that
// in and out may be one buffer).
[[gnu::always_inline]] inline void open_block(Chain& c, const std::uint8_t* in) noexcept {
  c.cur = vld1q_u8(in);
  c.s = vaesimcq_u8(vaesdq_u8(c.y, veorq_u8(veorq_u8(c.fix, c.cur), c.k[0])));
}

// Rounds first..last (of 1..12) of the block in flight.
[[gnu::always_inline]] inline void rounds(Chain& c, int first, int last) noexcept {
#pragma GCC unroll 12
  for (int r = first; r <= last; ++r) c.s = vaesimcq_u8(vaesdq_u8(c.s, c.k[r]));
}

// The last AESD, and P[i] written at out.
[[gnu::always_inline]] inline void close_block(Chain& c, std::uint8_t* out) noexcept {
  c.y = vaesdq_u8(c.s, c.k[kRounds - 1]);
  c.fix = veorq_u8(c.k[kRounds], c.c_prev);
  vst1q_u8(out, veorq_u8(c.y, c.fix));
  c.c_prev = c.cur;
}

[[gnu::always_inline]] inline void block(Chain& c, const std::uint8_t* in, std::uint8_t* out) noexcept {
  open_block(c, in);
  rounds(c, 1, kRounds - 2);
  close_block(c, out);
}

struct Hash {
  uint32x4_t abcd, efgh;
  uint32x4_t abcd_in, efgh_in;
  uint32x4_t m[4];  // W in groups of four, a ring over the last 16 words
};

inline uint32x4_t load_be(const std::uint8_t* p) noexcept { return vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p))); }

// Starts the block whose first 32 bytes are at lo and last 32 at hi.
[[gnu::always_inline]] inline void begin(Hash& h, const std::uint8_t* lo, const std::uint8_t* hi) noexcept {
  h.abcd_in = h.abcd;
  h.efgh_in = h.efgh;
  h.m[0] = load_be(lo);
  h.m[1] = load_be(lo + 16);
  h.m[2] = load_be(hi);
  h.m[3] = load_be(hi + 16);
}

// Rounds 4g .. 4g + 3, with the schedule step they need from g = 4 on.
[[gnu::always_inline]] inline void group(Hash& h, int g) noexcept {
  const int i = g & 3;
  if (g >= 4) h.m[i] = vsha256su1q_u32(vsha256su0q_u32(h.m[i], h.m[(i + 1) & 3]), h.m[(i + 2) & 3], h.m[(i + 3) & 3]);
  const uint32x4_t wk = vaddq_u32(h.m[i], vld1q_u32(sha256::kRound + 4 * g));
  const uint32x4_t abcd = h.abcd;
  h.abcd = vsha256hq_u32(abcd, h.efgh, wk);
  h.efgh = vsha256h2q_u32(h.efgh, abcd, wk);
}

[[gnu::always_inline]] inline void end(Hash& h) noexcept {
  h.abcd = vaddq_u32(h.abcd, h.abcd_in);
  h.efgh = vaddq_u32(h.efgh, h.efgh_in);
}

[[gnu::always_inline]] inline void whole(Hash& h, const std::uint8_t* lo, const std::uint8_t* hi) noexcept {
  begin(h, lo, hi);
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) group(h, g);
  end(h);
}

// One hash block beside the four blocks from in (to out) on: each block's
// 14 AES rounds spread over four groups of four SHA rounds.
[[gnu::always_inline]] inline void fused_step(Hash& h, Chain& c, const std::uint8_t* lo, const std::uint8_t* hi,
                                              const std::uint8_t* in, std::uint8_t* out) noexcept {
  begin(h, lo, hi);
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j, in += 16, out += 16) {
    open_block(c, in);
    rounds(c, 1, 3);
    group(h, 4 * j);
    rounds(c, 4, 6);
    group(h, 4 * j + 1);
    rounds(c, 7, 9);
    group(h, 4 * j + 2);
    rounds(c, 10, 12);
    close_block(c, out);
    group(h, 4 * j + 3);
  }
  end(h);
}

void decrypt_and_hash(const aes::KeySchedule& ks, const std::uint8_t iv[32], const std::uint8_t prefix[kPrefix],
                      const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint32_t state[8]) noexcept {
  if (n == 0) return;
  Chain c;
#pragma GCC unroll 15
  for (int r = 0; r <= kRounds; ++r) c.k[r] = vld1q_u8(ks.bytes + aes::armce::kDecOffset + 16 * r);
  c.y = vld1q_u8(iv + 16);  // P[-1]
  c.fix = vdupq_n_u8(0);
  c.c_prev = vld1q_u8(iv);  // C[-1]

  Hash h;
  h.abcd = vld1q_u32(state);
  h.efgh = vld1q_u32(state + 4);

  // Hash block k is prefix || P[0..1] for k = 0, else P[4k-2 .. 4k+1]: it
  // can start once block 4k + 1 is decrypted, and runs beside the
  // decryption of blocks 4k + 2 .. 4k + 5.
  const std::size_t m = hashed_blocks(n);
  std::size_t i = 0;  // the next block to decrypt
  for (; i < n && i < 2; ++i) block(c, in + 16 * i, out + 16 * i);
  std::size_t k = 0;
  for (; k < m && i + 4 <= n; ++k, i += 4) {
    const std::uint8_t* lo = k == 0 ? prefix : out + 64 * k - 32;
    fused_step(h, c, lo, out + 64 * k, in + 16 * i, out + 16 * i);
  }
  for (; i < n; ++i) block(c, in + 16 * i, out + 16 * i);
  for (; k < m; ++k) whole(h, k == 0 ? prefix : out + 64 * k - 32, out + 64 * k);

  vst1q_u32(state, h.abcd);
  vst1q_u32(state + 4, h.efgh);
}

}  // namespace

const Kernel kArmCeSha2Kernel = {"arm_ce+arm_sha2", {&aes::kArmCeBackend, nullptr}, &sha256::kArmSha2Backend, nullptr,
                                 decrypt_and_hash};

}  // namespace fq::fused

// The opening kernel for AES-NI without the SHA extensions: the IGE
// decryption chain of the AES-NI backend (aes/x86_aesni.h) beside the avx2_bmi2 backend's
// SHA-256 rounds on the integer units (BMI2 rotates), whose message schedule
// runs four words at a time in vector registers; the AES chain waits on its
// latency and fills few issue slots, the rounds fill the rest. Constant time: no branch or address
// depends on the data. The schedule on the stack is wiped before returning.
#include <immintrin.h>

#include <cstring>

#include "platform/aes/backends.h"
#include "platform/aes/x86_aesni.h"
#include "platform/fused/backends.h"
#include "platform/secret.h"
#include "platform/sha256/backends.h"
#include "platform/sha256/x86_avx2_bmi2.h"

#define FQ_AES_BMI2 __attribute__((target("aes,sse4.1,avx,avx2,bmi,bmi2")))

namespace fq::fused {
namespace {

using Chain = aes::aesni::Chain<false>;
namespace aesni = aes::aesni;
using sha256::bmi2::V128;
using sha256::bmi2::V256;

// The chaining state and two schedules over one W + K array: of two blocks
// at once (w2, as the avx2_bmi2 backend), and of one block (w) for the few
// blocks left at the end. The AES rounds sit between the round groups.
struct Hash {
  sha256::bmi2::State s;
  sha256::bmi2::Schedule<V128> w;
  sha256::bmi2::Schedule<V256> w2;
};

// Starts the block whose first 32 bytes are at lo and last 32 at hi.
FQ_AES_BMI2 inline void begin(Hash& h, const std::uint8_t* lo, const std::uint8_t* hi) noexcept {
  h.w.load(lo, hi, lo, hi);
  sha256::bmi2::start_block(h.s);
}

// Rounds 4g .. 4g + 3, and the schedule words four groups ahead.
[[gnu::always_inline]] FQ_AES_BMI2 inline void group(Hash& h, int g) noexcept {
  sha256::bmi2::group(h.s, h.w, g, 0, true);
}

FQ_AES_BMI2 inline void end(Hash& h) noexcept { sha256::bmi2::end_block(h.s); }

FQ_AES_BMI2 inline void whole(Hash& h, const std::uint8_t* lo, const std::uint8_t* hi) noexcept {
  begin(h, lo, hi);
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) group(h, g);
  end(h);
}

// The 13 middle rounds and the last of one AES block spread over rounds
// 16 j .. 16 j + 15 of the hash block in lane of w.
template <class V>
[[gnu::always_inline]] FQ_AES_BMI2 inline void aes_beside_groups(sha256::bmi2::State& s, sha256::bmi2::Schedule<V>& w,
                                                                 Chain& c, int j, int lane, bool with_schedule,
                                                                 const std::uint8_t* in, std::uint8_t* out) noexcept {
  aesni::rounds(c, 1, 4);
  sha256::bmi2::group(s, w, 4 * j, lane, with_schedule);
  aesni::rounds(c, 5, 7);
  sha256::bmi2::group(s, w, 4 * j + 1, lane, with_schedule);
  aesni::rounds(c, 8, 10);
  sha256::bmi2::group(s, w, 4 * j + 2, lane, with_schedule);
  aesni::rounds(c, 11, 13);
  aesni::finish(c, in + 16, out);
  sha256::bmi2::group(s, w, 4 * j + 3, lane, with_schedule);
}

// One hash block beside the four blocks from in (to out) on, none of them
// the last of the data.
FQ_AES_BMI2 inline void fused_step(Hash& h, Chain& c, const std::uint8_t* lo, const std::uint8_t* hi,
                                   const std::uint8_t* in, std::uint8_t* out) noexcept {
  begin(h, lo, hi);
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) aes_beside_groups(h.s, h.w, c, j, 0, true, in + 16 * j, out + 16 * j);
  end(h);
}

// Two hash blocks (the first 32 bytes of each at lo, the last at hi) beside
// the eight blocks from in on, none of them the last of the data: the
// schedule of both runs beside the first block's rounds, so the second
// block's rounds only read their W + K back.
FQ_AES_BMI2 inline void fused_pair(Hash& h, Chain& c, const std::uint8_t* lo0, const std::uint8_t* hi0,
                                   const std::uint8_t* lo1, const std::uint8_t* hi1, const std::uint8_t* in,
                                   std::uint8_t* out) noexcept {
  h.w2.load(lo0, hi0, lo1, hi1);
  sha256::bmi2::start_block(h.s);
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) aes_beside_groups(h.s, h.w2, c, j, 0, true, in + 16 * j, out + 16 * j);
  sha256::bmi2::end_block(h.s);
  sha256::bmi2::start_block(h.s);
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) aes_beside_groups(h.s, h.w2, c, j, 1, false, in + 64 + 16 * j, out + 64 + 16 * j);
  sha256::bmi2::end_block(h.s);
}

FQ_AES_BMI2 void decrypt_and_hash(const aes::KeySchedule& ks, const std::uint8_t iv[32],
                                  const std::uint8_t prefix[kPrefix], const std::uint8_t* in, std::uint8_t* out,
                                  std::size_t n, std::uint32_t state[8]) noexcept {
  if (n == 0) return;
  Chain c = aesni::start<false>(ks, iv, in);
  alignas(32) std::uint32_t wk[128];
  Hash h{{}, {sha256::bmi2::Patterns<V128>::make(), {}, wk}, {sha256::bmi2::Patterns<V256>::make(), {}, wk}};
  std::memcpy(h.s.v, state, sizeof h.s.v);

  // Hash block k is prefix || P[0..1] for k = 0, else P[4k-2 .. 4k+1]: it
  // can start once block 4k + 1 is decrypted. Blocks k and k + 1 run as a
  // pair beside the decryption of blocks 4k + 6 .. 4k + 13; a block left
  // alone runs beside four blocks.
  const std::size_t m = hashed_blocks(n);
  const auto lo = [prefix, out](std::size_t k) { return k == 0 ? prefix : out + 64 * k - 32; };
  std::size_t i = 0;  // the next block to decrypt
  for (; i < n && i < 6; ++i) aesni::block(c, in + 16 * i, out + 16 * i, i + 1 == n);
  std::size_t k = 0;
  for (; k + 2 <= m && i + 8 < n; k += 2, i += 8) {
    fused_pair(h, c, lo(k), out + 64 * k, lo(k + 1), out + 64 * (k + 1), in + 16 * i, out + 16 * i);
  }
  for (; k < m && i + 4 < n; ++k, i += 4) fused_step(h, c, lo(k), out + 64 * k, in + 16 * i, out + 16 * i);
  for (; i < n; ++i) aesni::block(c, in + 16 * i, out + 16 * i, i + 1 == n);
  for (; k < m; ++k) whole(h, lo(k), out + 64 * k);

  std::memcpy(state, h.s.v, sizeof h.s.v);
  secure_wipe(wk, sizeof wk);
}

}  // namespace

const Kernel kAesniBmi2Kernel = {
    .name = "aesni+bmi2",
    .layout = &aes::kAesniLayout,
    .sha = &sha256::kAvx2Bmi2Backend,
    .decrypt_and_hash = decrypt_and_hash,
};

}  // namespace fq::fused

// SHA-256 compression for x86 without the SHA extensions: the rounds on
// the integer units with BMI2 rotates, the message schedule of two blocks at
// once in AVX2 registers (one block in each 128-bit half), computed beside
// the first block's rounds; the second block's rounds then only read their
// W + K back, so the schedule costs half as many vector instructions a
// block. Constant time: no branch or address depends on the data (the
// branches below are on the block count). The schedule on the stack is wiped
// before returning.
#include <cstring>

#include "platform/cpu/probe.h"
#include "platform/secret.h"
#include "platform/sha256/backends.h"
#include "platform/sha256/x86_avx2_bmi2.h"

namespace fq::sha256 {
namespace {

using bmi2::V256;

FQ_SHA_BMI2 void compress(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t nblocks) noexcept {
  if (nblocks == 0) return;
  alignas(32) std::uint32_t wk[128];
  bmi2::State s;
  std::memcpy(s.v, state, sizeof s.v);
  bmi2::Schedule<V256> w{bmi2::Patterns<V256>::make(), {}, wk};
  while (nblocks != 0) {
    // An odd last block is scheduled in both halves; its twin is not run.
    const bool pair = nblocks >= 2;
    const std::uint8_t* second = pair ? blocks + kBlock : blocks;
    w.load(blocks, blocks + 32, second, second + 32);
    bmi2::start_block(s);
#pragma GCC unroll 1
    for (int q = 0; q < 3; ++q) bmi2::sixteen(s, w, q, 0, true);
    bmi2::sixteen(s, w, 3, 0, false);
    bmi2::end_block(s);
    if (pair) {
      bmi2::start_block(s);
#pragma GCC unroll 1
      for (int q = 0; q < 4; ++q) bmi2::sixteen(s, w, q, 1, false);
      bmi2::end_block(s);
    }
    const std::size_t done = pair ? 2 : 1;
    blocks += done * kBlock;
    nblocks -= done;
  }
  std::memcpy(state, s.v, sizeof s.v);
  secure_wipe(wk, sizeof wk);
}

// Two messages' blocks side by side in the halves of the schedule, and
// their rounds interleaved one by one, so that each chain's round runs in
// the other's latency (168 ns a pair of blocks against 2 x 105 ns; with the
// schedule shared but the rounds one block after the other, 202 ns).
FQ_SHA_BMI2 void compress2(std::uint32_t state0[8], const std::uint8_t* blocks0, std::uint32_t state1[8],
                           const std::uint8_t* blocks1, std::size_t nblocks) noexcept {
  if (nblocks == 0) return;
  alignas(32) std::uint32_t wk[128];
  bmi2::State s0, s1;
  std::memcpy(s0.v, state0, sizeof s0.v);
  std::memcpy(s1.v, state1, sizeof s1.v);
  bmi2::Schedule<V256> w{bmi2::Patterns<V256>::make(), {}, wk};
  for (; nblocks != 0; --nblocks, blocks0 += kBlock, blocks1 += kBlock) {
    w.load(blocks0, blocks0 + 32, blocks1, blocks1 + 32);
    bmi2::start_block(s0);
    bmi2::start_block(s1);
#pragma GCC unroll 1
    for (int q = 0; q < 4; ++q) {
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        const int g = 4 * q + j;
        if (q < 3) w.step(g, j);
        const std::uint32_t* wk0 = w.group_wk(g, 0);
        const std::uint32_t* wk1 = w.group_wk(g, 1);
#pragma GCC unroll 4
        for (int t = 0; t < 4; ++t) {
          bmi2::round(s0, 4 * j + t, wk0 + t);
          bmi2::round(s1, 4 * j + t, wk1 + t);
        }
      }
    }
    bmi2::end_block(s0);
    bmi2::end_block(s1);
  }
  std::memcpy(state0, s0.v, sizeof s0.v);
  std::memcpy(state1, s1.v, sizeof s1.v);
  secure_wipe(wk, sizeof wk);
}

}  // namespace

const Backend kAvx2Bmi2Backend = {
    .name = "avx2_bmi2",
    .needs = &cpu::Features::avx2_bmi2,
    .compress = compress,
    .compress2 = compress2,
};

}  // namespace fq::sha256

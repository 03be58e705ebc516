// AES-256-CTR with a position resumable at any byte: a 128-bit big-endian
// counter (carry through all 16 bytes) and an offset 0..15 into that
// block's keystream. No keystream is cached between calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/aes/engine.h"

namespace fq::modes {

struct CtrPosition {
  std::uint8_t counter[16];
  std::uint64_t offset;  // 0..15; never rests at 16
};

// XORs data with the keystream from pos and advances pos by n bytes.
// Precondition: pos.offset <= 15. Allocates nothing, cannot fail.
void ctr_apply(const aes::Engine& engine, std::uint8_t* data, std::size_t n, CtrPosition& pos) noexcept;

// One CTR call's work: everything by value, so it can run detached.
struct CtrJob {
  std::uint8_t* data;
  std::size_t size;
  std::uint8_t key[32];
  CtrPosition position;
};

// Expands the key, runs ctr_apply over the whole buffer, wipes the engine
// (and the job's key copy).
void run_ctr_job(CtrJob& job) noexcept;

// The items of one batch under one engine: item i spans [bounds[i],
// bounds[i+1]) of out and has its own position, which is advanced over it.
// Output and positions are those of ctr_apply item by item; the counter
// blocks of consecutive short items share engine calls.
void ctr_apply_batch(const aes::Engine& engine, std::uint8_t* out, const std::uint64_t* bounds,
                     CtrPosition* positions, std::size_t n) noexcept;

// One batch call's work: ctr_apply_batch on an engine of its own.
void run_ctr_batch(const std::uint8_t key[32], std::uint8_t* out, const std::uint64_t* bounds, CtrPosition* positions,
                   std::size_t n) noexcept;

}  // namespace fq::modes

// AES-256-CTR with a position resumable at any byte: a 128-bit big-endian
// counter (carry through all 16 bytes) and an offset 0..15 into that
// block's keystream. No keystream is cached between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/aes/engine.h"
#include "platform/secret.h"

namespace fq::modes {

struct CtrPosition {
  std::uint8_t counter[16];
  std::uint64_t offset;  // 0..15; never rests at 16
};

// The counter kernel on a backend's W-block operation, for a backend
// without one of its own (and for tests, which compare the two).
void generic_ctr_xor(const aes::Backend& b, const aes::KeySchedule& ks, std::uint8_t counter[aes::kBlock],
                     const std::uint8_t* in, std::uint8_t* out, std::size_t ngroups) noexcept;

// out = in ^ the keystream of ngroups * W counter blocks from counter (in
// and out the same or apart); advances counter past them: the backend's
// counter kernel where it has one, else the generic one (same output).
inline void ctr_xor(const aes::Engine& e, std::uint8_t counter[aes::kBlock], const std::uint8_t* in, std::uint8_t* out,
                    std::size_t ngroups) noexcept {
  if (const auto kernel = e.backend().ctr_xor) {
    kernel(e.schedule(), counter, in, out, ngroups);
  } else {
    generic_ctr_xor(e.backend(), e.schedule(), counter, in, out, ngroups);
  }
}
inline void ctr_xor(const aes::Engine& e, std::uint8_t counter[aes::kBlock], std::uint8_t* data,
                    std::size_t ngroups) noexcept {
  ctr_xor(e, counter, data, data, ngroups);
}

// The tail step on a backend's W-block operation, for a backend without
// one of its own (and for tests, which compare the two).
void generic_ctr_xor_tail(const aes::Backend& b, const aes::KeySchedule& ks, const std::uint8_t counter[aes::kBlock],
                          std::size_t skip, const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept;

// out = in ^ keystream bytes skip .. skip + n - 1 from counter, for 0 < n
// and skip + n <= 16 W, in one W-wide step; counter unchanged: the
// backend's tail kernel where it has one, else the generic one.
inline void ctr_xor_tail(const aes::Engine& e, const std::uint8_t counter[aes::kBlock], std::size_t skip,
                         const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept {
  if (const auto kernel = e.backend().ctr_xor_tail) {
    kernel(e.schedule(), counter, skip, in, out, n);
  } else {
    generic_ctr_xor_tail(e.backend(), e.schedule(), counter, skip, in, out, n);
  }
}

// out = in ^ the keystream from pos over n bytes (in and out the same or
// apart); advances pos by n bytes. Precondition: pos.offset <= 15.
// Allocates nothing, cannot fail.
void ctr_apply_from(const aes::Engine& engine, const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                    CtrPosition& pos) noexcept;

// XORs data with the keystream from pos and advances pos by n bytes.
inline void ctr_apply(const aes::Engine& engine, std::uint8_t* data, std::size_t n, CtrPosition& pos) noexcept {
  ctr_apply_from(engine, data, data, n, pos);
}

// Moves pos on by n bytes as ctr_apply over them would, without the work.
void ctr_advance(CtrPosition& pos, std::size_t n) noexcept;

// One CTR call's work: everything by value, so it can run detached. The
// key copy wipes itself with the job.
struct CtrJob {
  std::uint8_t* data;
  std::size_t size;
  Secret<32> key;
  CtrPosition position;
};

// Expands the key (and wipes the job's copy of it), runs ctr_apply over the
// whole buffer, wipes the engine.
void run_ctr_job(CtrJob& job) noexcept;
// The same with the input read from src (job.size bytes, not overlapping
// job.data), the output written to job.data in the same pass.
void run_ctr_job_copy(CtrJob& job, const std::uint8_t* src) noexcept;

// The items of one batch as the call keeps them: private copies of the
// caller's sizes (4 * n bytes, each an unsigned 32-bit little-endian
// length), counters (16 * n, item i's block at 16 * i) and offsets (n; a
// byte above 15 means 0). The work advances counters and offsets in place
// and leaves every offset at 0..15.
struct BatchItems {
  const std::uint8_t* sizes;
  std::uint8_t* counters;
  std::uint8_t* offsets;
  std::size_t n;
};

// The items of one batch under one engine: item i is the next size[i]
// bytes after item i - 1 and has its own position, which is advanced over
// it. Its bytes are read from in and written to out at the same offsets (in
// and out are the same buffer or do not overlap). Output and positions are
// those of ctr_apply item by item; the counter blocks of consecutive short
// items share engine calls (rows of equal whole-block items the backend's
// item kernel, where it has one).
void ctr_apply_batch(const aes::Engine& engine, const std::uint8_t* in, std::uint8_t* out, BatchItems items) noexcept;

// The batch call's work from len bytes at in into len bytes at out, whose
// items end at total; the bytes after it are copied unchanged.
void run_ctr_batch_copy(std::span<const std::uint8_t, 32> key, const std::uint8_t* in, std::uint8_t* out,
                        std::size_t len, std::size_t total, BatchItems items) noexcept;
// Moves every item's position on over its bytes, as the work would.
void ctr_advance_batch(BatchItems items) noexcept;

// An in-place call's work on long data, which it may touch only while
// attached. keystream() (detached) expands the key, wiping the job's copy,
// and writes the keystream of the data's first head() bytes into ks (what
// ctr_apply would XOR into them). finish(data) (attached) XORs that into
// data, zeroing ks as it goes, then runs ctr_apply over the rest of data
// where it lies, under the same schedule; job.position ends past all n
// bytes. The rest is the backend's inplace_tail_shift share of n (none
// where it sets none). The schedule is wiped with the object.
class CtrInPlace {
 public:
  CtrInPlace(CtrJob& job, std::uint8_t* ks, const aes::Backend& b = aes::selected()) noexcept;
  // How much of data the keystream covers, the size ks must have.
  static std::size_t head(std::size_t n, const aes::Backend& b = aes::selected()) noexcept;
  std::size_t head() const noexcept { return head_; }
  void keystream() noexcept;
  void finish(std::uint8_t* data) noexcept;

 private:
  CtrJob& job_;
  std::uint8_t* ks_;
  const aes::Backend& backend_;
  std::size_t head_;
  std::optional<aes::Engine> engine_;
};

// data ^= ks over n bytes, zeroing ks as it is used, in 128-bit vectors:
// the pass of a backend without its own.
void generic_xor_and_wipe(std::uint8_t* data, std::uint8_t* ks, std::size_t n) noexcept;

}  // namespace fq::modes

// SHA-256 (FIPS 180-4). The compression function comes from a backend
// chosen once per process (SHA-NI, ARMv8 SHA2, x86 AVX2 with BMI2, or
// portable); the padding and buffering around it are shared. Hash states are
// wiped when they end.
//
// What each backend guarantees:
//
//   backend    constant time                   wiped                 left behind
//   soft       yes: additions, rotations and   message schedule;     working variables
//              logic only, no secret branch    the Hasher wipes its  the compiler may
//              or table index                  state, buffer, count  spill to the stack
//   avx2_bmi2  yes: as soft, the schedule in   as soft (W + K of     as soft, and message
//              vector registers, branches on   two blocks on the     words in vector
//              the block count only            stack)                registers
//   shani      yes: SHA instructions           as soft (Hasher)      state and message
//   arm_sha2   yes: SHA256H/SU instructions                          words in vector
//                                                                    registers
//
// The two-message form (compress2, under digest2_pair): shani and arm_sha2
// interleave their two chains, avx2_bmi2 schedules the two blocks in the
// two halves of its AVX2 registers and interleaves their rounds; soft has
// none (two compress calls). Constant time as above. The two chains need
// more vector registers than x86 has for the SHA instructions, so shani's
// compress2 leaves, as soft does, what the compiler spills: two of the four
// state vectors, on the stack (arm_sha2's fit in AArch64's 32 registers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/available.h"
#include "platform/cpu/probe.h"

namespace fq::sha256 {

inline constexpr std::size_t kDigest = 32;
inline constexpr std::size_t kBlock = 64;

struct Backend {
  const char* name;
  // The CPU feature the backend needs (a row of cpu::kFeatures, so that
  // the engine checks can name it); null for one that runs everywhere.
  bool cpu::Features::* needs = nullptr;
  // Runs the compression function over nblocks consecutive 64-byte blocks.
  void (*compress)(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t nblocks) noexcept;
  // The same over two independent messages of nblocks blocks each, each
  // with its own chaining state, interleaved so that one chain runs in the
  // other's latency. Null where the backend has no faster form than two
  // compress calls, which digest2_pair then makes.
  void (*compress2)(std::uint32_t state0[8], const std::uint8_t* blocks0, std::uint32_t state1[8],
                    const std::uint8_t* blocks1, std::size_t nblocks) noexcept = nullptr;
};

// The backend used by the module: the first of the family's ordered list
// (sha256/backends.h) that this CPU runs, chosen once.
const Backend& selected() noexcept;
// Every backend compiled into this build, in that order, with whether this
// CPU runs it.
using Available = fq::Available<Backend>;
std::span<const Available> compiled() noexcept;

// Incremental hashing over a chosen backend.
class Hasher {
 public:
  explicit Hasher(const Backend& b = selected()) noexcept;
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(const std::uint8_t* p, std::size_t n) noexcept;
  // Writes the digest and leaves the hasher empty, ready for a new message.
  void finish(std::uint8_t out[kDigest]) noexcept;
  // For a kernel that runs the compression function itself (the fused
  // opening kernels): the chaining state, to advance in place over whole
  // blocks while nothing is buffered, then the count of bytes it took.
  std::uint32_t* chaining_state() noexcept { return state_; }
  void count_compressed(std::uint64_t n) noexcept { total_ += n; }

 private:
  const Backend* backend_;
  std::uint32_t state_[8];
  std::uint8_t buf_[kBlock];
  std::size_t buffered_;
  std::uint64_t total_;
};

// The digest of a || b.
void digest2(const std::uint8_t* a, std::size_t alen, const std::uint8_t* b, std::size_t blen,
             std::uint8_t out[kDigest]) noexcept;

// A message given as two byte ranges, a || b (an empty range may be null).
struct Parts {
  const std::uint8_t* a;
  std::size_t alen;
  const std::uint8_t* b;
  std::size_t blen;
};

// The digests of two independent messages: out0 of m0, out1 of m1, through
// the backend's two-message form (compress2) where it has one. Messages of
// up to 119 bytes each (one or two padded blocks) run their common blocks
// side by side, whatever their lengths; longer ones are hashed one after
// the other.
void digest2_pair(const Parts& m0, const Parts& m1, std::uint8_t out0[kDigest], std::uint8_t out1[kDigest],
                  const Backend& b = selected()) noexcept;

}  // namespace fq::sha256

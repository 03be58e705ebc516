// Fused opening kernels: the IGE decryption of an envelope and the SHA-256
// over the prefix and the plaintext it yields, in one loop, so that the two
// serial chains (one AES latency chain per block, one compression chain per
// 64 bytes) run side by side on one core. A kernel exists for a pair of
// hardware backends; every other pair takes the chunked path. Results are
// those of the separate IGE and SHA-256 backends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/aes/engine.h"
#include "platform/sha256/sha256.h"

namespace fq::fused {

inline constexpr std::size_t kPrefix = 32;

// The whole 64-byte SHA-256 blocks of prefix (32) || plaintext (16 n).
constexpr std::size_t hashed_blocks(std::size_t nblocks) noexcept { return (nblocks + 2) / 4; }

struct Kernel {
  const char* name;
  // The AES backends whose key schedule layout the kernel reads (unused
  // entries null), and the SHA-256 backend whose compression it computes.
  const aes::Backend* aes[2];
  const sha256::Backend* sha;
  // Whether the CPU has what the kernel's own code uses beyond the
  // instructions of those backends; null when it uses nothing more.
  bool (*cpu_supports)() noexcept;
  // IGE-decrypts the nblocks whole blocks at in into out (iv is
  // C[-1] || P[-1], unchanged), exactly as the AES backend's ige_decrypt,
  // and advances state over the hashed_blocks(nblocks) 64-byte blocks of
  // prefix || plaintext, as the SHA-256 backend's compress would; the
  // plaintext after them is left for the caller to hash. in and out are
  // the same buffer (in place) or do not overlap.
  void (*decrypt_and_hash)(const aes::KeySchedule& ks, const std::uint8_t iv[32], const std::uint8_t prefix[kPrefix],
                           const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks,
                           std::uint32_t state[8]) noexcept;
};

// Every kernel compiled into this build, with whether this CPU runs it.
struct Available {
  const Kernel* kernel;
  bool runs;
};
std::span<const Available> compiled() noexcept;

// The kernel for the AES and SHA-256 backends the module uses, or null when
// there is none (the opening job then decrypts and hashes in chunks).
const Kernel* selected() noexcept;

}  // namespace fq::fused

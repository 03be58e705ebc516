// Fused opening kernels: the IGE decryption of an envelope and the SHA-256
// over the prefix and the plaintext it yields, in one loop, so that the two
// serial chains (one AES latency chain per block, one compression chain per
// 64 bytes) run side by side on one core. A kernel exists for an AES
// key-schedule layout and a SHA-256 backend; every other pair takes the
// chunked path. Results are those of the separate IGE and SHA-256 backends.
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
  // The AES key-schedule layout the kernel reads (it serves every AES
  // backend that writes it), and the SHA-256 backend whose compression it
  // computes.
  const aes::Layout* layout;
  const sha256::Backend* sha;
  // Whether the CPU has what the kernel's own code uses beyond the
  // instructions of those backends; null when it uses nothing more.
  bool (*cpu_supports)() noexcept = nullptr;
  // IGE-decrypts the nblocks whole blocks at in into out (iv is
  // C[-1] || P[-1], unchanged), exactly as the AES backends' ige_decrypt,
  // and advances state over the hashed_blocks(nblocks) 64-byte blocks of
  // prefix || plaintext, as the SHA-256 backend's compress would; the
  // plaintext after them is left for the caller to hash. in and out are
  // the same buffer (in place) or do not overlap.
  void (*decrypt_and_hash)(const aes::KeySchedule& ks, const std::uint8_t iv[32], const std::uint8_t prefix[kPrefix],
                           const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks,
                           std::uint32_t state[8]) noexcept;
};

// Every kernel compiled into this build, with whether this CPU runs it: it
// runs where an AES backend with its layout and its SHA-256 backend run,
// and the CPU has what its own code needs.
struct Available {
  const Kernel* kernel;
  bool runs;
};
std::span<const Available> compiled() noexcept;

// The kernel for the selected SHA-256 backend and the layout of the
// selected AES backend, or null when there is none (the opening job then
// decrypts and hashes in chunks).
const Kernel* selected() noexcept;

}  // namespace fq::fused

// Helpers for secret material: a wipe the optimiser cannot drop, a
// constant-time MAC comparison, and a holder that wipes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace fq {

// Overwrites n bytes with zeros; the stores survive dead-store elimination:
// the empty asm statement may read all memory through p, so the compiler
// must complete the zeroing before it. A small fixed-size temporary is
// wiped inline (a few stores); anything else through the library's vector
// memset: its length goes through an empty asm statement, so that the
// compiler cannot inline it as the slower rep stos that a key schedule's
// fixed size becomes. (Not explicit_bzero: it needs glibc 2.25, newer than
// the wheels' baseline.)
inline void secure_wipe(void* p, std::size_t n) noexcept {
  if (__builtin_constant_p(n) && n <= 256) {
    std::memset(p, 0, n);
  } else {
    std::size_t len = n;
    __asm__("" : "+r"(len));
    std::memset(p, 0, len);
  }
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Compares two 16-byte values as two 8-byte words folded into one
// decision: no early exit, no branch on which byte differs.
inline bool equal16_ct(const std::uint8_t* a, const std::uint8_t* b) noexcept {
  std::uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&a1, a + 8, 8);
  std::memcpy(&b0, b, 8);
  std::memcpy(&b1, b + 8, 8);
  std::uint64_t diff = (a0 ^ b0) | (a1 ^ b1);
  // Map any non-zero difference to 1 without a data-dependent branch.
  return ((diff | (0 - diff)) >> 63) == 0;
}

// A fixed-size secret buffer (keys, IVs, digests) wiped on scope exit.
template <std::size_t N>
struct Secret {
  alignas(16) std::uint8_t bytes[N];
  Secret() noexcept = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }
  void wipe() noexcept { secure_wipe(bytes, N); }
  std::uint8_t* data() noexcept { return bytes; }
  const std::uint8_t* data() const noexcept { return bytes; }
  static constexpr std::size_t size() noexcept { return N; }
  std::span<std::uint8_t, N> span() noexcept { return std::span<std::uint8_t, N>(bytes); }
  std::span<const std::uint8_t, N> span() const noexcept { return std::span<const std::uint8_t, N>(bytes); }
};

}  // namespace fq

// The 128-bit big-endian CTR counter block as two native halves, with the
// carry through all 16 bytes. Header-only so that the backends' vector
// code inlines it under their own target flags.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/endian.h"

namespace fq::aes {

struct Counter128 {
  std::uint64_t hi, lo;

  static Counter128 load(const std::uint8_t* p) noexcept {
    std::uint64_t h, l;
    __builtin_memcpy(&h, p, 8);
    __builtin_memcpy(&l, p + 8, 8);
    return {from_be64(h), from_be64(l)};
  }

  // One 16-byte store: callers load the block as one 16-byte value right
  // after, and a load that spans two smaller stores cannot be forwarded
  // from them, so it would wait for the previous cipher call to retire.
  void store(std::uint8_t* p) const noexcept {
    using U64x2 = std::uint64_t __attribute__((vector_size(16)));
    const U64x2 v = {from_be64(hi), from_be64(lo)};
    __builtin_memcpy(p, &v, 16);
  }

  // This value plus n (mod 2^128).
  Counter128 plus(std::uint64_t n) const noexcept {
    const std::uint64_t sum = lo + n;
    return {hi + (sum < lo ? 1 : 0), sum};
  }
  void add(std::uint64_t n) noexcept { *this = plus(n); }

  // Whether the next n blocks (this one included) differ only in the last
  // byte, so that they can be made by byte adds on the big-endian block.
  bool last_byte_holds(std::uint64_t n) const noexcept { return (lo & 0xFF) <= 0xFF - (n - 1); }
  // Whether the next n blocks (this one included) share the high half.
  bool low_half_holds(std::uint64_t n) const noexcept { return lo <= ~std::uint64_t{0} - (n - 1); }
};

// Adds n to the counter block in place, carrying through all 16 bytes.
inline void counter_add(std::uint8_t counter[16], std::uint64_t n) noexcept {
  Counter128::load(counter).plus(n).store(counter);
}

}  // namespace fq::aes

// Byte order. The module runs on little-endian hosts only (x86_64 and
// AArch64 Linux, and the other little-endian Linux targets): the envelope's
// integers, the batch's sizes, the key words of the ARMv8 expansion and the
// counter halves are read as native integers, with no swap for a host of
// the other order. This is the one place that says so.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

static_assert(std::endian::native == std::endian::little, "fernquartz builds for little-endian hosts only");

namespace fq {

// An integer from the little-endian bytes at p (one unaligned load).
template <class T>
  requires std::is_integral_v<T>
inline T load_le(const std::uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// v as little-endian bytes at p (one unaligned store).
template <class T>
  requires std::is_integral_v<T>
inline void store_le(std::uint8_t* p, T v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

// The 64-bit integer whose big-endian bytes read as v natively, and back.
inline std::uint64_t from_be64(std::uint64_t v) noexcept { return __builtin_bswap64(v); }

}  // namespace fq

// Bulk byte copies for caller buffers. glibc's large-copy path (rep movsb)
// runs about fifteen times slower on these x86 cores when the destination
// lies 1 to 63 bytes past the source modulo 4 KiB, a layout that the
// interpreter's allocator and ours produce often; such a pair is copied in
// pieces small enough to stay on the vector path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fq {

inline void copy_bytes(void* dst, const void* src, std::size_t n) noexcept {
  constexpr std::size_t kPiece = 2048;
  const std::uintptr_t gap = reinterpret_cast<std::uintptr_t>(dst) - reinterpret_cast<std::uintptr_t>(src);
  if (n <= kPiece || (gap & 4095) >= 64) [[likely]] {
    if (n) std::memcpy(dst, src, n);
    return;
  }
  // Through a pointer the compiler cannot see into: a constant-size memcpy
  // would be inlined as rep movsq, which is slower than the library's.
  static void* (*const volatile library_copy)(void*, const void*, std::size_t) = std::memcpy;
  auto* const copy = library_copy;
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  while (n > kPiece) {
    copy(d, s, kPiece);
    d += kPiece;
    s += kPiece;
    n -= kPiece;
  }
  copy(d, s, n);
}

}  // namespace fq

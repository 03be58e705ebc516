// Portable SHA-256 compression function in plain C++. Constant time: only
// additions, rotations and bitwise logic on the data, no branch or table
// index depends on it. The message schedule is wiped before returning.
#include <bit>
#include <cstdint>

#include "platform/secret.h"
#include "platform/sha256/backends.h"

namespace fq::sha256 {
namespace {

inline std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// FIPS 180-4 section 4.1.2.
inline std::uint32_t big_sigma0(std::uint32_t x) noexcept { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
inline std::uint32_t big_sigma1(std::uint32_t x) noexcept { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
inline std::uint32_t small_sigma0(std::uint32_t x) noexcept { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
inline std::uint32_t small_sigma1(std::uint32_t x) noexcept { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }
inline std::uint32_t ch(std::uint32_t x, std::uint32_t y, std::uint32_t z) noexcept { return z ^ (x & (y ^ z)); }
inline std::uint32_t maj(std::uint32_t x, std::uint32_t y, std::uint32_t z) noexcept { return (x & y) | (z & (x | y)); }

void compress(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t nblocks) noexcept {
  // The schedule is kept as a ring of the last 16 words.
  std::uint32_t w[16];
  for (; nblocks != 0; --nblocks, blocks += kBlock) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      std::uint32_t wt;
      if (t < 16) {
        wt = load_be32(blocks + 4 * t);
      } else {
        wt = small_sigma1(w[(t - 2) & 15]) + w[(t - 7) & 15] + small_sigma0(w[(t - 15) & 15]) + w[t & 15];
      }
      w[t & 15] = wt;
      const std::uint32_t t1 = h + big_sigma1(e) + ch(e, f, g) + kRound[t] + wt;
      const std::uint32_t t2 = big_sigma0(a) + maj(a, b, c);
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
  secure_wipe(w, sizeof w);
}

}  // namespace

const Backend soft_backend = {"soft", compress};

}  // namespace fq::sha256

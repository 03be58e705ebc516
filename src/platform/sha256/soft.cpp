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
inline std::uint32_t big_sigma0(std::uint32_t x) noexcept {
  return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22);
}
inline std::uint32_t big_sigma1(std::uint32_t x) noexcept {
  return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25);
}
inline std::uint32_t small_sigma0(std::uint32_t x) noexcept { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
inline std::uint32_t small_sigma1(std::uint32_t x) noexcept { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }
inline std::uint32_t ch(std::uint32_t x, std::uint32_t y, std::uint32_t z) noexcept { return z ^ (x & (y ^ z)); }
inline std::uint32_t maj(std::uint32_t x, std::uint32_t y, std::uint32_t z) noexcept { return (x & y) | (z & (x | y)); }

// One round with the working variables named in their rotated roles: the
// caller passes them shifted by one place per round instead of moving them.
inline void round(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d, std::uint32_t e, std::uint32_t f,
                  std::uint32_t g, std::uint32_t& h, std::uint32_t kw) noexcept {
  const std::uint32_t t1 = h + big_sigma1(e) + ch(e, f, g) + kw;
  d += t1;
  h = t1 + big_sigma0(a) + maj(a, b, c);
}

void compress(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t nblocks) noexcept {
  // The schedule is kept as a ring of the last 16 words.
  std::uint32_t w[16];
  for (; nblocks != 0; --nblocks, blocks += kBlock) {
    for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; t += 8) {
      if (t >= 16) {
        for (int i = t; i < t + 8; ++i) {
          w[i & 15] += small_sigma1(w[(i - 2) & 15]) + w[(i - 7) & 15] + small_sigma0(w[(i - 15) & 15]);
        }
      }
      const std::uint32_t* k = kRound + t;
      const std::uint32_t* x = w + (t & 15);
      round(a, b, c, d, e, f, g, h, k[0] + x[0]);
      round(h, a, b, c, d, e, f, g, k[1] + x[1]);
      round(g, h, a, b, c, d, e, f, k[2] + x[2]);
      round(f, g, h, a, b, c, d, e, k[3] + x[3]);
      round(e, f, g, h, a, b, c, d, k[4] + x[4]);
      round(d, e, f, g, h, a, b, c, k[5] + x[5]);
      round(c, d, e, f, g, h, a, b, k[6] + x[6]);
      round(b, c, d, e, f, g, h, a, k[7] + x[7]);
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

const Backend kSoftBackend = {.name = "soft", .compress = compress};

}  // namespace fq::sha256

// The opening kernel for AES-NI without the SHA extensions: the IGE
// decryption chain of the AES-NI backend beside the portable SHA-256 rounds,
// which run on the integer units while the AES unit works through its chain.
// Constant time: no branch or address depends on the data. The message
// schedule is wiped before returning.
#include <bit>
#include <cstring>

#include "platform/aes/backends.h"
#include "platform/fused/backends.h"
#include "platform/fused/x86_chain.h"
#include "platform/secret.h"
#include "platform/sha256/backends.h"

#define FQ_AES_INT __attribute__((target("aes,sse4.1,pclmul")))

namespace fq::fused {
namespace {

using x86::Chain;

// FIPS 180-4 section 4.1.2, as the portable backend.
inline std::uint32_t big_sigma0(std::uint32_t x) noexcept { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
inline std::uint32_t big_sigma1(std::uint32_t x) noexcept { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
inline std::uint32_t small_sigma0(std::uint32_t x) noexcept { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
inline std::uint32_t small_sigma1(std::uint32_t x) noexcept { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }
inline std::uint32_t ch(std::uint32_t x, std::uint32_t y, std::uint32_t z) noexcept { return z ^ (x & (y ^ z)); }
inline std::uint32_t maj(std::uint32_t x, std::uint32_t y, std::uint32_t z) noexcept { return (x & y) | (z & (x | y)); }

inline std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

// The working variables as a ring: round t finds A at v[-t mod 8], B after
// it and so on, so that no variable moves; after 64 rounds they are back in
// place. w is the schedule ring over the last 16 words.
struct Hash {
  std::uint32_t v[8];
  std::uint32_t in[8];
  std::uint32_t w[16];
};

FQ_AES_INT inline void begin(Hash& h, const std::uint8_t* lo, const std::uint8_t* hi) noexcept {
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    h.in[i] = h.v[i];
    h.w[i] = load_be32(lo + 4 * i);
    h.w[8 + i] = load_be32(hi + 4 * i);
  }
}

[[gnu::always_inline]] FQ_AES_INT inline void round(Hash& h, int t) noexcept {
  auto var = [&h, t](int j) -> std::uint32_t& { return h.v[(8 - (t & 7) + j) & 7]; };
  std::uint32_t& wt = h.w[t & 15];
  if (t >= 16) wt += small_sigma1(h.w[(t - 2) & 15]) + h.w[(t - 7) & 15] + small_sigma0(h.w[(t - 15) & 15]);
  const std::uint32_t t1 = var(7) + big_sigma1(var(4)) + ch(var(4), var(5), var(6)) + sha256::kRound[t] + wt;
  var(3) += t1;
  var(7) = t1 + big_sigma0(var(0)) + maj(var(0), var(1), var(2));
}

// Rounds 4g .. 4g + 3.
[[gnu::always_inline]] FQ_AES_INT inline void group(Hash& h, int g) noexcept {
#pragma GCC unroll 4
  for (int t = 4 * g; t < 4 * g + 4; ++t) round(h, t);
}

FQ_AES_INT inline void end(Hash& h) noexcept {
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) h.v[i] += h.in[i];
}

FQ_AES_INT inline void whole(Hash& h, const std::uint8_t* lo, const std::uint8_t* hi) noexcept {
  begin(h, lo, hi);
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) group(h, g);
  end(h);
}

// One hash block beside the four blocks from p on, none of them the last
// of the data: each block's 13 middle rounds spread over sixteen SHA rounds.
FQ_AES_INT inline void fused_step(Hash& h, Chain& c, const std::uint8_t* lo, const std::uint8_t* hi,
                                  std::uint8_t* p) noexcept {
  begin(h, lo, hi);
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j, p += 16) {
    x86::rounds(c, 1, 4);
    group(h, 4 * j);
    x86::rounds(c, 5, 7);
    group(h, 4 * j + 1);
    x86::rounds(c, 8, 10);
    group(h, 4 * j + 2);
    x86::rounds(c, 11, 13);
    x86::finish(c, p);
    group(h, 4 * j + 3);
  }
  end(h);
}

FQ_AES_INT void decrypt_and_hash(const aes::KeySchedule& ks, const std::uint8_t iv[32],
                                 const std::uint8_t prefix[kPrefix], std::uint8_t* data, std::size_t n,
                                 std::uint32_t state[8]) noexcept {
  if (n == 0) return;
  Chain c = x86::start(ks, iv, data);
  Hash h;
  std::memcpy(h.v, state, sizeof h.v);

  // Hash block k is prefix || P[0..1] for k = 0, else P[4k-2 .. 4k+1]: it
  // can start once block 4k + 1 is decrypted, and runs beside the
  // decryption of blocks 4k + 2 .. 4k + 5.
  const std::size_t m = hashed_blocks(n);
  std::size_t i = 0;  // the next block to decrypt
  for (; i < n && i < 2; ++i) x86::block(c, data + 16 * i, i + 1 == n);
  std::size_t k = 0;
  for (; k < m && i + 4 < n; ++k, i += 4) {
    const std::uint8_t* lo = k == 0 ? prefix : data + 64 * k - 32;
    fused_step(h, c, lo, data + 64 * k, data + 16 * i);
  }
  for (; i < n; ++i) x86::block(c, data + 16 * i, i + 1 == n);
  for (; k < m; ++k) whole(h, k == 0 ? prefix : data + 64 * k - 32, data + 64 * k);

  std::memcpy(state, h.v, sizeof h.v);
  secure_wipe(&h, sizeof h);
}

}  // namespace

const Kernel kAesniScalarKernel = {
    "aesni+soft", {&aes::kAesniBackend, &aes::kVaesBackend}, &sha256::soft_backend, decrypt_and_hash};

}  // namespace fq::fused

// The AES-NI + SHA-NI opening kernel on CPUs without the SHA extensions:
// the kernel's source compiled once more with its three SHA instructions
// replaced by software models of them (Intel SDM, SHA256RNDS2, SHA256MSG1,
// SHA256MSG2), so that its pipeline, state layout and schedule are checked
// against the separate backends wherever AES-NI runs. On a CPU with SHA-NI
// test_fused runs the kernel itself.
#include <gtest/gtest.h>

#if defined(FQ_HAVE_X86_BACKENDS) && FQ_HAVE_X86_BACKENDS

#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace emulated {

using U32x4 = std::uint32_t[4];

inline void get(__m128i v, U32x4& out) { std::memcpy(out, &v, 16); }
inline __m128i put(const U32x4& in) {
  __m128i v;
  std::memcpy(&v, in, 16);
  return v;
}

inline std::uint32_t big_sigma0(std::uint32_t x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
inline std::uint32_t big_sigma1(std::uint32_t x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
inline std::uint32_t small_sigma0(std::uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
inline std::uint32_t small_sigma1(std::uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }

// Two rounds on {C,D,G,H} (cdgh) and {A,B,E,F} (abef), high lane first,
// with W+K in the low two lanes of wk; returns the new {A,B,E,F}.
inline __m128i rnds2(__m128i cdgh, __m128i abef, __m128i wk) {
  U32x4 x1, x2, k;
  get(cdgh, x1);
  get(abef, x2);
  get(wk, k);
  std::uint32_t a = x2[3], b = x2[2], c = x1[3], d = x1[2], e = x2[1], f = x2[0], g = x1[1], h = x1[0];
  for (int i = 0; i < 2; ++i) {
    const std::uint32_t t1 = h + big_sigma1(e) + ((e & f) ^ (~e & g)) + k[i];
    const std::uint32_t t2 = big_sigma0(a) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  const U32x4 r = {f, e, b, a};
  return put(r);
}

// W[t-16..t-13] + sigma0(W[t-15..t-12]).
inline __m128i msg1(__m128i w0, __m128i w4) {
  U32x4 x, y;
  get(w0, x);
  get(w4, y);
  const U32x4 r = {x[0] + small_sigma0(x[1]), x[1] + small_sigma0(x[2]), x[2] + small_sigma0(x[3]),
                   x[3] + small_sigma0(y[0])};
  return put(r);
}

// Adds sigma1 of W[t-2], W[t-1] and then of the two words it makes.
inline __m128i msg2(__m128i t, __m128i w12) {
  U32x4 x, y;
  get(t, x);
  get(w12, y);
  const std::uint32_t w16 = x[0] + small_sigma1(y[2]), w17 = x[1] + small_sigma1(y[3]);
  const U32x4 r = {w16, w17, x[2] + small_sigma1(w16), x[3] + small_sigma1(w17)};
  return put(r);
}

}  // namespace emulated

#define _mm_sha256rnds2_epu32 emulated::rnds2
#define _mm_sha256msg1_epu32 emulated::msg1
#define _mm_sha256msg2_epu32 emulated::msg2
#define kAesniShaniKernel kEmulatedShaniKernel
#include "platform/fused/x86_aesni_shani.cpp"
#undef kAesniShaniKernel
#undef _mm_sha256rnds2_epu32
#undef _mm_sha256msg1_epu32
#undef _mm_sha256msg2_epu32

#include "platform/aes/backends.h"
#include "platform/cpu/probe.h"
#include "modes/ige.h"
#include "platform/fused/fused.h"
#include "platform/sha256/backends.h"
#include "test_util.h"

namespace {

using fq_test::Bytes;
using fq_test::random_bytes;

TEST(EmulatedShaNiKernel, MatchesTheSeparateBackends) {
  if (!fq::cpu::features().aesni) GTEST_SKIP() << "AES-NI is not supported by this CPU";
  const fq::fused::Kernel& k = fq::fused::kEmulatedShaniKernel;
  std::mt19937_64 g(31);
  int wrong = 0;
  for (std::size_t n = 0; n <= 1030; ++n) {
    if (n > 40 && n % 256 > 6 && n % 256 < 250) continue;
    SCOPED_TRACE("blocks " + std::to_string(n));
    const Bytes key = random_bytes(g, 32), iv = random_bytes(g, 32), prefix = random_bytes(g, 32);
    const Bytes cipher = random_bytes(g, 16 * n);
    std::uint32_t initial[8];
    for (auto& w : initial) w = static_cast<std::uint32_t>(g());
    fq::aes::Engine engine(fq_test::fixed(key), fq::aes::kAesniBackend);
    Bytes plain = cipher;
    fq::modes::ige_decrypt(engine, fq_test::fixed(iv), plain.data(), n);
    Bytes input = prefix;
    input.insert(input.end(), plain.begin(), plain.end());
    std::uint32_t want[8], got[8];
    std::memcpy(want, initial, sizeof want);
    std::memcpy(got, initial, sizeof got);
    fq::sha256::kSoftBackend.compress(want, input.data(), fq::fused::hashed_blocks(n));
    Bytes data = cipher;
    k.decrypt_and_hash(engine.schedule(), iv.data(), prefix.data(), data.data(), data.data(), n, got);
    EXPECT_EQ(data, plain);
    EXPECT_EQ(0, std::memcmp(got, want, sizeof got));
    wrong += data != plain || std::memcmp(got, want, sizeof got) != 0;
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace

#else

TEST(EmulatedShaNiKernel, MatchesTheSeparateBackends) { GTEST_SKIP() << "x86 hardware backends are not built"; }

#endif

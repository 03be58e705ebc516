// SHA-256 on every compiled backend: FIPS 180-4 examples, every length
// around the padding boundaries, agreement with the portable backend, the
// incremental and two-range interfaces at every split point, and the
// two-message form (compress2, digest2_pair).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "backends.h"
#include "test_util.h"
#include "platform/sha256/sha256.h"

namespace {

using fq::sha256::Available;
using fq::sha256::Backend;
using fq::sha256::Hasher;
using fq::sha256::kBlock;
using fq::sha256::kDigest;
using fq_test::Bytes;
using fq_test::random_bytes;

std::string hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  char two[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", p[i]);
    s += two;
  }
  return s;
}

Bytes from_string(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A fixed, non-repeating-per-block byte pattern: byte i is 131 i + 17.
Bytes pattern(std::size_t n) {
  Bytes m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i * 131 + 17);
  return m;
}

Bytes digest(const Backend& b, const std::uint8_t* p, std::size_t n) {
  Bytes out(kDigest);
  Hasher h(b);
  h.update(p, n);
  h.finish(out.data());
  return out;
}
Bytes digest(const Backend& b, const Bytes& m) { return digest(b, m.data(), m.size()); }
std::string digest_hex(const Backend& b, const Bytes& m) { return hex(digest(b, m).data(), kDigest); }

const Backend& soft() {
  for (const Available& a : fq::sha256::compiled()) {
    if (std::string(a.backend->name) == "soft") return *a.backend;
  }
  ADD_FAILURE() << "the portable backend is not compiled in";
  return *fq::sha256::compiled().front().backend;
}

// ---------------------------------------------------------------------------
// Per backend.

using Sha256Backend = fq_test::PerSha256Backend;

struct Known {
  const char* name;
  std::string message;
  const char* digest;
};

// FIPS 180-4 examples (NIST CSRC "SHA256.pdf", "SHA2_Additional"), and the
// empty message.
const Known kKnown[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"896 bits",
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"one million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST_P(Sha256Backend, KnownAnswers) {
  for (const Known& k : kKnown) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(digest_hex(backend(), from_string(k.message)), k.digest);
  }
}

// pattern(n) digests at the lengths where the padding changes shape: the
// length field still fits the last block up to 55 bytes, not from 56.
TEST_P(Sha256Backend, PaddingBoundaries) {
  const struct {
    std::size_t n;
    const char* digest;
  } cases[] = {
      {55, "59aaae80b8e7958f5757b4ac9274f1fd57ec0dc7aa8349319102316781b92006"},
      {56, "dca902d31487ffab357ce36cc5abc6947fbb69127ec04c468ba5687268c4bf7c"},
      {57, "ca0042f1f8b6a02ba5a30af121a9b69daa34b07bb22b2b320c05abe21df875a0"},
      {63, "b8e655e9e7ad413b96f0a371eb1d6db71dcca27f4eee35892517cbe4bfaa6f9a"},
      {64, "e5146be62accc56709594cb45c651b361df94f622cbb09b91ea3ca7a2060bd53"},
      {65, "4b6c6774f0cbcd776a90e187b9494e04ca880c0afe3ea1c5cad51c8bbcb41f74"},
      {119, "3244509f8746f6fb511ca8a72a292a4d7d12e456cce283c03f169dbbcb0d512e"},
      {120, "c5236e50172da3b69c903dcd3b3bb8ce855182f79364d1b59ed36367aa25e468"},
      {128, "ed045c7c319e0c9286e1dea21c80bfd4a08eca43e02e13ee8a7a2c8b4b2baec9"},
      {200, "13475518cdfab8416d6b77c1ed10712f1eddcaa6d053fe954cf46cbff206df1c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(digest_hex(backend(), pattern(c.n)), c.digest);
  }
}

// Every length 0..200: each digest equals the portable backend's, and the
// digest of all 201 digests concatenated is a fixed value (from hashlib),
// which pins the portable backend too.
TEST_P(Sha256Backend, EveryLengthTo200) {
  Bytes chain;
  for (std::size_t n = 0; n <= 200; ++n) {
    const Bytes m = pattern(n);
    const Bytes d = digest(backend(), m);
    EXPECT_EQ(hex(d.data(), kDigest), hex(digest(soft(), m).data(), kDigest)) << "length " << n;
    chain.insert(chain.end(), d.begin(), d.end());
  }
  EXPECT_EQ(digest_hex(backend(), chain), "8d6faf772c5e01ebbfb6849eace097f93ea063d1562a5b508967bb347f988d98");
}

TEST_P(Sha256Backend, AgreesWithSoftOnRandomInputs) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < 300; ++i) {
    const std::size_t n = i < 250 ? rng() % 1200 : rng() % (1u << 20);
    const Bytes m = random_bytes(rng, n);
    EXPECT_EQ(digest(backend(), m), digest(soft(), m)) << "length " << n;
  }
}

// The raw compression function: n blocks in one call equal n calls of one
// block, from an arbitrary chaining state; zero blocks leave it unchanged.
TEST_P(Sha256Backend, CompressChainsBlocks) {
  std::mt19937 rng(7);
  for (std::size_t nblocks = 0; nblocks <= 9; ++nblocks) {
    const Bytes data = random_bytes(rng, nblocks * kBlock);
    std::uint32_t start[8];
    for (auto& w : start) w = static_cast<std::uint32_t>(rng());
    std::uint32_t whole[8], stepped[8], reference[8];
    std::copy(start, start + 8, whole);
    std::copy(start, start + 8, stepped);
    std::copy(start, start + 8, reference);
    backend().compress(whole, data.data(), nblocks);
    for (std::size_t i = 0; i < nblocks; ++i) backend().compress(stepped, data.data() + i * kBlock, 1);
    soft().compress(reference, data.data(), nblocks);
    SCOPED_TRACE(nblocks);
    EXPECT_TRUE(std::equal(whole, whole + 8, stepped));
    EXPECT_TRUE(std::equal(whole, whole + 8, reference));
  }
}

// Two updates split at every point, and one byte at a time, equal one pass.
TEST_P(Sha256Backend, HasherEverySplitPoint) {
  const Bytes m = pattern(300);
  const Bytes whole = digest(backend(), m);
  for (std::size_t k = 0; k <= m.size(); ++k) {
    Hasher h(backend());
    h.update(m.data(), k);
    h.update(m.data() + k, m.size() - k);
    Bytes d(kDigest);
    h.finish(d.data());
    EXPECT_EQ(d, whole) << "split at " << k;
  }
  Hasher h(backend());
  for (std::uint8_t b : m) h.update(&b, 1);
  Bytes d(kDigest);
  h.finish(d.data());
  EXPECT_EQ(d, whole) << "byte by byte";
}

// finish leaves the hasher empty, ready for the next message.
TEST_P(Sha256Backend, FinishStartsOver) {
  Hasher h(backend());
  Bytes first(kDigest), second(kDigest);
  const Bytes m = pattern(100);
  h.update(m.data(), m.size());
  h.finish(first.data());
  h.update(m.data(), m.size());
  h.finish(second.data());
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, digest(soft(), m));
}

// ---------------------------------------------------------------------------
// The two-message form, per backend: compress2 where the backend has one,
// digest2_pair (over compress2, or over compress where it is null) always.

// compress2 equals compress run on each message alone, from two arbitrary
// chaining states, for every block count up to 9; zero blocks leave both
// unchanged, and neither message's blocks leak into the other's state.
TEST_P(Sha256Backend, Compress2EqualsTwoCompressCalls) {
  if (backend().compress2 == nullptr) GTEST_SKIP() << backend().name << " has no compress2 (digest2_pair falls back)";
  std::mt19937 rng(33);
  for (std::size_t nblocks = 0; nblocks <= 9; ++nblocks) {
    const Bytes m0 = random_bytes(rng, nblocks * kBlock), m1 = random_bytes(rng, nblocks * kBlock);
    std::uint32_t s0[8], s1[8], want0[8], want1[8];
    for (int i = 0; i < 8; ++i) {
      s0[i] = want0[i] = static_cast<std::uint32_t>(rng());
      s1[i] = want1[i] = static_cast<std::uint32_t>(rng());
    }
    backend().compress2(s0, m0.data(), s1, m1.data(), nblocks);
    soft().compress(want0, m0.data(), nblocks);
    soft().compress(want1, m1.data(), nblocks);
    SCOPED_TRACE(nblocks);
    EXPECT_TRUE(std::equal(s0, s0 + 8, want0));
    EXPECT_TRUE(std::equal(s1, s1 + 8, want1));
  }
}

// Every pair of the FIPS 180-4 examples, the first split after its first
// byte and the second before its last, so both ranges of both messages are
// used: one block beside two ("abc" and "448 bits"), two beside two, and
// the million a's, which takes the hashers, beside a short one.
TEST_P(Sha256Backend, Digest2PairKnownAnswers) {
  for (const Known& x : kKnown) {
    for (const Known& y : kKnown) {
      SCOPED_TRACE(std::string(x.name) + " beside " + y.name);
      const Bytes mx = from_string(x.message), my = from_string(y.message);
      const std::size_t cx = std::min<std::size_t>(1, mx.size()), cy = my.empty() ? 0 : my.size() - 1;
      Bytes dx(kDigest, 0), dy(kDigest, 0);
      fq::sha256::digest2_pair({mx.data(), cx, mx.data() + cx, mx.size() - cx},
                               {my.data(), cy, my.data() + cy, my.size() - cy}, dx.data(), dy.data(), backend());
      EXPECT_EQ(hex(dx.data(), kDigest), x.digest);
      EXPECT_EQ(hex(dy.data(), kDigest), y.digest);
    }
  }
}

// Two messages of every pair of lengths around the one- and two-block
// padding edges and past the two-block limit (119 bytes), each split at
// every point for one length pair and at the ends and middle for the rest:
// each digest equals the one-message digest.
TEST_P(Sha256Backend, Digest2PairEqualsOneDigestEach) {
  std::mt19937 rng(34);
  const std::size_t lengths[] = {0, 1, 36, 52, 55, 56, 63, 64, 65, 100, 119, 120, 200};
  for (std::size_t n0 : lengths) {
    for (std::size_t n1 : lengths) {
      const Bytes m0 = random_bytes(rng, n0), m1 = random_bytes(rng, n1);
      const Bytes want0 = digest(soft(), m0), want1 = digest(soft(), m1);
      std::vector<std::size_t> cuts0 = {0, n0 / 2, n0}, cuts1 = {0, n1 / 3, n1};
      if (n0 == 52 && n1 == 52) {  // the key derivation's size: every split
        cuts0.clear();
        cuts1.clear();
        for (std::size_t k = 0; k <= 52; ++k) {
          cuts0.push_back(k);
          cuts1.push_back(52 - k);
        }
      }
      for (std::size_t i = 0; i < cuts0.size(); ++i) {
        const std::size_t c0 = cuts0[i], c1 = cuts1[i];
        Bytes d0(kDigest), d1(kDigest);
        fq::sha256::digest2_pair({m0.data(), c0, m0.data() + c0, n0 - c0}, {m1.data(), c1, m1.data() + c1, n1 - c1},
                                 d0.data(), d1.data(), backend());
        EXPECT_EQ(d0, want0) << "lengths " << n0 << ", " << n1 << ", splits " << c0 << ", " << c1;
        EXPECT_EQ(d1, want1) << "lengths " << n0 << ", " << n1 << ", splits " << c0 << ", " << c1;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Compiled, Sha256Backend, ::testing::ValuesIn(fq_test::all_sha256_backends()),
                         fq_test::backend_name<Backend>);

// ---------------------------------------------------------------------------
// The two-range digest and the hasher's lifetime, on the selected backend.

// digest2(a, b) at every split of messages around one and two blocks, the
// 52-byte key-derivation size and a multi-block size.
TEST(Sha256Digest2, EqualsDigestOfConcatenation) {
  for (std::size_t total : {0u, 1u, 32u, 52u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    const Bytes m = pattern(total);
    const Bytes expected = digest(soft(), m);
    for (std::size_t k = 0; k <= total; ++k) {
      Bytes d(kDigest);
      fq::sha256::digest2(m.data(), k, m.data() + k, total - k, d.data());
      EXPECT_EQ(d, expected) << "total " << total << ", split at " << k;
    }
  }
}

TEST(Sha256Digest2, EmptyRangesMayBeNull) {
  Bytes d(kDigest);
  fq::sha256::digest2(nullptr, 0, nullptr, 0, d.data());
  EXPECT_EQ(hex(d.data(), kDigest), kKnown[0].digest);
  const Bytes abc = from_string("abc");
  fq::sha256::digest2(abc.data(), abc.size(), nullptr, 0, d.data());
  EXPECT_EQ(hex(d.data(), kDigest), kKnown[1].digest);
  fq::sha256::digest2(nullptr, 0, abc.data(), abc.size(), d.data());
  EXPECT_EQ(hex(d.data(), kDigest), kKnown[1].digest);
}

TEST(Sha256Digest2Pair, EmptyRangesMayBeNull) {
  const Bytes abc = from_string("abc");
  Bytes d0(kDigest), d1(kDigest);
  fq::sha256::digest2_pair({nullptr, 0, nullptr, 0}, {abc.data(), abc.size(), nullptr, 0}, d0.data(), d1.data());
  EXPECT_EQ(hex(d0.data(), kDigest), kKnown[0].digest);
  EXPECT_EQ(hex(d1.data(), kDigest), kKnown[1].digest);
  fq::sha256::digest2_pair({nullptr, 0, abc.data(), abc.size()}, {nullptr, 0, nullptr, 0}, d0.data(), d1.data());
  EXPECT_EQ(hex(d0.data(), kDigest), kKnown[1].digest);
  EXPECT_EQ(hex(d1.data(), kDigest), kKnown[0].digest);
}

// A hasher holding a partial block and a chaining state leaves only zeros
// behind in its storage once destroyed (the backend pointer aside).
TEST(Sha256Hasher, DestructorWipesState) {
  alignas(Hasher) unsigned char storage[sizeof(Hasher)];
  const Bytes m = pattern(100);
  Hasher* h = new (storage) Hasher();
  h->update(m.data(), m.size());
  h->~Hasher();
  std::size_t nonzero = 0;
  for (std::size_t i = sizeof(const Backend*); i < sizeof storage; ++i) nonzero += storage[i] != 0;
  EXPECT_EQ(nonzero, 0u);
}

}  // namespace

// Native tests of the CTR keystream engine: ctr_apply on every compiled AES
// backend against a plain byte-by-byte reference built on the software
// engine's single-block encryption, NIST SP 800-38A F.5.5, resumed pieces,
// the counter carry and wrap, the position rules, run_ctr_job and the batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "modes/ctr.h"
#include "backends.h"
#include "vectors.h"
#include "test_util.h"
#include "platform/aes/backends.h"
#include "platform/aes/engine.h"
#include "support.h"

namespace {

using fq::aes::Available;
using fq::aes::Backend;
using fq::aes::Engine;
using fq::modes::CtrPosition;
using fq::modes::ctr_apply;
using fq_test::Bytes;
using fq_test::hex;
using fq_test::all_backends;
using fq_test::backend_name;
using fq_test::random_bytes;
using fq_test::largest_group;

// Big-endian 128-bit addition, written out independently of the engine's.
void add128(std::uint8_t c[16], std::uint64_t n) {
  unsigned carry = 0;
  for (int i = 15; i >= 0; --i) {
    const unsigned sum = c[i] + static_cast<unsigned>(n & 0xFF) + carry;
    c[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
    n >>= 8;
  }
}

CtrPosition position(const Bytes& counter, std::uint64_t offset) {
  CtrPosition p{};
  std::memcpy(p.counter, counter.data(), 16);
  p.offset = offset;
  return p;
}

Bytes counter_of(const CtrPosition& p) { return Bytes(p.counter, p.counter + 16); }

std::string hex_of(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) {
    s.push_back(digits[x >> 4]);
    s.push_back(digits[x & 15]);
  }
  return s;
}

Bytes counter_plus(Bytes c, std::uint64_t n) {
  add128(c.data(), n);
  return c;
}

// c - n mod 2^128, for counters a few blocks below a carry.
Bytes counter_minus(Bytes c, std::uint64_t n) {
  unsigned borrow = 0;
  for (int i = 15; i >= 0; --i) {
    const auto k = static_cast<std::size_t>(i);
    const unsigned sub = static_cast<unsigned>(n & 0xFF) + borrow;
    borrow = c[k] < sub;
    c[k] = static_cast<std::uint8_t>(c[k] + 256 - sub);
    n >>= 8;
  }
  return c;
}

// The keystream one byte at a time: byte j of the stream from (C, o) is
// byte (o + j) % 16 of E(C + (o + j) / 16). The software engine is checked
// against FIPS 197 in test_aes.
struct Reference {
  explicit Reference(const Bytes& key) : engine(fq_test::fixed(key), fq::aes::kSoftBackend) {}
  Bytes apply(Bytes data, const Bytes& counter, std::uint64_t offset) const {
    std::uint8_t block[16], ks[16];
    std::uint64_t last = ~std::uint64_t{0};
    for (std::size_t j = 0; j < data.size(); ++j) {
      const std::uint64_t index = offset + j;
      if (index / 16 != last) {
        last = index / 16;
        std::memcpy(block, counter.data(), 16);
        add128(block, last);
        engine.encrypt_block(block, ks);
      }
      data[j] ^= ks[index % 16];
    }
    return data;
  }
  Engine engine;
};

// Runs ctr_apply on a copy placed at an odd address, so that no kernel may
// rely on the data being aligned.
Bytes apply_unaligned(const Engine& e, const Bytes& data, CtrPosition& pos, std::size_t misalign) {
  std::vector<std::uint8_t> room(data.size() + 64);
  std::uint8_t* p = room.data() + misalign;
  if (!data.empty()) std::memcpy(p, data.data(), data.size());
  ctr_apply(e, p, data.size(), pos);
  return Bytes(p, p + data.size());
}

class CtrPerBackend : public fq_test::PerAesBackend {
 protected:
  // Checks one call of n bytes from (counter, offset) against the reference.
  void check(const Bytes& key, const Bytes& counter, std::uint64_t offset, std::size_t n, std::mt19937_64& rng) {
    const Bytes data = random_bytes(rng, n);
    Engine e(fq_test::fixed(key), backend());
    CtrPosition pos = position(counter, offset);
    const Bytes out = apply_unaligned(e, data, pos, 1 + n % 7);
    const Bytes want = Reference(key).apply(data, counter, offset);
    ASSERT_EQ(out, want) << "n=" << n << " offset=" << offset;
    ASSERT_EQ(counter_of(pos), counter_plus(counter, (offset + n) / 16)) << "n=" << n << " offset=" << offset;
    ASSERT_EQ(pos.offset, (offset + n) % 16) << "n=" << n << " offset=" << offset;
    // From a separate source into a result at another misalignment: the
    // same stream, the source untouched, nothing written past the end.
    CtrPosition apart = position(counter, offset);
    std::vector<std::uint8_t> src(n + 64), dst(n + 64, 0xA5);
    if (n) std::memcpy(src.data() + 3, data.data(), n);
    fq::modes::ctr_apply_from(e, src.data() + 3, dst.data() + 5, n, apart);
    ASSERT_EQ(Bytes(dst.begin() + 5, dst.begin() + 5 + static_cast<std::ptrdiff_t>(n)), want) << "apart, n=" << n;
    ASSERT_EQ(Bytes(src.begin() + 3, src.begin() + 3 + static_cast<std::ptrdiff_t>(n)), data) << "apart, n=" << n;
    ASSERT_EQ(Bytes(dst.begin() + 5 + static_cast<std::ptrdiff_t>(n), dst.end()), Bytes(59, 0xA5)) << "apart, n=" << n;
    ASSERT_EQ(counter_of(apart), counter_of(pos));
    ASSERT_EQ(apart.offset, pos.offset);
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, CtrPerBackend, ::testing::ValuesIn(all_backends()), backend_name<fq::aes::Backend>);

// NIST SP 800-38A F.5.5 and F.5.6: encryption, then decryption by the same
// operation, each from the initial counter block to four blocks past it.
TEST_P(CtrPerBackend, NistF55) {
  const auto records = fq_test::load_vectors("ctr_sp800_38a.txt", {"Key", "Counter", "Input", "Output"});
  ASSERT_EQ(records.size(), 2u);
  for (const fq_test::Vector& v : records) {
    SCOPED_TRACE(v.label);
    Engine e(fq_test::fixed(v["Key"]), backend());
    CtrPosition pos = position(v["Counter"], 0);
    Bytes data = v["Input"];
    ctr_apply(e, data.data(), data.size(), pos);
    EXPECT_EQ(data, v["Output"]);
    EXPECT_EQ(counter_of(pos), hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdff03"));
    EXPECT_EQ(pos.offset, 0u);
    // The same operation undoes it.
    pos = position(v["Counter"], 0);
    ctr_apply(e, data.data(), data.size(), pos);
    EXPECT_EQ(data, v["Input"]);
  }
}

// Up to two of the widest groups, or two of this backend's runs of K
// blocks where those are longer (a CTR kernel's bulk runs and the one to
// three groups it can leave after them).
TEST_P(CtrPerBackend, EveryLengthUpToTwoWideGroupsFromOffsets0And7) {
  std::mt19937_64 rng(11);
  const Bytes key = random_bytes(rng, 32);
  const std::size_t top = 2 * 16 * std::max(largest_group(), backend().in_flight) + 17;
  for (std::uint64_t offset : {0u, 7u})
    for (std::size_t n = 0; n <= top; ++n) check(key, random_bytes(rng, 16), offset, n, rng);
}

TEST_P(CtrPerBackend, LengthsAroundTheGroupSizesFromEveryOffset) {
  std::mt19937_64 rng(12);
  const Bytes key = random_bytes(rng, 32);
  for (std::size_t n : {63, 64, 65, 127, 128, 129, 143, 144, 255, 256, 257, 511, 512, 513, 4096 + 7, 65536 + 9})
    for (std::uint64_t offset = 0; offset < 16; ++offset) check(key, random_bytes(rng, 16), offset, n, rng);
}

TEST_P(CtrPerBackend, PiecesEqualOnePass) {
  std::mt19937_64 rng(13);
  const Bytes key = random_bytes(rng, 32);
  Engine e(fq_test::fixed(key), backend());
  const Bytes data = random_bytes(rng, 1000);
  const Bytes counter = random_bytes(rng, 16);
  std::vector<std::vector<std::size_t>> plans = {{1}, {15}, {16}, {17}, {1, 15, 16, 100, 868}};
  for (int i = 0; i < 20; ++i) {
    std::vector<std::size_t> plan;
    for (int k = 0; k < 8; ++k) plan.push_back(rng() % 300);
    plans.push_back(plan);
  }
  for (std::uint64_t start : {0u, 5u, 15u}) {
    CtrPosition whole = position(counter, start);
    Bytes one = data;
    ctr_apply(e, one.data(), one.size(), whole);
    for (const auto& plan : plans) {
      CtrPosition pos = position(counter, start);
      Bytes out = data;
      std::size_t at = 0;
      for (std::size_t k = 0; at < out.size(); ++k) {
        const std::size_t piece = std::min(plan[k % plan.size()], out.size() - at);
        ctr_apply(e, out.data() + at, piece, pos);
        ASSERT_LE(pos.offset, 15u);
        at += piece;
      }
      ASSERT_EQ(out, one) << "piece plan starting " << plan[0] << ", offset " << start;
      ASSERT_EQ(counter_of(pos), counter_of(whole));
      ASSERT_EQ(pos.offset, whole.offset);
    }
  }
}

TEST_P(CtrPerBackend, CarryThroughAllSixteenBytes) {
  std::mt19937_64 rng(14);
  const Bytes key = random_bytes(rng, 32);
  const std::size_t group = 16 * backend().group_blocks;
  // A counter whose low 8 bytes are all 0xFF carries into byte 7.
  {
    const Bytes c = hex("0102030405060712 ffffffffffffffff");
    Engine e(fq_test::fixed(key), backend());
    CtrPosition pos = position(c, 0);
    Bytes data(16);
    ctr_apply(e, data.data(), data.size(), pos);
    EXPECT_EQ(counter_of(pos), hex("0102030405060713 0000000000000000"));
  }
  // Sixteen 0xFF bytes go on at zero: E(FF..FF), then E(0), E(1).
  {
    Engine e(fq_test::fixed(key), backend());
    Bytes all_ones(16, 0xFF), zero(16, 0), one = counter_plus(Bytes(16, 0), 1), ks(48);
    e.encrypt_block(all_ones.data(), ks.data());
    e.encrypt_block(zero.data(), ks.data() + 16);
    e.encrypt_block(one.data(), ks.data() + 32);
    CtrPosition pos = position(all_ones, 0);
    Bytes data(48, 0);
    ctr_apply(e, data.data(), data.size(), pos);
    EXPECT_EQ(data, ks);
    EXPECT_EQ(counter_of(pos), counter_plus(Bytes(16, 0), 2));
    EXPECT_EQ(pos.offset, 0u);
  }
  // Carries inside the bulk groups and the K-block runs, at every distance
  // below each carry, and below the sign bit of either half: kernels that
  // hold a half in a signed lane must add to it unsigned (2^63 - 1 + 3
  // overflowed once). Each length ends on another run of the bulk loop's
  // tail (one, two and three groups after the full runs).
  const std::size_t run = std::max(backend().group_blocks, backend().in_flight);
  const std::size_t lengths[] = {3 * 16 * run + group + 21, 16 * run + 2 * group + 5, 3 * group + 11};
  for (const char* top :
       {"00000000000000000000000000000000", "0123456789abcdef00000000ffffffff", "0123456789abcdef8000000000000000",
        "0123456789abcdefffffffffffffffff", "80000000000000000000000000000000", "ffffffffffffffff0000000000000000",
        "ffffffffffffffffffffffffffffffff"}) {
    const Bytes base = hex(top);
    for (std::size_t below = 0; below <= 2 * run + 1; ++below) {
      const Bytes c = counter_minus(base, below);
      for (std::uint64_t offset : {0u, 9u})
        for (std::size_t n : lengths) check(key, c, offset, n, rng);
    }
  }
}

struct Step {
  std::uint64_t offset;
  std::size_t n;
  std::uint64_t blocks;
  std::uint64_t new_offset;
};

TEST_P(CtrPerBackend, PositionRules) {
  const Step steps[] = {
      {5, 3, 0, 8},  {5, 11, 1, 0}, {0, 16, 1, 0}, {0, 15, 0, 15}, {0, 17, 1, 1}, {15, 1, 1, 0},  {15, 17, 2, 0},
      {1, 15, 1, 0}, {0, 0, 0, 0},  {9, 0, 0, 9},  {9, 40, 3, 1},  {0, 64, 4, 0}, {15, 50, 4, 1},
  };
  std::mt19937_64 rng(15);
  const Bytes key = random_bytes(rng, 32);
  Engine e(fq_test::fixed(key), backend());
  for (const Step& s : steps) {
    const Bytes counter = random_bytes(rng, 16), data = random_bytes(rng, s.n);
    CtrPosition pos = position(counter, s.offset);
    Bytes out = data;
    ctr_apply(e, out.data(), out.size(), pos);
    EXPECT_EQ(counter_of(pos), counter_plus(counter, s.blocks)) << s.offset << "+" << s.n;
    EXPECT_EQ(pos.offset, s.new_offset) << s.offset << "+" << s.n;
    // The bytes used are bytes offset.. of E(C), then E(C+1), E(C+2), ...
    // from byte 0: as many blocks as the row reaches, so that any valid row
    // can be added.
    const std::size_t reach = (s.offset + s.n + 15) / 16;
    Bytes ks(16 * reach);
    for (std::size_t b = 0; b < reach; ++b) {
      const Bytes c = counter_plus(counter, b);
      e.encrypt_block(c.data(), ks.data() + 16 * b);
    }
    for (std::size_t j = 0; j < s.n; ++j)
      EXPECT_EQ(out[j], data[j] ^ ks[s.offset + j]) << s.offset << "+" << s.n << " byte " << j;
  }
}

// The one W-wide step that a short call, or what is left after the bulk
// kernel, takes (and the whole short job from the key, where the backend
// has one): every start in the first block and every length it allows,
// from counters at each kind of carry, in place and apart, against the
// reference; not a byte outside the n may change (the wide kernels reach
// the data through masks or whole vectors), on either side.
TEST_P(CtrPerBackend, TailStepFromEverySkipAndLength) {
  std::mt19937_64 rng(19);
  const Bytes key = random_bytes(rng, 32);
  Engine e(fq_test::fixed(key), backend());
  Reference ref(key);
  const std::size_t group = 16 * backend().group_blocks;
  constexpr std::size_t kGuard = 80;
  for (const char* top :
       {"0123456789abcdef0123456789abcd00", "0123456789abcdef0000000000000000", "00000000000000000000000000000000"}) {
    for (std::size_t skip = 0; skip < 16; ++skip) {
      for (std::size_t n = 1; skip + n <= group; ++n) {
        const Bytes counter = n % 3 == 0 ? random_bytes(rng, 16) : counter_minus(hex(top), n % 5);
        const Bytes data = random_bytes(rng, n);
        const Bytes want = ref.apply(data, counter, skip);
        Bytes room(kGuard + n + kGuard, 0xA5);
        std::copy(data.begin(), data.end(), room.begin() + kGuard);
        fq::modes::ctr_xor_tail(e, counter.data(), skip, room.data() + kGuard, room.data() + kGuard, n);
        Bytes expect(kGuard + n + kGuard, 0xA5);
        std::copy(want.begin(), want.end(), expect.begin() + kGuard);
        ASSERT_EQ(room, expect) << "in place, skip " << skip << ", n " << n << ", " << hex_of(counter);
        Bytes src(kGuard + n + kGuard, 0x5A), dst(kGuard + n + kGuard, 0xA5);
        std::copy(data.begin(), data.end(), src.begin() + kGuard);
        const Bytes src_before = src;
        fq::modes::ctr_xor_tail(e, counter.data(), skip, src.data() + kGuard, dst.data() + kGuard, n);
        ASSERT_EQ(dst, expect) << "apart, skip " << skip << ", n " << n << ", " << hex_of(counter);
        ASSERT_EQ(src, src_before);
        Bytes generic(n);
        fq::modes::generic_ctr_xor_tail(backend(), e.schedule(), counter.data(), skip, data.data(), generic.data(), n);
        ASSERT_EQ(generic, want) << "generic, skip " << skip << ", n " << n;
        // The same step as a whole job straight from the key, where the
        // backend has one: in place and apart, the same bytes only.
        if (const auto job = backend().ctr_short_job) {
          Bytes place(kGuard + n + kGuard, 0xA5);
          std::copy(data.begin(), data.end(), place.begin() + kGuard);
          job(key.data(), counter.data(), skip, place.data() + kGuard, place.data() + kGuard, n);
          ASSERT_EQ(place, expect) << "short job in place, skip " << skip << ", n " << n;
          Bytes to(kGuard + n + kGuard, 0xA5);
          job(key.data(), counter.data(), skip, src.data() + kGuard, to.data() + kGuard, n);
          ASSERT_EQ(to, expect) << "short job apart, skip " << skip << ", n " << n;
          ASSERT_EQ(src, src_before);
        }
      }
    }
  }
}

// The CTR jobs' engines expand the encryption keys alone: every encrypting
// operation must give what an engine with the whole schedule gives.
TEST_P(CtrPerBackend, EncryptOnlyEngineEncryptsAsTheWholeOne) {
  std::mt19937_64 rng(20);
  const Bytes key = random_bytes(rng, 32);
  const Engine whole(fq_test::fixed(key), backend());
  const Engine only(Engine::EncryptOnly{}, fq_test::fixed(key), backend());
  const std::size_t k = backend().in_flight, w = backend().group_blocks;
  const Bytes blocks = random_bytes(rng, 16 * k);
  Bytes a(16 * k), b(16 * k);
  whole.encrypt_block(blocks.data(), a.data());
  only.encrypt_block(blocks.data(), b.data());
  EXPECT_EQ(a, b) << "encrypt_block";
  whole.encrypt_group(blocks.data(), a.data());
  only.encrypt_group(blocks.data(), b.data());
  EXPECT_EQ(Bytes(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(16 * w)),
            Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(16 * w)))
      << "encrypt_group";
  whole.encrypt_in_flight(blocks.data(), a.data());
  only.encrypt_in_flight(blocks.data(), b.data());
  EXPECT_EQ(a, b) << "encrypt_in_flight";
  for (std::size_t n : {std::size_t{1}, std::size_t{16}, std::size_t{100}, 16 * w, 16 * k + 5, std::size_t{3000}}) {
    const Bytes data = random_bytes(rng, n), counter = random_bytes(rng, 16);
    const std::uint64_t offset = rng() % 16;
    CtrPosition p = position(counter, offset), q = position(counter, offset);
    Bytes x = data, y = data;
    ctr_apply(whole, x.data(), n, p);
    ctr_apply(only, y.data(), n, q);
    EXPECT_EQ(x, y) << "ctr_apply of " << n;
    EXPECT_EQ(counter_of(p), counter_of(q));
  }
}

// The in-place calls' attached pass, the backend's own where it has one:
// every length up to a few of its widest loop steps and some long ones,
// at odd addresses; data ^= keystream, the keystream zeros, nothing else
// touched.
TEST_P(CtrPerBackend, XorAndWipeOfEveryLength) {
  std::mt19937_64 rng(21);
  const auto pass = backend().xor_and_wipe ? backend().xor_and_wipe : fq::modes::generic_xor_and_wipe;
  constexpr std::size_t kGuard = 70;
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 1100; ++n) lengths.push_back(n);
  for (std::size_t n : {4096 + 13, 65536 + 1, 262144 - 1, 262144 + 77, 1048576 + 3}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    const Bytes data = random_bytes(rng, n), ks = random_bytes(rng, n);
    Bytes d(kGuard + n + kGuard + 3, 0xA5), k(kGuard + n + kGuard + 5, 0x5A);
    std::copy(data.begin(), data.end(), d.begin() + kGuard + 3);
    std::copy(ks.begin(), ks.end(), k.begin() + kGuard + 5);
    pass(d.data() + kGuard + 3, k.data() + kGuard + 5, n);
    Bytes want_d(d.size(), 0xA5), want_k(k.size(), 0x5A);
    for (std::size_t j = 0; j < n; ++j) want_d[kGuard + 3 + j] = static_cast<std::uint8_t>(data[j] ^ ks[j]);
    std::fill(want_k.begin() + kGuard + 5, want_k.begin() + static_cast<std::ptrdiff_t>(kGuard + 5 + n), 0);
    ASSERT_EQ(d, want_d) << "n " << n;
    ASSERT_EQ(k, want_k) << "n " << n;
  }
}

TEST_P(CtrPerBackend, NothingToDoLeavesEverythingAlone) {
  std::mt19937_64 rng(16);
  const Bytes key = random_bytes(rng, 32);
  Engine e(fq_test::fixed(key), backend());
  const Bytes counter = random_bytes(rng, 16);
  for (std::uint64_t offset = 0; offset < 16; ++offset) {
    CtrPosition pos = position(counter, offset);
    std::uint8_t guard = 0xA5;
    ctr_apply(e, &guard, 0, pos);
    ctr_apply(e, nullptr, 0, pos);
    EXPECT_EQ(guard, 0xA5);
    EXPECT_EQ(counter_of(pos), counter);
    EXPECT_EQ(pos.offset, offset);
  }
}

TEST_P(CtrPerBackend, TwiceRestoresTheData) {
  std::mt19937_64 rng(17);
  const Bytes key = random_bytes(rng, 32);
  Engine e(fq_test::fixed(key), backend());
  for (std::size_t n : {1, 31, 200, 3000}) {
    const Bytes data = random_bytes(rng, n), counter = random_bytes(rng, 16);
    const std::uint64_t offset = rng() % 16;
    Bytes buf = data;
    CtrPosition a = position(counter, offset), b = position(counter, offset);
    ctr_apply(e, buf.data(), n, a);
    EXPECT_NE(buf, data);
    ctr_apply(e, buf.data(), n, b);
    EXPECT_EQ(buf, data);
  }
}

// The batch on each backend: items of every length from 0 to 3K blocks and
// a little more, each from offset 0 and from an odd offset, shuffled into one
// batch, so that the gathered engine calls mix items of every shape and
// split runs across calls; some counters sit just below a carry. Every item
// must come out as the reference stream from its own position.
TEST_P(CtrPerBackend, BatchOfEveryShapeEqualsEachItemAlone) {
  std::mt19937_64 rng(22);
  const Bytes key = random_bytes(rng, 32);
  const std::size_t k = backend().in_flight;
  struct Item {
    std::size_t size;
    std::uint64_t offset;
  };
  std::vector<Item> items;
  for (std::size_t size = 0; size <= 16 * 3 * k + 17; ++size) {
    items.push_back({size, 0});
    items.push_back({size, 2 * (size % 8) + 1});
  }
  std::shuffle(items.begin(), items.end(), rng);
  std::vector<std::uint64_t> bounds{0};
  std::vector<CtrPosition> positions;
  for (const Item& it : items) {
    bounds.push_back(bounds.back() + it.size);
    Bytes c = random_bytes(rng, 16);
    if (rng() % 4 == 0) c = counter_minus(hex("0123456789abcdef0000000000000000"), rng() % (2 * k + 2));
    if (rng() % 64 == 0) c = counter_minus(Bytes(16, 0), rng() % 3);  // the wrap of all 128 bits
    positions.push_back(position(c, it.offset));
  }
  const Bytes data = random_bytes(rng, bounds.back() + 21);
  Bytes want = data;
  Reference ref(key);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto b = static_cast<std::ptrdiff_t>(bounds[i]), e = static_cast<std::ptrdiff_t>(bounds[i + 1]);
    const Bytes out = ref.apply(Bytes(data.begin() + b, data.begin() + e), counter_of(positions[i]),
                                positions[i].offset);
    std::copy(out.begin(), out.end(), want.begin() + b);
  }
  std::vector<CtrPosition> got = positions;
  // At an odd address: no kernel may rely on the items being aligned.
  Bytes room(data.size() + 3);
  std::memcpy(room.data() + 3, data.data(), data.size());
  Engine e(fq_test::fixed(key), backend());
  fq_test::ctr_apply_batch(e, room.data() + 3, bounds.data(), got.data(), items.size());
  ASSERT_EQ(Bytes(room.begin() + 3, room.end()), want);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::uint64_t end = positions[i].offset + items[i].size;
    ASSERT_EQ(counter_of(got[i]), counter_plus(counter_of(positions[i]), end / 16)) << "item " << i;
    ASSERT_EQ(got[i].offset, end % 16) << "item " << i;
  }
  // The same batch from the source where it lies into a separate result (as
  // the module runs it): the items' bytes only, the source untouched.
  std::vector<CtrPosition> apart = positions;
  Bytes out(data.size() + 5, 0xA5);
  fq_test::ctr_apply_batch(e, data.data(), out.data() + 5, bounds.data(), apart.data(), items.size());
  const auto items_end = static_cast<std::ptrdiff_t>(bounds.back());
  ASSERT_EQ(Bytes(out.begin() + 5, out.begin() + 5 + items_end), Bytes(want.begin(), want.begin() + items_end));
  ASSERT_EQ(Bytes(out.begin() + 5 + items_end, out.end()), Bytes(21, 0xA5));
  for (std::size_t i = 0; i < items.size(); ++i) {
    ASSERT_EQ(counter_of(apart[i]), counter_of(got[i])) << "item " << i;
    ASSERT_EQ(apart[i].offset, got[i].offset) << "item " << i;
  }
}

// Short items in a row, each a run of one size, from every offset: each
// gathered call is full of one shape, and with as many items as blocks the
// piece list of a call is full too.
TEST_P(CtrPerBackend, BatchOfShortItemsInRows) {
  std::mt19937_64 rng(23);
  const Bytes key = random_bytes(rng, 32);
  Engine e(fq_test::fixed(key), backend());
  Reference ref(key);
  for (std::size_t size : {1, 5, 15, 16, 17, 31, 32, 33, 64, 100}) {
    const std::size_t n = 3 * backend().in_flight + 1;
    std::vector<std::uint64_t> bounds{0};
    std::vector<CtrPosition> positions;
    for (std::size_t i = 0; i < n; ++i) {
      bounds.push_back(bounds.back() + size);
      positions.push_back(position(random_bytes(rng, 16), size % 16 == 1 ? 15 : i % 16));
    }
    const Bytes data = random_bytes(rng, bounds.back());
    Bytes out = data;
    std::vector<CtrPosition> got = positions;
    fq_test::ctr_apply_batch(e, out.data(), bounds.data(), got.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto b = static_cast<std::ptrdiff_t>(bounds[i]), end = static_cast<std::ptrdiff_t>(bounds[i + 1]);
      ASSERT_EQ(Bytes(out.begin() + b, out.begin() + end),
                ref.apply(Bytes(data.begin() + b, data.begin() + end), counter_of(positions[i]), positions[i].offset))
          << "size " << size << " item " << i;
      const std::uint64_t total = positions[i].offset + size;
      ASSERT_EQ(counter_of(got[i]), counter_plus(counter_of(positions[i]), total / 16)) << size << "/" << i;
      ASSERT_EQ(got[i].offset, total % 16) << size << "/" << i;
    }
  }
}

// Counters at every distance below a carry out of the last byte (and out of
// the low half, and the wrap of all 128 bits), for item lengths around one
// and K blocks: the items that need no carry take a shortcut on the last
// byte, and the item that just reaches the carry, or ends on it, must not.
TEST_P(CtrPerBackend, BatchCountersAtEveryDistanceBelowACarry) {
  std::mt19937_64 rng(24);
  const Bytes key = random_bytes(rng, 32);
  const std::size_t k = backend().in_flight;
  std::vector<std::size_t> lengths;
  for (std::size_t blocks : {std::size_t{1}, std::size_t{2}, std::size_t{3}, k - 1, k, k + 1})
    for (std::size_t len : {16 * blocks - 1, 16 * blocks, 16 * blocks + 1}) lengths.push_back(len);
  std::vector<std::uint64_t> bounds{0};
  std::vector<CtrPosition> positions;
  for (const char* base :
       {"0123456789abcdef0123456789abcd00", "0123456789abcdef0000000000000000", "00000000000000000000000000000000"})
    for (std::size_t len : lengths)
      for (std::uint64_t offset : {0u, 9u})
        for (std::size_t d = 0; d <= (offset + len + 15) / 16 + 1; ++d) {
          bounds.push_back(bounds.back() + len);
          positions.push_back(position(counter_minus(hex(base), d), offset));
        }
  const std::size_t n = positions.size();
  const Bytes data = random_bytes(rng, bounds.back());
  Bytes out = data;
  std::vector<CtrPosition> got = positions;
  Engine e(fq_test::fixed(key), backend());
  fq_test::ctr_apply_batch(e, out.data(), bounds.data(), got.data(), n);
  Reference ref(key);
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<std::ptrdiff_t>(bounds[i]), end = static_cast<std::ptrdiff_t>(bounds[i + 1]);
    const std::size_t len = bounds[i + 1] - bounds[i];
    ASSERT_EQ(Bytes(out.begin() + b, out.begin() + end),
              ref.apply(Bytes(data.begin() + b, data.begin() + end), counter_of(positions[i]), positions[i].offset))
        << "item " << i << " of " << len << " bytes from " << hex_of(counter_of(positions[i]));
    const std::uint64_t total = positions[i].offset + len;
    ASSERT_EQ(counter_of(got[i]), counter_plus(counter_of(positions[i]), total / 16))
        << "item " << i << " of " << len << " bytes from " << hex_of(counter_of(positions[i]));
    ASSERT_EQ(got[i].offset, total % 16) << "item " << i;
  }
}

// Rows of equal whole-block items from offset 0, which the batch hands to
// the backend's item kernel in chunks of K blocks, or gathers as one run:
// each row broken at some point by an item of another kind (empty, from
// an offset, another length, one whose blocks carry out of the last
// counter byte or out of the low half, one too long to gather), at the
// start, inside a chunk and on a chunk's edge; stored offsets of 0 and
// above 15 (which mean 0); in place and apart. Every item must come out
// as the reference stream from its own position.
TEST_P(CtrPerBackend, BatchRowsOfWholeBlockItems) {
  const auto effective = [](const CtrPosition& p) { return p.offset <= 15 ? p.offset : 0; };
  std::mt19937_64 rng(25);
  const Bytes key = random_bytes(rng, 32);
  Engine e(fq_test::fixed(key), backend());
  Reference ref(key);
  const std::size_t k = backend().in_flight;
  struct Breaker {
    const char* what;
    std::size_t len;
    std::uint64_t offset;
    const char* counter;  // null: a random one without a carry
  };
  const Breaker breakers[] = {
      {"nothing", 0, 0, nullptr},
      {"an empty item", 0, 0, nullptr},
      {"an empty item at an offset", 0, 7, nullptr},
      {"an item from an offset", 48, 3, nullptr},
      {"an item of another length", 40, 0, nullptr},
      {"an item carrying out of the last byte", 64, 0, "0123456789abcdef0123456789abcdfe"},
      {"an item carrying out of the low half", 32, 0, "0123456789abcdefffffffffffffffff"},
      {"an item too long to gather", 16 * k + 16, 0, nullptr},
  };
  for (std::size_t b : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{8}}) {
    if (b >= k) continue;
    const std::size_t per = k / b, n = 3 * per + 2;
    for (const Breaker& br : breakers) {
      for (std::size_t at : {std::size_t{0}, per / 2, per, 2 * per - 1, n - 1}) {
        if (br.what[0] == 'n' && at != 0) continue;  // "nothing" once
        std::vector<std::uint64_t> bounds{0};
        std::vector<CtrPosition> positions;
        for (std::size_t i = 0; i < n; ++i) {
          const bool breaker = i == at && br.what[0] != 'n';
          bounds.push_back(bounds.back() + (breaker ? br.len : 16 * b));
          Bytes c = random_bytes(rng, 16);
          c[15] = static_cast<std::uint8_t>(c[15] % 128);  // no carry inside an item of the row
          if (breaker && br.counter) c = hex(br.counter);
          // A stored offset above 15 means 0.
          positions.push_back(position(c, breaker ? br.offset : (i % 3 == 1 ? 200 : 0)));
        }
        const Bytes data = random_bytes(rng, bounds.back());
        Bytes want = data;
        for (std::size_t i = 0; i < n; ++i) {
          const auto lo = static_cast<std::ptrdiff_t>(bounds[i]), hi = static_cast<std::ptrdiff_t>(bounds[i + 1]);
          const Bytes out = ref.apply(Bytes(data.begin() + lo, data.begin() + hi), counter_of(positions[i]),
                                      effective(positions[i]));
          std::copy(out.begin(), out.end(), want.begin() + lo);
        }
        for (bool apart : {false, true}) {
          std::vector<CtrPosition> got = positions;
          Bytes out(data.size() + 5, 0xA5);
          if (apart) {
            fq_test::ctr_apply_batch(e, data.data(), out.data() + 5, bounds.data(), got.data(), n);
          } else {
            std::copy(data.begin(), data.end(), out.begin() + 5);
            fq_test::ctr_apply_batch(e, out.data() + 5, bounds.data(), got.data(), n);
          }
          ASSERT_EQ(Bytes(out.begin() + 5, out.end()), want)
              << "b " << b << ", " << br.what << " at " << at << (apart ? ", apart" : ", in place");
          ASSERT_EQ(Bytes(out.begin(), out.begin() + 5), Bytes(5, 0xA5));
          for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t total = effective(positions[i]) + (bounds[i + 1] - bounds[i]);
            ASSERT_EQ(counter_of(got[i]), counter_plus(counter_of(positions[i]), total / 16))
                << "b " << b << ", " << br.what << " at " << at << ", item " << i;
            ASSERT_EQ(got[i].offset, total % 16) << "b " << b << ", " << br.what << " at " << at << ", item " << i;
          }
        }
      }
    }
  }
}

// Long rows of equal whole-block items (runs of 16 and more, as a batch of
// many short messages has), in which items whose blocks carry out of the
// last counter byte (or out of the low half, or wrap all 128 bits) lie
// among the others: none, a few, one in three, more than a row mends at
// once, and all of them. In place and apart; every item must come out as
// the reference stream from its own position, and each counter advanced.
TEST_P(CtrPerBackend, BatchLongRowsWithCarryingItems) {
  std::mt19937_64 rng(26);
  const Bytes key = random_bytes(rng, 32);
  Engine e(fq_test::fixed(key), backend());
  Reference ref(key);
  struct Mix {
    const char* what;
    std::size_t every;  // one item in this many carries (0: none)
  };
  const Mix mixes[] = {{"none carrying", 0},
                       {"a few carrying", 61},
                       {"one in three carrying", 3},
                       {"one in two carrying (more than mended at once)", 2},
                       {"all carrying", 1}};
  const char* const carrying[] = {"0123456789abcdef0123456789abcdff", "0123456789abcdef0123456789abcdfd",
                                  "0123456789abcdefffffffffffffffff", "ffffffffffffffffffffffffffffffff"};
  for (std::size_t b : {std::size_t{1}, std::size_t{2}, std::size_t{4}}) {
    for (const Mix& mix : mixes) {
      const std::size_t n = 203;
      std::vector<std::uint64_t> bounds{0};
      std::vector<CtrPosition> positions;
      for (std::size_t i = 0; i < n; ++i) {
        bounds.push_back(bounds.back() + 16 * b);
        Bytes c = random_bytes(rng, 16);
        c[15] = static_cast<std::uint8_t>(c[15] % 128);
        if (mix.every != 0 && i % mix.every == 0) c = hex(carrying[(i / mix.every) % 4]);
        positions.push_back(position(c, i % 5 == 2 ? 16 : 0));  // above 15 means 0
      }
      const Bytes data = random_bytes(rng, bounds.back());
      Bytes want = data;
      for (std::size_t i = 0; i < n; ++i) {
        const auto lo = static_cast<std::ptrdiff_t>(bounds[i]), hi = static_cast<std::ptrdiff_t>(bounds[i + 1]);
        const Bytes out = ref.apply(Bytes(data.begin() + lo, data.begin() + hi), counter_of(positions[i]), 0);
        std::copy(out.begin(), out.end(), want.begin() + lo);
      }
      for (bool apart : {false, true}) {
        std::vector<CtrPosition> got = positions;
        Bytes out = data;
        if (apart) {
          out.assign(data.size(), 0xA5);
          fq_test::ctr_apply_batch(e, data.data(), out.data(), bounds.data(), got.data(), n);
        } else {
          fq_test::ctr_apply_batch(e, out.data(), bounds.data(), got.data(), n);
        }
        ASSERT_EQ(out, want) << "b " << b << ", " << mix.what << (apart ? ", apart" : ", in place");
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_EQ(counter_of(got[i]), counter_plus(counter_of(positions[i]), b))
              << "b " << b << ", " << mix.what << ", item " << i;
          ASSERT_EQ(got[i].offset, 0u) << "b " << b << ", " << mix.what << ", item " << i;
        }
      }
    }
  }
}

TEST(CtrEngines, AllBackendsAgree) {
  std::mt19937_64 rng(18);
  for (int trial = 0; trial < 50; ++trial) {
    const Bytes key = random_bytes(rng, 32), counter = random_bytes(rng, 16);
    const std::size_t n = rng() % 3000;
    const std::uint64_t offset = rng() % 16;
    const Bytes data = random_bytes(rng, n);
    const Bytes want = Reference(key).apply(data, counter, offset);
    for (const Available& a : fq::aes::compiled()) {
      if (!a.runs) continue;
      Engine e(fq_test::fixed(key), *a.backend);
      CtrPosition pos = position(counter, offset);
      Bytes out = data;
      ctr_apply(e, out.data(), n, pos);
      ASSERT_EQ(out, want) << a.backend->name << " n=" << n;
    }
  }
}

TEST(CtrJob, RunsOnTheSelectedEngineAndWipesItsKey) {
  std::mt19937_64 rng(19);
  for (std::size_t n : {0, 5, 16, 2048, 70000}) {
    const Bytes key = random_bytes(rng, 32), counter = random_bytes(rng, 16), data = random_bytes(rng, n);
    const std::uint64_t offset = rng() % 16;
    Bytes buf = data;
    fq::modes::CtrJob job{buf.data(), n, {}, position(counter, offset)};
    std::memcpy(job.key.data(), key.data(), 32);
    fq::modes::run_ctr_job(job);
    EXPECT_EQ(buf, Reference(key).apply(data, counter, offset)) << n;
    EXPECT_EQ(counter_of(job.position), counter_plus(counter, (offset + n) / 16)) << n;
    EXPECT_EQ(job.position.offset, (offset + n) % 16) << n;
    EXPECT_EQ(Bytes(job.key.data(), job.key.data() + 32), Bytes(32, 0)) << "the job's key copy is wiped";
  }
}

void check_in_place_work(const fq::aes::Backend& backend) {
  std::mt19937_64 rng(21);
  constexpr std::size_t kGuard = 64;
  for (std::size_t n : {0, 1, 15, 16, 255, 256, 319, 2048, 8191, 8192, 8193, 8192 * 2 + 40, 70001, 262144 + 77}) {
    const Bytes key = random_bytes(rng, 32), counter = random_bytes(rng, 16), data = random_bytes(rng, n);
    const std::uint64_t offset = n % 3 == 0 ? 0 : rng() % 16;
    const std::size_t head = fq::modes::CtrInPlace::head(n, backend);
    const std::size_t rest = n - head;
    ASSERT_LE(head, n);
    EXPECT_EQ(rest % 64, 0u) << "the rest is whole cache lines";
    Bytes ks(kGuard + head + kGuard, 0xA5);
    fq::modes::CtrJob job{nullptr, n, {}, position(counter, offset)};
    std::memcpy(job.key.data(), key.data(), 32);
    Bytes buf = data;
    {
      fq::modes::CtrInPlace work(job, ks.data() + kGuard, backend);
      ASSERT_EQ(work.head(), head);
      work.keystream();
      EXPECT_EQ(Bytes(job.key.data(), job.key.data() + 32), Bytes(32, 0)) << "the job's key copy is wiped";
      EXPECT_EQ(Bytes(ks.begin() + kGuard, ks.begin() + kGuard + head),
                Reference(key).apply(Bytes(head, 0), counter, offset))
          << n;
      work.finish(buf.data());
    }
    EXPECT_EQ(buf, Reference(key).apply(data, counter, offset)) << n;
    EXPECT_EQ(counter_of(job.position), counter_plus(counter, (offset + n) / 16)) << n;
    EXPECT_EQ(job.position.offset, (offset + n) % 16) << n;
    Bytes want(kGuard + head + kGuard, 0xA5);
    std::fill(want.begin() + kGuard, want.begin() + kGuard + head, 0);
    EXPECT_EQ(ks, want) << "the keystream is wiped as it is used, and nothing around it is touched";
  }
}

// The in-place calls' work on every backend, with the share it leaves to
// the attached pass and with the other (none, or a quarter): the keystream
// of the first part, across its chunk boundaries and from a partly used
// block, then the attached pass, which XORs it in, zeroes it and transforms
// the rest where it lies, give the job's result and position. The
// keystream buffer holds only the first part, with guards around it that
// nothing touches.
TEST_P(CtrPerBackend, InPlaceWorkEqualsTheJob) {
  fq::aes::Backend other = backend();
  other.inplace_tail_shift = backend().inplace_tail_shift ? 0 : 2;
  const fq::aes::Backend* const cases[] = {&backend(), &other};
  for (const fq::aes::Backend* b : cases) {
    SCOPED_TRACE(b->inplace_tail_shift);
    check_in_place_work(*b);
  }
}

TEST(CtrBatch, EachItemAsItsOwnStream) {
  std::mt19937_64 rng(20);
  const Bytes key = random_bytes(rng, 32);
  const std::size_t n = 40;
  std::vector<std::uint64_t> bounds{0};
  std::vector<CtrPosition> positions, want_pos;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t size = i % 5 == 0 ? 0 : rng() % 700;
    bounds.push_back(bounds.back() + size);
    positions.push_back(position(random_bytes(rng, 16), rng() % 16));
  }
  // Two items share one position, so they share one keystream.
  positions[3] = positions[2];
  const Bytes data = random_bytes(rng, bounds.back() + 9);
  Bytes want = data;
  Reference ref(key);
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<std::ptrdiff_t>(bounds[i]), e = static_cast<std::ptrdiff_t>(bounds[i + 1]);
    const Bytes item(data.begin() + b, data.begin() + e);
    const Bytes out = ref.apply(item, counter_of(positions[i]), positions[i].offset);
    std::copy(out.begin(), out.end(), want.begin() + b);
    const std::uint64_t total = positions[i].offset + item.size();
    CtrPosition p = position(counter_plus(counter_of(positions[i]), total / 16), total % 16);
    want_pos.push_back(p);
  }
  Bytes out = data;
  fq_test::run_ctr_batch(fq_test::fixed(key), out.data(), bounds.data(), positions.data(), n);
  EXPECT_EQ(out, want);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(counter_of(positions[i]), counter_of(want_pos[i])) << i;
    EXPECT_EQ(positions[i].offset, want_pos[i].offset) << i;
  }
}

}  // namespace

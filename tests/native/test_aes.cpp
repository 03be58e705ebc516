// Native tests of the AES-256 engines: published known answers (FIPS 197,
// NIST SP 800-38A), the software S-box circuit over every byte, each fused
// kernel against the generic one, agreement of all engines, and the wipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <new>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "backends.h"
#include "vectors.h"
#include "test_util.h"
#include "platform/aes/backends.h"
#include "platform/aes/counter.h"
#include "platform/aes/engine.h"
#include "modes/ctr.h"
#include "modes/ige.h"
#include "support.h"

namespace {

using fq::aes::Available;
using fq::aes::Backend;
using fq::aes::Engine;
using fq::aes::kBlock;
using fq::aes::kKey;
using fq_test::Bytes;
using fq_test::hex;
using fq_test::all_backends;
using fq_test::backend_name;
using fq_test::random_bytes;
using fq_test::largest_group;

Bytes block_at(const Bytes& v, std::size_t i) {
  return Bytes(v.begin() + static_cast<std::ptrdiff_t>(i * kBlock),
               v.begin() + static_cast<std::ptrdiff_t>((i + 1) * kBlock));
}

Bytes counter_plus(const Bytes& start, std::uint64_t n) {
  Bytes c = start;
  fq::aes::counter_add(c.data(), n);
  return c;
}

using PerBackend = fq_test::PerAesBackend;

INSTANTIATE_TEST_SUITE_P(Engines, PerBackend, ::testing::ValuesIn(all_backends()), backend_name<fq::aes::Backend>);

// ---------------------------------------------------------------------------
// Known answers.

// FIPS 197 and SP 800-38A single blocks (tests/vectors/aes256_ecb.txt).
const std::vector<fq_test::Vector>& block_vectors() {
  static const auto records = fq_test::load_vectors("aes256_ecb.txt", {"Key", "Plaintext", "Ciphertext"});
  return records;
}

TEST_P(PerBackend, KnownAnswerSingleBlock) {
  for (const fq_test::Vector& v : block_vectors()) {
    SCOPED_TRACE(v.label);
    const Bytes &key = v["Key"], &plain = v["Plaintext"], &cipher = v["Ciphertext"];
    Engine e(fq_test::fixed(key), backend());
    Bytes out(kBlock);
    e.encrypt_block(plain.data(), out.data());
    EXPECT_EQ(out, cipher);
    e.decrypt_block(cipher.data(), out.data());
    EXPECT_EQ(out, plain);
    // In place.
    e.encrypt_block(out.data(), out.data());
    EXPECT_EQ(out, cipher);
    e.decrypt_block(out.data(), out.data());
    EXPECT_EQ(out, plain);
  }
}

// Every slot of a batch gets the vector; a slot wired to the wrong lane or
// round key shows up here even when the others are right.
TEST_P(PerBackend, KnownAnswerInEveryBatchSlot) {
  const std::size_t w = backend().group_blocks;
  for (const fq_test::Vector& v : block_vectors()) {
    SCOPED_TRACE(v.label);
    const Bytes &key = v["Key"], &plain = v["Plaintext"], &cipher = v["Ciphertext"];
    Engine e(fq_test::fixed(key), backend());
    Bytes in, expected;
    for (std::size_t i = 0; i < w; ++i) {
      in.insert(in.end(), plain.begin(), plain.end());
      expected.insert(expected.end(), cipher.begin(), cipher.end());
    }
    Bytes out(in.size());
    e.encrypt_group(in.data(), out.data());
    EXPECT_EQ(out, expected);
  }
}

// The in-flight form (K blocks, what the batch gathers its counter blocks into):
// the vector in every slot, and random blocks against single blocks, in
// place and not.
TEST_P(PerBackend, InFlightBlocksInEverySlotAndAgainstSingleBlocks) {
  const std::size_t w = backend().group_blocks, k = backend().in_flight;
  ASSERT_TRUE(std::has_single_bit(w) && std::has_single_bit(k)) << "W " << w << ", K " << k;
  ASSERT_GE(k, w);
  ASSERT_LE(k, fq::aes::kMaxInFlight);
  for (const fq_test::Vector& v : block_vectors()) {
    SCOPED_TRACE(v.label);
    const Bytes &key = v["Key"], &plain = v["Plaintext"], &cipher = v["Ciphertext"];
    Engine e(fq_test::fixed(key), backend());
    Bytes in, expected;
    for (std::size_t i = 0; i < k; ++i) {
      in.insert(in.end(), plain.begin(), plain.end());
      expected.insert(expected.end(), cipher.begin(), cipher.end());
    }
    Bytes out(in.size());
    e.encrypt_in_flight(in.data(), out.data());
    EXPECT_EQ(out, expected);
  }
  std::mt19937_64 rng(8);
  for (int trial = 0; trial < 16; ++trial) {
    const Bytes key = random_bytes(rng, kKey);
    const Bytes in = random_bytes(rng, k * kBlock);
    Engine e(fq_test::fixed(key), backend());
    Bytes expected(in.size());
    for (std::size_t i = 0; i < k; ++i) e.encrypt_block(in.data() + i * kBlock, expected.data() + i * kBlock);
    Bytes out(in.size());
    e.encrypt_in_flight(in.data(), out.data());
    EXPECT_EQ(out, expected) << "trial " << trial;
    // In place at an odd address, as the batch's buffer need not be.
    Bytes room(in.size() + 1);
    std::memcpy(room.data() + 1, in.data(), in.size());
    e.encrypt_in_flight(room.data() + 1, room.data() + 1);
    EXPECT_EQ(Bytes(room.begin() + 1, room.end()), expected) << "in place, trial " << trial;
  }
}

// SP 800-38A F.5.5 (CTR-AES256.Encrypt), padded with zero blocks to whole
// groups: the first four blocks are the published ciphertext and the rest is
// plain keystream.
TEST_P(PerBackend, KnownAnswerCtr) {
  const auto records = fq_test::load_vectors("ctr_sp800_38a.txt", {"Key", "Counter", "Input", "Output"});
  const fq_test::Vector& f55 = records.at(0);
  ASSERT_EQ(f55.label, "F.5.5 CTR-AES256.Encrypt");
  const Bytes& key = f55["Key"];
  const Bytes& start = f55["Counter"];
  const Bytes& plain = f55["Input"];
  const Bytes& cipher = f55["Output"];
  const std::size_t w = backend().group_blocks;
  const std::size_t groups = (4 + w - 1) / w;
  Bytes data = plain;
  data.resize(groups * w * kBlock, 0);
  Bytes counter = start;
  Engine e(fq_test::fixed(key), backend());
  fq::modes::ctr_xor(e, counter.data(), data.data(), groups);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 64), cipher);
  EXPECT_EQ(counter, counter_plus(start, groups * w));
}

// ---------------------------------------------------------------------------
// The software S-box circuit, against a table computed here from the field
// inverse and the affine map of FIPS 197 section 5.1.1.

std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t p = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) p ^= a;
    const bool high = a & 0x80;
    a = static_cast<std::uint8_t>(a << 1);
    if (high) a ^= 0x1b;
    b >>= 1;
  }
  return p;
}

std::array<std::uint8_t, 256> reference_sbox() {
  std::array<std::uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) {
    std::uint8_t inv = 0;
    for (int y = 1; y < 256 && x != 0; ++y)
      if (gf_mul(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)) == 1) inv = static_cast<std::uint8_t>(y);
    auto rotl = [](std::uint8_t v, int n) { return static_cast<std::uint8_t>(v << n | v >> (8 - n)); };
    s[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(inv ^ rotl(inv, 1) ^ rotl(inv, 2) ^ rotl(inv, 3) ^
                                                               rotl(inv, 4) ^ 0x63);
  }
  return s;
}

TEST(SoftSbox, ReferenceTableHasPublishedEntries) {
  const auto s = reference_sbox();
  // FIPS 197 figure 7 entries, among them the worked example S(0x53) = 0xed.
  const std::pair<std::uint8_t, std::uint8_t> known[] = {
      {0x00, 0x63}, {0x01, 0x7c}, {0x53, 0xed}, {0x9a, 0xb8}, {0xff, 0x16}};
  for (auto [x, y] : known) EXPECT_EQ(s[x], y) << "x=" << int{x};
}

// All 256 inputs go through the circuit, 64 at a time, so each input is seen
// at a different bit position of the packed state.
TEST(SoftSbox, CircuitMatchesTableForEveryByte) {
  const auto s = reference_sbox();
  for (int rotate : {0, 17, 64 + 5, 128 + 33}) {
    std::uint8_t fwd[256], inv[256];
    for (int i = 0; i < 256; ++i) fwd[i] = static_cast<std::uint8_t>(i + rotate);
    std::memcpy(inv, fwd, sizeof inv);
    for (int chunk = 0; chunk < 4; ++chunk) {
      fq_test::sub_bytes(fwd + 64 * chunk, false);
      fq_test::sub_bytes(inv + 64 * chunk, true);
    }
    for (int i = 0; i < 256; ++i) {
      const std::uint8_t x = static_cast<std::uint8_t>(i + rotate);
      EXPECT_EQ(fwd[i], s[x]) << "S(" << int{x} << ")";
      EXPECT_EQ(s[inv[i]], x) << "S^-1(" << int{x} << ")";
    }
  }
}

// ---------------------------------------------------------------------------
// The 128-bit counter step.

struct CounterAddCase {
  const char* start;
  std::uint64_t n;
  const char* expected;
};

constexpr CounterAddCase kCounterAdd[] = {
    {"00000000000000000000000000000000", 0, "00000000000000000000000000000000"},
    {"00000000000000000000000000000000", 1, "00000000000000000000000000000001"},
    {"000000000000000000000000000000ff", 1, "00000000000000000000000000000100"},
    {"000000000000000000000000ffffffff", 1, "00000000000000000000000100000000"},
    {"0000000000000000ffffffffffffffff", 1, "00000000000000010000000000000000"},
    {"00ffffffffffffffffffffffffffffff", 1, "01000000000000000000000000000000"},
    {"ffffffffffffffffffffffffffffffff", 1, "00000000000000000000000000000000"},
    {"ffffffffffffffffffffffffffffffff", 0xffffffffffffffff, "0000000000000000fffffffffffffffe"},
    {"0123456789abcdeffedcba9876543210", 0x1000000000, "0123456789abcdeffedcbaa876543210"},
};

TEST(CounterAdd, CarriesThroughAllBytesAndWraps) {
  for (const CounterAddCase& c : kCounterAdd) {
    SCOPED_TRACE(std::string(c.start) + " + " + std::to_string(c.n));
    EXPECT_EQ(counter_plus(hex(c.start), c.n), hex(c.expected));
  }
}

// ---------------------------------------------------------------------------
// Fused kernels against the generic forms over the same backend's blocks.

TEST_P(PerBackend, BatchEqualsSingleBlocks) {
  const std::size_t w = backend().group_blocks;
  std::mt19937_64 rng(1);
  for (int trial = 0; trial < 16; ++trial) {
    const Bytes key = random_bytes(rng, kKey);
    const Bytes in = random_bytes(rng, w * kBlock);
    Engine e(fq_test::fixed(key), backend());
    Bytes expected(in.size());
    for (std::size_t i = 0; i < w; ++i) e.encrypt_block(in.data() + i * kBlock, expected.data() + i * kBlock);
    Bytes out(in.size());
    e.encrypt_group(in.data(), out.data());
    EXPECT_EQ(out, expected) << "trial " << trial;
    Bytes same = in;
    e.encrypt_group(same.data(), same.data());
    EXPECT_EQ(same, expected) << "in place, trial " << trial;
  }
}

TEST_P(PerBackend, DecryptInvertsEncrypt) {
  std::mt19937_64 rng(2);
  for (int trial = 0; trial < 64; ++trial) {
    const Bytes key = random_bytes(rng, kKey);
    const Bytes block = random_bytes(rng, kBlock);
    Engine e(fq_test::fixed(key), backend());
    Bytes c(kBlock), p(kBlock);
    e.encrypt_block(block.data(), c.data());
    e.decrypt_block(c.data(), p.data());
    EXPECT_EQ(p, block) << "trial " << trial;
  }
}

// Guard bytes after the blocks catch a kernel that runs one block too far.
TEST_P(PerBackend, IgeKernelsEqualGenericChains) {
  constexpr std::size_t kGuard = 2 * kBlock;
  std::mt19937_64 rng(3);
  for (std::size_t n = 0; n <= 40; ++n) {
    SCOPED_TRACE("blocks=" + std::to_string(n));
    const Bytes key = random_bytes(rng, kKey);
    const Bytes iv = random_bytes(rng, 32);
    const Bytes plain = random_bytes(rng, n * kBlock + kGuard);
    Engine e(fq_test::fixed(key), backend());

    Bytes fused = plain, generic = plain;
    fq::modes::ige_encrypt(e, fq_test::fixed(iv), fused.data(), n);
    fq::modes::generic_ige_encrypt(backend(), e.schedule(), fq_test::fixed(iv), generic.data(), n);
    EXPECT_EQ(fused, generic) << "encrypt";
    EXPECT_TRUE(std::equal(plain.end() - kGuard, plain.end(), fused.end() - kGuard)) << "encrypt wrote past the end";

    const Bytes cipher = fused;
    fq::modes::ige_decrypt(e, fq_test::fixed(iv), fused.data(), n);
    fq::modes::generic_ige_decrypt(backend(), e.schedule(), fq_test::fixed(iv), generic.data(), n);
    EXPECT_EQ(fused, generic) << "decrypt";
    EXPECT_EQ(fused, plain) << "decrypt does not undo encrypt";
  }
}

// IGE by its definition, C[i] = E(P[i] ^ C[i-1]) ^ P[i-1], one block at a
// time, so that the generic chain itself is checked as well.
TEST_P(PerBackend, IgeFollowsItsDefinition) {
  std::mt19937_64 rng(4);
  const Bytes key = random_bytes(rng, kKey);
  const Bytes iv = random_bytes(rng, 32);
  const std::size_t n = 9;
  const Bytes plain = random_bytes(rng, n * kBlock);
  Engine e(fq_test::fixed(key), backend());
  Bytes expected(plain.size());
  Bytes c_prev(iv.begin(), iv.begin() + 16), p_prev(iv.begin() + 16, iv.end());
  for (std::size_t i = 0; i < n; ++i) {
    Bytes x = block_at(plain, i);
    for (std::size_t j = 0; j < kBlock; ++j) x[j] ^= c_prev[j];
    e.encrypt_block(x.data(), x.data());
    for (std::size_t j = 0; j < kBlock; ++j) x[j] ^= p_prev[j];
    std::copy(x.begin(), x.end(), expected.begin() + static_cast<std::ptrdiff_t>(i * kBlock));
    c_prev = x;
    p_prev = block_at(plain, i);
  }
  Bytes data = plain;
  fq::modes::ige_encrypt(e, fq_test::fixed(iv), data.data(), n);
  EXPECT_EQ(data, expected);
}

struct CounterCase {
  const char* name;
  const char* start;
};

// Starts just below each carry boundary, so that the wrap falls inside a
// group, on a group boundary, or in a later group, for every group size.
constexpr CounterCase kCounters[] = {
    {"zero", "00000000000000000000000000000000"},      {"sp800-38a", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"},
    {"2^12-7", "00000000000000000000000000000ff9"},    {"2^32-5", "000000000000000000000000fffffffb"},
    {"2^32-16", "0102030405060708090a0b0cfffffff0"},   {"2^64-1", "0000000000000000ffffffffffffffff"},
    {"2^64-3", "0000000000000000fffffffffffffffd"},    {"2^72-8", "00000000000000fffffffffffffffff8"},
    {"x*2^64-16", "1234567890abcdefFFFFFFFFFFFFFFF0"}, {"2^64-40", "0000000000000000ffffffffffffffd8"},
    {"2^128-1", "ffffffffffffffffffffffffffffffff"},   {"2^128-7", "fffffffffffffffffffffffffffffff9"},
    {"2^128-16", "fffffffffffffffffffffffffffffff0"},  {"2^128-33", "ffffffffffffffffffffffffffffffdf"},
};

TEST_P(PerBackend, CtrKernelEqualsGenericAcrossWraps) {
  const std::size_t w = backend().group_blocks;
  std::mt19937_64 rng(5);
  for (const CounterCase& cc : kCounters) {
    for (std::size_t groups = 0; groups <= 5; ++groups) {
      SCOPED_TRACE(std::string(cc.name) + ", groups=" + std::to_string(groups));
      const Bytes key = random_bytes(rng, kKey);
      const Bytes start = hex(cc.start);
      const Bytes data = random_bytes(rng, groups * w * kBlock + kBlock);
      Engine e(fq_test::fixed(key), backend());

      Bytes fused = data, fused_ctr = start;
      fq::modes::ctr_xor(e, fused_ctr.data(), fused.data(), groups);
      Bytes generic = data, generic_ctr = start;
      fq::modes::generic_ctr_xor(backend(), e.schedule(), generic_ctr.data(), generic.data(), generic.data(), groups);
      EXPECT_EQ(fused, generic);
      EXPECT_EQ(fused_ctr, generic_ctr);
      EXPECT_EQ(fused_ctr, counter_plus(start, groups * w));

      // Block k of the stream is E(start + k), the last block untouched.
      Bytes expected = data;
      for (std::size_t k = 0; k < groups * w; ++k) {
        Bytes ks = counter_plus(start, k);
        e.encrypt_block(ks.data(), ks.data());
        for (std::size_t j = 0; j < kBlock; ++j) expected[k * kBlock + j] ^= ks[j];
      }
      EXPECT_EQ(fused, expected);

      // Both kernels from a separate source: the same blocks, the source
      // and the bytes past the groups untouched.
      for (const bool generic_kernel : {false, true}) {
        Bytes out(data.size(), 0xA5), ctr = start;
        if (generic_kernel) {
          fq::modes::generic_ctr_xor(backend(), e.schedule(), ctr.data(), data.data(), out.data(), groups);
        } else {
          fq::modes::ctr_xor(e, ctr.data(), data.data(), out.data(), groups);
        }
        const auto done = static_cast<std::ptrdiff_t>(groups * w * kBlock);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + done), Bytes(expected.begin(), expected.begin() + done));
        EXPECT_EQ(Bytes(out.begin() + done, out.end()), Bytes(kBlock, 0xA5));
        EXPECT_EQ(ctr, fused_ctr);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Every backend this CPU runs against the software one, for every block
// count up to twice the widest batch an engine may declare (also past the
// 16-block runs inside the VAES CTR kernel).

struct Outputs {
  Bytes ecb_enc, ecb_dec, batch, ige_enc, ige_dec, ctr;
};

Outputs run_all(const Backend& b, const Bytes& key, const Bytes& iv, const Bytes& counter, const Bytes& data,
                std::size_t n) {
  Engine e(fq_test::fixed(key), b);
  Outputs o;
  o.ecb_enc = o.ecb_dec = o.batch = o.ige_enc = o.ige_dec = data;
  for (std::size_t i = 0; i < n; ++i) {
    e.encrypt_block(o.ecb_enc.data() + i * kBlock, o.ecb_enc.data() + i * kBlock);
    e.decrypt_block(o.ecb_dec.data() + i * kBlock, o.ecb_dec.data() + i * kBlock);
  }
  const std::size_t w = b.group_blocks;
  std::size_t i = 0;
  for (; i + w <= n; i += w) e.encrypt_group(o.batch.data() + i * kBlock, o.batch.data() + i * kBlock);
  for (; i < n; ++i) e.encrypt_block(o.batch.data() + i * kBlock, o.batch.data() + i * kBlock);
  fq::modes::ige_encrypt(e, fq_test::fixed(iv), o.ige_enc.data(), n);
  fq::modes::ige_decrypt(e, fq_test::fixed(iv), o.ige_dec.data(), n);
  // Keystream of whole groups covering the n blocks, cut to n blocks.
  const std::size_t groups = (n + w - 1) / w;
  Bytes stream(groups * w * kBlock, 0);
  Bytes c = counter;
  fq::modes::ctr_xor(e, c.data(), stream.data(), groups);
  o.ctr.assign(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n * kBlock));
  return o;
}

TEST(AllEngines, AgreeWithSoftOnRandomInputs) {
  const std::size_t max_blocks = 2 * std::max(largest_group(), fq::aes::kMaxInFlight);
  std::mt19937_64 rng(6);
  std::size_t compared = 0;
  for (std::size_t n = 0; n <= max_blocks; ++n) {
    const Bytes key = random_bytes(rng, kKey);
    const Bytes iv = random_bytes(rng, 32);
    Bytes counter = random_bytes(rng, kBlock);
    if (n % 3 == 0) std::fill(counter.begin() + 8, counter.end(), 0xff);  // carry out of the low half
    const Bytes data = random_bytes(rng, n * kBlock);
    const Outputs ref = run_all(fq::aes::kSoftBackend, key, iv, counter, data, n);
    for (const Available& a : fq::aes::compiled()) {
      if (!a.runs || a.backend == &fq::aes::kSoftBackend) continue;
      SCOPED_TRACE(std::string(a.backend->name) + ", blocks=" + std::to_string(n));
      const Outputs o = run_all(*a.backend, key, iv, counter, data, n);
      EXPECT_EQ(o.ecb_enc, ref.ecb_enc);
      EXPECT_EQ(o.ecb_dec, ref.ecb_dec);
      EXPECT_EQ(o.batch, ref.ecb_enc);
      EXPECT_EQ(o.ige_enc, ref.ige_enc);
      EXPECT_EQ(o.ige_dec, ref.ige_dec);
      EXPECT_EQ(o.ctr, ref.ctr);
      ++compared;
    }
    EXPECT_EQ(ref.batch, ref.ecb_enc);
  }
  if (compared == 0) GTEST_SKIP() << "only the software engine runs on this CPU";
}

TEST(AllEngines, SelectedRunsHere) {
  const Backend& s = fq::aes::selected();
  auto list = fq::aes::compiled();
  auto it = std::find_if(list.begin(), list.end(), [&](const Available& a) { return a.backend == &s; });
  ASSERT_NE(it, list.end()) << s.name << " is not in the compiled list";
  EXPECT_TRUE(it->runs) << s.name;
  EXPECT_LE(s.group_blocks, fq::aes::kMaxInFlight);
  // A hardware engine is preferred whenever one runs.
  const bool hardware_runs = std::any_of(
      list.begin(), list.end(), [](const Available& a) { return a.runs && a.backend != &fq::aes::kSoftBackend; });
  EXPECT_EQ(&s != &fq::aes::kSoftBackend, hardware_runs) << s.name;
}

// The choice skips a backend that runs but is not preferred here (the
// 512-bit engine on a CPU where the 256-bit one is as fast), over a family
// of stand-ins: copies of the software backend under other names.
Backend stand_in(const char* name, bool (*prefers)() noexcept) {
  Backend b = fq::aes::kSoftBackend;
  b.name = name;
  b.cpu_prefers = prefers;
  return b;
}
const Backend kRunsNotPreferred = stand_in("runs-not-preferred", []() noexcept { return false; });
const Backend kRunsPreferred = stand_in("runs-preferred", []() noexcept { return true; });
const Backend kRunsAnywhere = stand_in("runs-anywhere", nullptr);
constexpr std::array kStandInOrder = {&kRunsNotPreferred, &kRunsPreferred, &kRunsAnywhere};
constexpr std::array kStandInOrderLast = {&kRunsNotPreferred, &kRunsAnywhere};

TEST(AllEngines, ChoiceSkipsABackendThatIsNotPreferred) {
  using Family = fq::Registry<kStandInOrder>;
  EXPECT_EQ(&Family::selected(), &kRunsPreferred);
  const auto list = Family::compiled();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].runs);
  EXPECT_FALSE(list[0].preferred);
  EXPECT_TRUE(list[1].preferred && list[2].preferred);
  // No cpu_prefers: preferred wherever it runs.
  EXPECT_EQ(&fq::Registry<kStandInOrderLast>::selected(), &kRunsAnywhere);
}

// ---------------------------------------------------------------------------
// The backend recipe's checks (the list at the top of aes/backends.h).

// Every AES backend file this build compiles (CMake's source list) holds a
// backend of the family's order: a table defined but left out of kOrder
// would be built, never chosen and never tested.
TEST(AllEngines, EveryBackendFileIsInTheOrder) {
  const std::string files = FQ_AES_BACKEND_FILES;
  std::vector<std::string> stems;
  for (std::size_t at = 0; at < files.size();) {
    const std::size_t comma = std::min(files.find(',', at), files.size());
    stems.push_back(files.substr(at, comma - at));
    at = comma + 1;
  }
  const auto list = fq::aes::compiled();
  for (const std::string& stem : stems) {
    // x86_NAME.cpp or arm_NAME.cpp defines the backend NAME or arm_NAME.
    const bool listed = std::any_of(list.begin(), list.end(), [&](const Available& a) {
      const std::string name = a.backend->name;
      return stem == name || stem == "x86_" + name || stem == "arm_" + name;
    });
    EXPECT_TRUE(listed) << "src/platform/aes/" << stem << ".cpp: no backend of that name in kOrder";
  }
  // The files and the software backend, nothing else.
  EXPECT_EQ(list.size(), stems.size() + 1);
}

// kMaxInFlight is the widest K, not only a bound on it: the batch's queue
// sizes itself by it, and tests/test_ctr.py's IN_FLIGHT (whose suite also
// runs where the source tree is not) must say the same. (The widest
// backend is compiled in an x86 build; elsewhere only the bound holds.)
TEST(AllEngines, WidestInFlightIsTheBound) {
  std::size_t widest = 0;
  for (const Available& a : fq::aes::compiled()) widest = std::max(widest, a.backend->in_flight);
  EXPECT_LE(widest, fq::aes::kMaxInFlight);
#if defined(FQ_HAVE_X86_BACKENDS) && FQ_HAVE_X86_BACKENDS
  EXPECT_EQ(widest, fq::aes::kMaxInFlight) << "kMaxInFlight in engine.h is above every backend's K";
#endif
  const std::string path = std::string(FQ_SOURCE_DIR) + "/tests/test_ctr.py";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::size_t python = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("IN_FLIGHT = ", 0) == 0) python = std::stoul(line.substr(12));
  }
  EXPECT_EQ(python, fq::aes::kMaxInFlight) << path << ": IN_FLIGHT is not engine.h's kMaxInFlight";
}

// engine.h's table of what each backend guarantees names every compiled
// backend (as a word at the start of a comment row).
TEST(AllEngines, GuaranteesTableNamesEveryBackend) {
  const std::string path = std::string(FQ_SOURCE_DIR) + "/src/platform/aes/engine.h";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::set<std::string> rows;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("//   ", 0) != 0) continue;
    std::istringstream words(line.substr(5));
    std::string first;
    if (words >> first) rows.insert(first);
  }
  for (const Available& a : fq::aes::compiled()) {
    EXPECT_TRUE(rows.count(a.backend->name)) << a.backend->name << " has no row in the table of " << path;
  }
}

// ---------------------------------------------------------------------------
// Destruction wipes the whole schedule inside the engine's own storage.

TEST_P(PerBackend, DestructionWipesSchedule) {
  std::mt19937_64 rng(7);
  const Bytes key = random_bytes(rng, kKey);
  alignas(Engine) unsigned char storage[sizeof(Engine)];
  Engine* e = new (storage) Engine(fq_test::fixed(key), backend());
  const auto* schedule = reinterpret_cast<const unsigned char*>(&e->schedule());
  const std::ptrdiff_t offset = schedule - storage;
  ASSERT_GE(offset, 0);
  ASSERT_LE(static_cast<std::size_t>(offset) + sizeof(fq::aes::KeySchedule), sizeof storage);
  const bool had_key_material = std::any_of(schedule, schedule + sizeof(fq::aes::KeySchedule),
                                            [](unsigned char b) { return b != 0; });
  e->~Engine();
  ASSERT_TRUE(had_key_material);
  unsigned char after[sizeof(fq::aes::KeySchedule)];
  std::memcpy(after, storage + offset, sizeof after);
  for (std::size_t i = 0; i < sizeof after; ++i) ASSERT_EQ(after[i], 0) << "byte " << i;
}

}  // namespace

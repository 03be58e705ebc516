// The fused opening kernels, each that this CPU runs: against the AES
// backend's IGE decryption and the portable SHA-256 compression for every
// block count around the 64-byte hash blocks and the 4 KiB chunks, with
// canaries around the data; and the whole opening job through each kernel
// against the chunked path, on valid and spoiled envelopes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "envelope/envelope.h"
#include "envelope/kdf.h"
#include "modes/ige.h"
#include "platform/aes/engine.h"
#include "platform/fused/fused.h"
#include "platform/sha256/backends.h"
#include "test_util.h"
#include "support.h"

namespace fq::fused {
void PrintTo(const Available& a, std::ostream* os) { *os << a.kernel->name; }
}  // namespace fq::fused

namespace {

namespace env = fq::envelope;
using fq::fused::Available;
using fq::fused::Kernel;
using fq_test::Bytes;
using fq_test::random_bytes;

constexpr std::uint8_t kCanary = 0xA5;
constexpr std::size_t kGuard = 48;

// Every count up to 40 blocks (each position of the data's end and of the
// last hash block relative to the fused steps), then around the 4 KiB
// chunks of the other path and a few long runs.
std::vector<std::size_t> block_counts() {
  std::vector<std::size_t> n;
  for (std::size_t i = 0; i <= 40; ++i) n.push_back(i);
  for (std::size_t base : {256u, 512u, 1024u})
    for (std::size_t i = base - 6; i <= base + 6; ++i) n.push_back(i);
  n.push_back(4099);
  return n;
}

class FusedKernel : public ::testing::TestWithParam<Available> {
 protected:
  void SetUp() override {
    if (!GetParam().runs) GTEST_SKIP() << GetParam().kernel->name << " is not supported by this CPU";
  }
  const Kernel& kernel() const { return *GetParam().kernel; }
};

TEST_P(FusedKernel, MatchesTheSeparateBackends) {
  std::mt19937_64 g(21);
  // The schedule of every AES backend here that writes the kernel's layout.
  for (const fq::aes::Available& a : fq::aes::compiled()) {
    if (!a.runs || a.backend->layout != kernel().layout) continue;
    const fq::aes::Backend* aes = a.backend;
    SCOPED_TRACE(std::string("schedule of ") + aes->name);
    for (std::size_t n : block_counts()) {
      SCOPED_TRACE("blocks " + std::to_string(n));
      const Bytes key = random_bytes(g, 32), iv = random_bytes(g, 32), prefix = random_bytes(g, 32);
      const Bytes cipher = random_bytes(g, 16 * n);
      std::uint32_t initial[8];
      for (auto& w : initial) w = static_cast<std::uint32_t>(g());

      // Expected: the AES backend's IGE, then the portable compression over
      // the whole 64-byte blocks of prefix || plaintext.
      Bytes plain = cipher;
      fq::aes::Engine engine(fq_test::fixed(key), *aes);
      fq::modes::ige_decrypt(engine, fq_test::fixed(iv), plain.data(), n);
      Bytes input = prefix;
      input.insert(input.end(), plain.begin(), plain.end());
      const std::size_t m = fq::fused::hashed_blocks(n);
      ASSERT_EQ(m, input.size() / 64);
      std::uint32_t want[8];
      std::memcpy(want, initial, sizeof want);
      fq::sha256::kSoftBackend.compress(want, input.data(), m);

      Bytes room(kGuard + 16 * n + kGuard, kCanary);
      if (n) std::memcpy(room.data() + kGuard, cipher.data(), 16 * n);
      const Bytes iv_copy = iv, prefix_copy = prefix;
      std::uint32_t got[8];
      std::memcpy(got, initial, sizeof got);
      kernel().decrypt_and_hash(engine.schedule(), iv.data(), prefix.data(), room.data() + kGuard, room.data() + kGuard,
                                n, got);

      EXPECT_EQ(Bytes(room.begin() + kGuard, room.end() - kGuard), plain);
      EXPECT_EQ(0, std::memcmp(got, want, sizeof got));
      EXPECT_EQ(iv, iv_copy);
      EXPECT_EQ(prefix, prefix_copy);

      // From a separate input into canaries, the input left as it was.
      Bytes out(kGuard + 16 * n + kGuard, kCanary);
      const Bytes in = cipher;
      std::memcpy(got, initial, sizeof got);
      kernel().decrypt_and_hash(engine.schedule(), iv.data(), prefix.data(), in.data(), out.data() + kGuard, n, got);
      EXPECT_EQ(Bytes(out.begin() + kGuard, out.end() - kGuard), plain) << "out of place";
      EXPECT_EQ(0, std::memcmp(got, want, sizeof got)) << "out of place";
      EXPECT_EQ(in, cipher);
      for (std::size_t i = 0; i < kGuard; ++i) {
        ASSERT_EQ(room[i], kCanary);
        ASSERT_EQ(room[room.size() - 1 - i], kCanary);
        ASSERT_EQ(out[i], kCanary);
        ASSERT_EQ(out[out.size() - 1 - i], kCanary);
      }
    }
  }
}

// salt | session_id | msg_id | seq_no | body length | body and padding
struct Envelope {
  Bytes encrypted;
  std::uint8_t msg_key[16];
};

Envelope seal(const Bytes& auth_key, const Bytes& plain, env::Direction dir) {
  env::AuthKey ak(auth_key.data(), 256);
  Envelope e;
  env::derive_msg_key(ak, dir, plain.data(), plain.size(), e.msg_key);
  std::uint8_t key[32], iv[32];
  env::derive_aes_key_iv(ak, e.msg_key, 16, dir, key, iv);
  e.encrypted = plain;
  fq::modes::ige_encrypt_in_place(key, iv, e.encrypted.data(), e.encrypted.size());
  return e;
}

struct Opened {
  std::string error;
  std::int64_t msg_id;
  std::int32_t seq_no, body_len, after_session_id;
  Bytes buffer;
};

// In place, or (from_packed) from the encrypted part into a buffer of
// canaries, as unpack_message opens.
Opened open(const Kernel* k, const Bytes& auth_key, const Envelope& e, const Bytes& session_id, env::Direction dir,
            bool from_packed = false) {
  Opened o{};
  o.buffer = from_packed ? Bytes(e.encrypted.size(), kCanary) : e.encrypted;
  env::OpenJob job{o.buffer.data(), o.buffer.size(), {}, {}, session_id.size() == 8, {}, dir};
  if (from_packed) job.encrypted = e.encrypted.data();
  std::memcpy(job.auth_key.data(), auth_key.data(), 256);
  std::memcpy(job.msg_key, e.msg_key, 16);
  if (job.session_id_is_8) std::memcpy(job.session_id, session_id.data(), 8);
  const env::OpenResult r = fq_test::run_open_job(job, k);
  o.error = r.error ? r.error : "";
  o.msg_id = r.msg_id;
  o.seq_no = r.seq_no;
  o.body_len = r.body_len;
  o.after_session_id = r.after_session_id;
  return o;
}

void expect_same(const Opened& a, const Opened& b) {
  EXPECT_EQ(a.error, b.error);
  EXPECT_EQ(a.buffer, b.buffer);
  EXPECT_EQ(a.msg_id, b.msg_id);
  EXPECT_EQ(a.seq_no, b.seq_no);
  EXPECT_EQ(a.body_len, b.body_len);
  EXPECT_EQ(a.after_session_id, b.after_session_id);
}

// Every encrypted length from 32 to 320 bytes and around 4 and 8 KiB, tails
// included, both directions; each envelope opened as sealed, with one byte
// of the ciphertext or of the msg_key spoiled, with another session_id and
// with a body length that is too long or negative.
TEST_P(FusedKernel, OpenJobAgreesWithTheChunkedPath) {
  std::mt19937_64 g(22);
  const Bytes auth_key = random_bytes(g, 256), session = random_bytes(g, 8), other = random_bytes(g, 8);
  std::vector<std::size_t> sizes;
  for (std::size_t e = 32; e <= 320; ++e) sizes.push_back(e);
  for (std::size_t base : {4096u, 8192u})
    for (std::size_t e = base - 40; e <= base + 40; e += 3) sizes.push_back(e);
  int opened = 0;
  for (std::size_t e : sizes) {
    SCOPED_TRACE("E = " + std::to_string(e));
    const env::Direction dir = e % 2 ? env::Direction::incoming : env::Direction::outgoing;
    Bytes plain = random_bytes(g, e);
    std::memcpy(plain.data() + 8, session.data(), 8);
    const std::uint32_t n = static_cast<std::uint32_t>(e - 32 - g() % (e - 31));
    std::memcpy(plain.data() + 28, &n, 4);
    const Envelope good = seal(auth_key, plain, dir);

    Envelope spoiled_data = good, spoiled_key = good;
    spoiled_data.encrypted[g() % e] ^= static_cast<std::uint8_t>(1u << (g() % 8));
    spoiled_key.msg_key[g() % 16] ^= 0x40;
    Bytes too_long = plain, negative = plain;
    const std::uint32_t long_n = static_cast<std::uint32_t>(e - 31), neg_n = 0x80000000u | n;
    std::memcpy(too_long.data() + 28, &long_n, 4);
    std::memcpy(negative.data() + 28, &neg_n, 4);

    struct Case {
      const Envelope& envelope;
      const Bytes& session_id;
      const char* error;
    };
    const Envelope long_env = seal(auth_key, too_long, dir), neg_env = seal(auth_key, negative, dir);
    const Case cases[] = {
        {good, session, ""},
        {spoiled_data, session, "msg_key mismatch"},
        {spoiled_key, session, "msg_key mismatch"},
        {good, other, "session_id mismatch"},
        {long_env, session, "body length exceeds decrypted data"},
        {neg_env, session, "negative body length"},
    };
    for (const Case& c : cases) {
      const Opened chunked = open(nullptr, auth_key, c.envelope, c.session_id, dir);
      EXPECT_EQ(chunked.error, c.error);
      for (const Kernel* path : {&kernel(), static_cast<const Kernel*>(nullptr)}) {
        for (bool from_packed : {false, true}) {
          if (path == nullptr && !from_packed) continue;
          SCOPED_TRACE(std::string(path ? path->name : "chunked") + (from_packed ? ", from the packed bytes" : ""));
          expect_same(open(path, auth_key, c.envelope, c.session_id, dir, from_packed), chunked);
        }
      }
      ++opened;
    }
    // The tail was never encrypted, so the opened buffer is the plaintext.
    EXPECT_EQ(open(&kernel(), auth_key, good, session, dir).buffer, plain);
  }
  EXPECT_GT(opened, 0);
}

INSTANTIATE_TEST_SUITE_P(Compiled, FusedKernel, ::testing::ValuesIn([] {
                           auto list = fq::fused::compiled();
                           return std::vector<Available>(list.begin(), list.end());
                         }()),
                         [](const ::testing::TestParamInfo<Available>& p) {
                           std::string s = p.param.kernel->name;
                           for (char& ch : s) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return s;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FusedKernel);

// The kernel the opening job takes is one made for the selected engines.
TEST(FusedSelection, MatchesTheSelectedEngines) {
  const Kernel* k = fq::fused::selected();
  if (k == nullptr) {
    for (const Available& a : fq::fused::compiled()) {
      const bool for_engines = a.kernel->sha == &fq::sha256::selected() && a.kernel->layout != nullptr &&
                               a.kernel->layout == fq::aes::selected().layout;
      EXPECT_FALSE(a.runs && for_engines) << a.kernel->name << " runs but is not selected";
    }
    return;
  }
  EXPECT_EQ(k->sha, &fq::sha256::selected());
  EXPECT_EQ(k->layout, fq::aes::selected().layout);
}

}  // namespace

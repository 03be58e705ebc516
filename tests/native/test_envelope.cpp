// The envelope jobs without the interpreter: the 16-byte msg_key comparison
// bit by bit, the key derivation against its formula, and PackJob/OpenJob against an unchunked sealing path for
// every block count across the opening's chunk boundaries, with tails, with
// canaries around every buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "envelope/envelope.h"
#include "envelope/kdf.h"
#include "modes/ige.h"
#include "platform/sha256/backends.h"
#include "test_util.h"
#include "platform/secret.h"

namespace {

namespace env = fq::envelope;
using fq_test::Bytes;
using fq_test::random_bytes;

// Covers the equal side of the comparison. The loop compares two separate copies, so a match has
// to come from the contents and not from the address.
TEST(MsgKeyCompare, EqualValuesMatch) {
  std::mt19937_64 g(1);
  for (int i = 0; i < 64; ++i) {
    const Bytes a = random_bytes(g, 16);
    const Bytes b = a;
    EXPECT_TRUE(fq::equal16_ct(a.data(), b.data()));
  }
  // The extremes: two all-zero and two all-ones values match, while zero against ones differs in
  // all 128 bits at once.
  const std::uint8_t zero[16] = {}, ones[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_TRUE(fq::equal16_ct(zero, zero));
  EXPECT_TRUE(fq::equal16_ct(ones, ones));
  EXPECT_FALSE(fq::equal16_ct(zero, ones));
}

TEST(MsgKeyCompare, EverySingleBitDifferenceIsSeen) {
  // each of the 128 bit positions, including each word's top bit (the sign
  // of the folded difference) and bottom bit
  std::mt19937_64 g(2);
  const Bytes a = random_bytes(g, 16);
  for (int bit = 0; bit < 128; ++bit) {
    Bytes b = a;
    // The quotient picks the byte and the remainder the bit in it: bit 77 flips mask 0x20 in byte
    // 9. Exactly one bit differs from a, since b is copied afresh on each pass.
    b[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(fq::equal16_ct(a.data(), b.data())) << "bit " << bit;
    // The arguments are swapped as well, so the result may not depend on which side holds the set
    // bit.
    EXPECT_FALSE(fq::equal16_ct(b.data(), a.data())) << "bit " << bit;
  }
}

TEST(MsgKeyCompare, DifferencesInBothWordsOrOnlyOne) {
  std::mt19937_64 g(3);
  const Bytes a = random_bytes(g, 16);
  for (std::size_t i = 0; i < 8; ++i) {
    Bytes b = a;
    // Index i stays in bytes 0 to 7 and 15 - i in bytes 15 to 8, so each pass changes one byte in
    // each 8-byte half.
    b[i] ^= 0x5a;
    b[15 - i] ^= 0xa5;
    EXPECT_FALSE(fq::equal16_ct(a.data(), b.data()));
  }
  // Here one half differs in all its 64 bits while the other is equal, so a match in one half must
  // not hide the other.
  Bytes low = a, high = a;
  for (std::size_t i = 0; i < 8; ++i) low[i] = static_cast<std::uint8_t>(~low[i]);
  for (std::size_t i = 8; i < 16; ++i) high[i] = static_cast<std::uint8_t>(~high[i]);
  EXPECT_FALSE(fq::equal16_ct(a.data(), low.data()));
  EXPECT_FALSE(fq::equal16_ct(a.data(), high.data()));
}

// SHA-256 of a || b on the portable backend, one range after the other.
Bytes soft_digest(const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn) {
  Bytes d(32);
  fq::sha256::Hasher h(fq::sha256::kSoftBackend);
  h.update(a, an);
  h.update(b, bn);
  h.finish(d.data());
  return d;
}

// derive_aes_key_iv against its formula over two one-message digests, for
// every msg_key length to 150 in both directions: A and B of one padded
// block each (up to 19 bytes), of two (to 83), and longer, which the
// two-message digest hashes one after the other.
TEST(DeriveAesKeyIv, EqualsTheFormulaAtEveryMsgKeyLength) {
  std::mt19937_64 g(4);
  const Bytes auth_key = random_bytes(g, 256);
  env::AuthKey ak(auth_key.data(), 256);
  for (std::size_t n = 0; n <= 150; ++n) {
    const Bytes mk = random_bytes(g, n);
    for (const env::Direction dir : {env::Direction::outgoing, env::Direction::incoming}) {
      const std::size_t x = static_cast<std::size_t>(dir);
      const Bytes a = soft_digest(mk.data(), n, auth_key.data() + x, 36);
      const Bytes b = soft_digest(auth_key.data() + 40 + x, 36, mk.data(), n);
      Bytes want_key(a.begin(), a.begin() + 8), want_iv(b.begin(), b.begin() + 8);
      want_key.insert(want_key.end(), b.begin() + 8, b.begin() + 24);
      want_key.insert(want_key.end(), a.begin() + 24, a.end());
      want_iv.insert(want_iv.end(), a.begin() + 8, a.begin() + 24);
      want_iv.insert(want_iv.end(), b.begin() + 24, b.end());
      std::uint8_t key[32], iv[32];
      env::derive_aes_key_iv(ak, mk.data(), n, dir, key, iv);
      EXPECT_EQ(Bytes(key, key + 32), want_key) << "msg_key length " << n << ", x = " << x;
      EXPECT_EQ(Bytes(iv, iv + 32), want_iv) << "msg_key length " << n << ", x = " << x;
    }
  }
}

constexpr std::uint8_t kCanary = 0xC3;
// Two 16-byte blocks on each side of the data, so a stray whole-block write just before or after
// it lands in bytes that are checked.
constexpr std::size_t kGuard = 32;

struct Keys {
  Bytes auth_key, auth_key_id, session_id;
};

// Braced initialization evaluates its elements left to right, so the three draws from g keep their
// order and a fixed seed gives the same keys on each run.
Keys make_keys(std::mt19937_64& g) { return {random_bytes(g, 256), random_bytes(g, 8), random_bytes(g, 8)}; }

// There is no bounds check: the caller must make sure that off + n fits in b.
void put(Bytes& b, std::size_t off, const void* v, std::size_t n) { std::memcpy(b.data() + off, v, n); }

// salt | session_id | msg_id | seq_no | body length | body | filler: e bytes
Bytes plaintext(const Keys& k, std::size_t e, std::int64_t msg_id, std::int32_t seq_no, std::uint32_t n,
                std::mt19937_64& g) {
  // Random bytes first, then the 32 header bytes over them, so body and filler stay random. Below
  // 32 bytes the header would not fit and is left out. The length n is stored without a check
  // against e, which lets the tests build envelopes with a false body length.
  Bytes p = random_bytes(g, e);
  const std::int64_t salt = 0x1122334455667788;
  if (e >= 32) {
    put(p, 0, &salt, 8);
    put(p, 8, k.session_id.data(), 8);
    put(p, 16, &msg_id, 8);
    put(p, 24, &seq_no, 4);
    put(p, 28, &n, 4);
  }
  return p;
}

// The envelope's encrypted part, sealed the plain way: one hash, one IGE
// pass over the whole blocks; the tail stays as it is.
Bytes seal(const Keys& k, const Bytes& plain, env::Direction dir, std::uint8_t msg_key[16]) {
  env::AuthKey ak(k.auth_key.data(), 256);
  // The hash takes in the whole plaintext, tail included. It must come before the AES key and IV,
  // which are derived from the msg_key it writes.
  env::derive_msg_key(ak, dir, plain.data(), plain.size(), msg_key);
  std::uint8_t key[32], iv[32];
  env::derive_aes_key_iv(ak, msg_key, 16, dir, key, iv);
  Bytes c = plain;
  fq::modes::ige_encrypt_in_place(key, iv, c.data(), c.size());
  return c;
}

// decrypted holds the buffer's data area without its guards, whether or not the job succeeded.
// guards_intact also turns false when the packed input was changed.
struct Opened {
  env::OpenResult result;
  Bytes decrypted;
  bool guards_intact;
};

// With from_packed the job reads the encrypted part from a block of exactly
// its size (a read past it shows under AddressSanitizer), which must stay
// unchanged, into a buffer of canaries; else it decrypts in place.
Opened open_one(const Keys& k, const Bytes& encrypted, const std::uint8_t msg_key[16], env::Direction dir,
                const Bytes& session_id, bool from_packed) {
  const Bytes packed = encrypted;
  Bytes room(kGuard + encrypted.size() + kGuard, kCanary);
  // Only the in-place run gets the ciphertext in its buffer. In the packed run the data area still
  // holds canaries, so a byte the job fails to write, in the tail too, shows up when decrypted is
  // compared. The empty check avoids passing memcpy a null pointer from an empty vector.
  if (!from_packed && !encrypted.empty()) std::memcpy(room.data() + kGuard, encrypted.data(), encrypted.size());
  env::OpenJob job{room.data() + kGuard, encrypted.size(), {}, {}, session_id.size() == 8, {}, dir};
  if (from_packed) job.encrypted = packed.data();
  std::memcpy(job.auth_key.data(), k.auth_key.data(), 256);
  std::memcpy(job.msg_key, msg_key, 16);
  // A session_id of another length is not copied at all; the false flag alone tells the job about
  // it.
  if (job.session_id_is_8) std::memcpy(job.session_id, session_id.data(), 8);
  // The order matters: the job has to run before its buffer is copied and the packed input
  // compared. The braces guarantee this left-to-right evaluation, which the arguments of a plain
  // function call would not.
  Opened o{env::run_open_job(job), Bytes(room.begin() + kGuard, room.end() - kGuard), packed == encrypted};
  for (std::size_t i = 0; i < kGuard; ++i) {
    // Walks both guards inwards from the outer ends: i = 0 checks the first and last byte of room,
    // i = 31 the two bytes next to the data.
    o.guards_intact = o.guards_intact && room[i] == kCanary && room[room.size() - 1 - i] == kCanary;
  }
  return o;
}

// Opens in place and from the packed bytes (as unpack_message does); the
// two must agree in everything.
Opened open(const Keys& k, const Bytes& encrypted, const std::uint8_t msg_key[16], env::Direction dir,
            const Bytes& session_id) {
  Opened o = open_one(k, encrypted, msg_key, dir, session_id, false);
  const Opened p = open_one(k, encrypted, msg_key, dir, session_id, true);
  // A null error means success and becomes an empty string, because a std::string must not be
  // built from a null pointer.
  const auto err_of = [](const env::OpenResult& r) { return std::string(r.error ? r.error : ""); };
  EXPECT_EQ(err_of(p.result), err_of(o.result)) << "from the packed bytes";
  // The parsed fields are compared only after a successful opening, but the buffers below in
  // either case, so both ways must also leave the same bytes behind after a refusal.
  if (o.result.error == nullptr) {
    EXPECT_EQ(p.result.msg_id, o.result.msg_id);
    EXPECT_EQ(p.result.seq_no, o.result.seq_no);
    EXPECT_EQ(p.result.body_len, o.result.body_len);
    EXPECT_EQ(p.result.after_session_id, o.result.after_session_id);
  }
  EXPECT_EQ(p.decrypted, o.decrypted) << "from the packed bytes";
  // Folds both runs into one flag, so the caller's single check covers them; the rest of the
  // returned value is from the in-place run.
  o.guards_intact = o.guards_intact && p.guards_intact;
  return o;
}

std::string err(const env::OpenResult& r) { return r.error ? r.error : ""; }

// Whole blocks from 2 to 600 cross the 256-block chunks twice; every tail
// length is tried near the boundaries.
TEST(OpenJob, MatchesThePlainPathForEveryBlockCount) {
  std::mt19937_64 g(4);
  const Keys k = make_keys(g);
  for (std::size_t blocks = 2; blocks <= 600; ++blocks) {
    // True for 2, 3, 255, 256, 257, 511, 512 and 513 blocks. These get all tails from 0 to 15, the
    // other counts only tail 0, which keeps the run short.
    const bool near_edge = blocks % 256 <= 1 || blocks % 256 == 255 || blocks < 4;
    for (std::size_t tail = 0; tail < (near_edge ? 16u : 1u); ++tail) {
      const std::size_t e = 16 * blocks + tail;
      SCOPED_TRACE("E = " + std::to_string(e));
      const std::size_t room = e - 32;
      // Leaves 0 to 12 bytes of filler after the body: 3 blocks and tail 5 give e = 53, room = 21
      // and n = 18. The min stops the unsigned subtraction from wrapping at 2 blocks, where room
      // is 0.
      const std::uint32_t n = static_cast<std::uint32_t>(room - std::min(room, blocks % 13));
      for (env::Direction dir : {env::Direction::incoming, env::Direction::outgoing}) {
        // Negative msg_id and seq_no show that the signs survive the parsing.
        const Bytes plain = plaintext(k, e, -5, -6, n, g);
        std::uint8_t mk[16];
        const Bytes sealed = seal(k, plain, dir, mk);
        const Opened o = open(k, sealed, mk, dir, k.session_id);
        ASSERT_EQ(err(o.result), "");
        EXPECT_TRUE(o.guards_intact);
        EXPECT_EQ(o.decrypted, plain);
        EXPECT_EQ(o.result.msg_id, -5);
        EXPECT_EQ(o.result.seq_no, -6);
        EXPECT_EQ(o.result.body_len, static_cast<std::int32_t>(n));
        // What remains after the 8-byte salt and the 8-byte session_id, tail included.
        EXPECT_EQ(o.result.after_session_id, static_cast<std::int32_t>(e - 16));
      }
    }
  }
}

TEST(OpenJob, ShortPartsAreRefusedEvenWithATrueMsgKey) {
  std::mt19937_64 g(5);
  const Keys k = make_keys(g);
  // Below 32 bytes the header cannot be complete. The msg_key is truly derived from the short
  // plaintext, so the refusal must come from the length, though it carries the same error text as
  // a wrong key.
  for (std::size_t e = 0; e < 32; ++e) {
    const Bytes plain = plaintext(k, e, 1, 2, 0, g);
    std::uint8_t mk[16];
    const Bytes sealed = seal(k, plain, env::Direction::incoming, mk);
    const Opened o = open(k, sealed, mk, env::Direction::incoming, k.session_id);
    EXPECT_EQ(err(o.result), "msg_key mismatch") << e;
    EXPECT_TRUE(o.guards_intact) << e;
  }
}

TEST(OpenJob, ChecksAfterTheMsgKeyInOrder) {
  std::mt19937_64 g(6);
  const Keys k = make_keys(g);
  const Bytes other_session = random_bytes(g, 8);
  struct Case {
    std::uint32_t n;
    const Bytes* session;
    bool session_8;
    const char* error;
  };
  const std::size_t e = 64;
  // With e = 64 there are 32 bytes after the header, so 32 just fits and 33 is one too many. The
  // first two rows are wrong in both session_id and length and expect the session error, which
  // fixes the order of the checks.
  const Case cases[] = {
      {0x80000000u, &other_session, true, "session_id mismatch"},
      {0x80000000u, &k.session_id, false, "session_id mismatch"},
      {0x80000000u, &k.session_id, true, "negative body length"},
      {0xffffffffu, &k.session_id, true, "negative body length"},
      {33, &k.session_id, true, "body length exceeds decrypted data"},
      {0x7fffffffu, &k.session_id, true, "body length exceeds decrypted data"},
      {32, &k.session_id, true, ""},
      {0, &k.session_id, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n));
    const Bytes plain = plaintext(k, e, 7, 8, c.n, g);
    std::uint8_t mk[16];
    const Bytes sealed = seal(k, plain, env::Direction::outgoing, mk);
    Bytes session = *c.session;
    // Makes the session_id 9 bytes long with the right first 8, so it must be refused for its
    // length alone.
    if (!c.session_8) session.push_back(0);
    const Opened o = open(k, sealed, mk, env::Direction::outgoing, session);
    EXPECT_EQ(err(o.result), c.error);
    EXPECT_TRUE(o.guards_intact);
  }
}

TEST(PackJob, SealsInPlaceAndOpens) {
  std::mt19937_64 g(7);
  const Keys k = make_keys(g);
  // Every body up to 64 bytes, then steps of 61. As 61 is odd, the lengths run through all
  // remainders modulo 16, and the largest pass 256 blocks.
  for (std::size_t body = 0; body <= 4200; body += (body < 64 ? 1 : 61)) {
    SCOPED_TRACE("body " + std::to_string(body));
    const std::size_t p = env::padded_length(body);
    ASSERT_EQ(p % 16, 0u);
    // At least 12 bytes of padding, plus up to 15 to fill the block: body 4 gives p = 48 with 12,
    // body 5 gives p = 64 with 27. Were p too small, the unsigned difference would wrap and fail
    // the upper limit.
    ASSERT_GE(p - 32 - body, 12u);
    ASSERT_LE(p - 32 - body, 27u);
    const Bytes plain = plaintext(k, p, 11, 12, static_cast<std::uint32_t>(body), g);
    Bytes room(kGuard + env::kHeader + p + kGuard, kCanary);
    // The plaintext goes in behind the space for the header, where the job encrypts it in place
    // and puts auth_key_id and msg_key in front.
    std::memcpy(room.data() + kGuard + env::kHeader, plain.data(), p);
    env::PackJob job{room.data() + kGuard, p, {}, {}};
    std::memcpy(job.auth_key.data(), k.auth_key.data(), 256);
    std::memcpy(job.auth_key_id, k.auth_key_id.data(), 8);
    env::run_pack_job(job);
    for (std::size_t i = 0; i < kGuard; ++i) {
      ASSERT_EQ(room[i], kCanary);
      ASSERT_EQ(room[room.size() - 1 - i], kCanary);
    }
    const std::uint8_t* out = room.data() + kGuard;
    EXPECT_EQ(0, std::memcmp(out, k.auth_key_id.data(), 8));
    // the same bytes as sealing the plain way in the outgoing direction
    std::uint8_t mk[16];
    const Bytes sealed = seal(k, plain, env::Direction::outgoing, mk);
    EXPECT_EQ(0, std::memcmp(out + 8, mk, 16));
    EXPECT_EQ(Bytes(out + env::kHeader, out + env::kHeader + p), sealed);
    const Opened o = open(k, sealed, mk, env::Direction::outgoing, k.session_id);
    EXPECT_EQ(err(o.result), "");
    EXPECT_EQ(o.result.body_len, static_cast<std::int32_t>(body));
    // The direction enters the derivation of both msg_key and AES key, so a message sealed as
    // outgoing must not open as incoming.
    EXPECT_EQ(err(open(k, sealed, mk, env::Direction::incoming, k.session_id).result), "msg_key mismatch");
  }
}

}  // namespace

// SHA-256 buffering, padding and output around a backend's compression
// function. Lengths are public; the message bytes only flow through the
// backend. Every buffer that held message bytes or chaining state is wiped.
#include "platform/sha256/sha256.h"

#include <cstring>

#include "platform/endian.h"
#include "platform/secret.h"
#include "platform/sha256/backends.h"

namespace fq::sha256 {

alignas(64) const std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

// FIPS 180-4 section 5.3.3.
constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// v as big-endian bytes at p, one 8-byte store.
void store_be64(std::uint8_t* p, std::uint64_t v) noexcept { store_le(p, from_be64(v)); }

// Appends the 0x80 marker, zeros and the 64-bit bit count to the len < 64
// bytes already in block, and compresses the one or two final blocks.
//
//   | tail (len) | 80 | 00 ... | bit count, big-endian (8) |   len <= 55
//   | tail (len) | 80 | 00 ...|  | 00 ...  | bit count (8) |   len >= 56
void pad_and_finish(const Backend& b, std::uint32_t state[8], std::uint8_t block[kBlock], std::size_t len,
                    std::uint64_t total_bytes) noexcept {
  block[len++] = 0x80;
  if (len > kBlock - 8) {
    std::memset(block + len, 0, kBlock - len);
    b.compress(state, block, 1);
    len = 0;
  }
  std::memset(block + len, 0, kBlock - 8 - len);
  const std::uint64_t bits = total_bytes << 3;
  store_be64(block + 56, bits);
  b.compress(state, block, 1);
}

// Two state words an 8-byte store: byte stores here were merged by the
// compiler into a long vector sequence, and a digest read in 8-byte pieces
// (the key derivation's) is forwarded from these stores.
void output(const std::uint32_t state[8], std::uint8_t out[kDigest]) noexcept {
  for (int i = 0; i < 8; i += 2) store_be64(out + 4 * i, (std::uint64_t{state[i]} << 32) | state[i + 1]);
}

// Chaining state that wipes itself, for the one-block path of digest2.
struct WipedState {
  std::uint32_t w[8];
  WipedState() noexcept { std::memcpy(w, kInitial, sizeof w); }
  WipedState(const WipedState&) = delete;
  WipedState& operator=(const WipedState&) = delete;
  ~WipedState() { secure_wipe(w, sizeof w); }
};

}  // namespace

Hasher::Hasher(const Backend& b) noexcept : backend_(&b), state_{}, buf_{}, buffered_(0), total_(0) {
  std::memcpy(state_, kInitial, sizeof state_);
}

Hasher::~Hasher() {
  secure_wipe(state_, sizeof state_);
  secure_wipe(buf_, sizeof buf_);
  // Plain stores to a dying object would be dropped; the lengths go too.
  secure_wipe(&buffered_, sizeof buffered_);
  secure_wipe(&total_, sizeof total_);
}

void Hasher::update(const std::uint8_t* p, std::size_t n) noexcept {
  if (n == 0) return;
  total_ += n;
  if (buffered_ != 0) {
    const std::size_t take = n < kBlock - buffered_ ? n : kBlock - buffered_;
    std::memcpy(buf_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    if (buffered_ < kBlock) return;
    backend_->compress(state_, buf_, 1);
    buffered_ = 0;
  }
  // Whole blocks go to the backend straight from the caller's memory.
  const std::size_t whole = n / kBlock;
  if (whole != 0) {
    backend_->compress(state_, p, whole);
    p += whole * kBlock;
    n -= whole * kBlock;
  }
  if (n != 0) {
    std::memcpy(buf_, p, n);
    buffered_ = n;
  }
}

void Hasher::finish(std::uint8_t out[kDigest]) noexcept {
  pad_and_finish(*backend_, state_, buf_, buffered_, total_);
  output(state_, out);
  secure_wipe(buf_, sizeof buf_);
  std::memcpy(state_, kInitial, sizeof state_);
  buffered_ = 0;
  total_ = 0;
}

namespace {

// The longest message whose padding still fits two blocks.
constexpr std::size_t kShort = 2 * kBlock - 9;

// Room for such a message, wiped a block at a time: one 128-byte wipe
// would be a rep stos, several times slower than these stores.
struct ShortBlocks {
  alignas(16) std::uint8_t bytes[2 * kBlock];
  ShortBlocks() noexcept = default;
  ShortBlocks(const ShortBlocks&) = delete;
  ShortBlocks& operator=(const ShortBlocks&) = delete;
  ~ShortBlocks() {
    secure_wipe(bytes, kBlock);
    secure_wipe(bytes + kBlock, kBlock);
  }
};

// Writes the message m (at most kShort bytes) with its padding into
// blocks, and returns how many blocks that took (1 or 2).
std::size_t pad_short(const Parts& m, std::uint8_t blocks[2 * kBlock]) noexcept {
  const std::size_t total = m.alen + m.blen;
  const std::size_t n = total <= kBlock - 9 ? 1 : 2;
  if (m.alen != 0) std::memcpy(blocks, m.a, m.alen);
  if (m.blen != 0) std::memcpy(blocks + m.alen, m.b, m.blen);
  blocks[total] = 0x80;
  std::memset(blocks + total + 1, 0, n * kBlock - 9 - total);
  const std::uint64_t bits = std::uint64_t{total} << 3;
  store_be64(blocks + n * kBlock - 8, bits);
  return n;
}

void digest2_on(const Backend& be, const std::uint8_t* a, std::size_t alen, const std::uint8_t* b, std::size_t blen,
                std::uint8_t out[kDigest]) noexcept {
  if (alen + blen <= kShort) {
    // The key-derivation inputs (52 bytes) and short plaintexts fit one or
    // two padded blocks: built in place, compressed in one call.
    ShortBlocks blocks;
    WipedState st;
    be.compress(st.w, blocks.bytes, pad_short({a, alen, b, blen}, blocks.bytes));
    output(st.w, out);
    return;
  }
  Hasher h(be);
  h.update(a, alen);
  h.update(b, blen);
  h.finish(out);
}

}  // namespace

void digest2(const std::uint8_t* a, std::size_t alen, const std::uint8_t* b, std::size_t blen,
             std::uint8_t out[kDigest]) noexcept {
  digest2_on(selected(), a, alen, b, blen, out);
}

void digest2_pair(const Parts& m0, const Parts& m1, std::uint8_t out0[kDigest], std::uint8_t out1[kDigest],
                  const Backend& be) noexcept {
  if (m0.alen + m0.blen > kShort || m1.alen + m1.blen > kShort) {
    digest2_on(be, m0.a, m0.alen, m0.b, m0.blen, out0);
    digest2_on(be, m1.a, m1.alen, m1.b, m1.blen, out1);
    return;
  }
  ShortBlocks b0, b1;
  WipedState s0, s1;
  const std::size_t n0 = pad_short(m0, b0.bytes);
  const std::size_t n1 = pad_short(m1, b1.bytes);
  const std::size_t both = n0 < n1 ? n0 : n1;
  if (be.compress2 != nullptr) {
    be.compress2(s0.w, b0.bytes, s1.w, b1.bytes, both);
  } else {
    be.compress(s0.w, b0.bytes, both);
    be.compress(s1.w, b1.bytes, both);
  }
  // A one-block message beside a two-block one: the second block alone.
  if (n0 > both) be.compress(s0.w, b0.bytes + kBlock, 1);
  if (n1 > both) be.compress(s1.w, b1.bytes + kBlock, 1);
  output(s0.w, out0);
  output(s1.w, out1);
}

}  // namespace fq::sha256

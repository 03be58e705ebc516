// Portable AES-256: a bitsliced cipher over four blocks at once in 64-bit
// words. It has no branch and no memory index that depends on key or data,
// key expansion included; key and state temporaries are wiped on exit.
#include <cstring>

#include "platform/aes/backends.h"
#include "platform/aes/soft_circuit.h"
#include "platform/secret.h"

namespace fq::aes {
namespace {

constexpr std::size_t kLanes = 4;
static_assert(kLanes <= kMaxInFlight);
constexpr std::size_t kRounds = 14;

inline void shift_rows(u64 q[8]) noexcept {
  for (int i = 0; i < 8; ++i) {
    u64 x = q[i];
    q[i] = (x & 0x000000000000FFFFull) | ((x >> 4) & 0x000000000FFF0000ull) | ((x << 12) & 0x00000000F0000000ull) |
           ((x >> 8) & 0x000000FF00000000ull) | ((x << 8) & 0x0000FF0000000000ull) |
           ((x >> 12) & 0x000F000000000000ull) | ((x << 4) & 0xFFF0000000000000ull);
  }
}

inline void inv_shift_rows(u64 q[8]) noexcept {
  for (int i = 0; i < 8; ++i) {
    u64 x = q[i];
    q[i] = (x & 0x000000000000FFFFull) | ((x << 4) & 0x00000000FFF00000ull) | ((x >> 12) & 0x00000000000F0000ull) |
           ((x >> 8) & 0x000000FF00000000ull) | ((x << 8) & 0x0000FF0000000000ull) |
           ((x << 12) & 0xF000000000000000ull) | ((x >> 4) & 0x0FFF000000000000ull);
  }
}

// Multiplication by x in GF(2^8) mod x^8 + x^4 + x^3 + x + 1, per plane.
inline void xtime(const u64 t[8], u64 out[8]) noexcept {
  out[0] = t[7];
  out[1] = t[0] ^ t[7];
  out[2] = t[1];
  out[3] = t[2] ^ t[7];
  out[4] = t[3] ^ t[7];
  out[5] = t[4];
  out[6] = t[5];
  out[7] = t[6];
}

// out_r = 2*(s_r ^ s_r+1) ^ s_r+1 ^ (s_r+2 ^ s_r+3), row indexes mod 4.
inline void mix_columns(u64 q[8]) noexcept {
  u64 next[8], t[8], x2[8];
  for (int i = 0; i < 8; ++i) {
    next[i] = rotr(q[i], 16);
    t[i] = q[i] ^ next[i];
  }
  xtime(t, x2);
  for (int i = 0; i < 8; ++i) q[i] = x2[i] ^ next[i] ^ rotr(t[i], 32);
}

// InvMixColumns = MixColumns after s_r ^= 4*(s_r ^ s_r+2).
inline void inv_mix_columns(u64 q[8]) noexcept {
  u64 w[8], a[8], b[8];
  for (int i = 0; i < 8; ++i) w[i] = q[i] ^ rotr(q[i], 32);
  xtime(w, a);
  xtime(a, b);
  for (int i = 0; i < 8; ++i) q[i] ^= b[i];
  mix_columns(q);
}

// The schedule holds the 15 round keys, each as planes of four copies.
inline void add_round_key(u64 q[8], const KeySchedule& ks, std::size_t round) noexcept {
  u64 k[8];
  std::memcpy(k, ks.bytes + round * sizeof k, sizeof k);
  for (int i = 0; i < 8; ++i) q[i] ^= k[i];
}

static_assert((kRounds + 1) * sizeof(Planes) <= sizeof(KeySchedule));

// The circuit keeps far more values live than there are registers, so the
// compiler spills state bits to the stack. Each entry point runs its work in
// a separate frame and then overwrites that much stack with zeros: a frame
// of this function lands where the work's frames (and red zones) were.
constexpr std::size_t kBurnBytes = 2048;

[[gnu::noinline]] void burn_stack() noexcept {
  unsigned char scratch[kBurnBytes];
  secure_wipe(scratch, sizeof scratch);
}

[[gnu::noinline]] void encrypt4(const KeySchedule& ks, const std::uint8_t* in, std::uint8_t* out) noexcept {
  Planes s;
  pack(in, s);
  add_round_key(s.q, ks, 0);
  for (std::size_t r = 1; r < kRounds; ++r) {
    sbox(s.q);
    shift_rows(s.q);
    mix_columns(s.q);
    add_round_key(s.q, ks, r);
  }
  sbox(s.q);
  shift_rows(s.q);
  add_round_key(s.q, ks, kRounds);
  unpack(s, out);
  secure_wipe(&s, sizeof s);
}

[[gnu::noinline]] void decrypt4(const KeySchedule& ks, const std::uint8_t* in, std::uint8_t* out) noexcept {
  Planes s;
  pack(in, s);
  add_round_key(s.q, ks, kRounds);
  for (std::size_t r = kRounds - 1; r > 0; --r) {
    inv_shift_rows(s.q);
    inv_sbox(s.q);
    add_round_key(s.q, ks, r);
    inv_mix_columns(s.q);
  }
  inv_shift_rows(s.q);
  inv_sbox(s.q);
  add_round_key(s.q, ks, 0);
  unpack(s, out);
  secure_wipe(&s, sizeof s);
}

// SubWord on four bytes through the same circuit: byte i goes to bit i of
// each plane, so no byte value ever selects an address.
void sub_word(std::uint8_t w[4]) noexcept {
  u64 q[8] = {};
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 4; ++i) q[j] |= u64{static_cast<std::uint8_t>(w[i] >> j) & 1u} << i;
  sbox(q);
  for (int i = 0; i < 4; ++i) {
    unsigned v = 0;
    for (int j = 0; j < 8; ++j) v |= static_cast<unsigned>((q[j] >> i) & 1) << j;
    w[i] = static_cast<std::uint8_t>(v);
  }
  secure_wipe(q, sizeof q);
}

[[gnu::noinline]] void expand_words(KeySchedule& ks, const std::uint8_t key[kKey]) noexcept {
  // FIPS 197 key expansion into 60 words, then each round key is packed.
  std::uint8_t w[4 * 4 * (kRounds + 1)];
  std::uint8_t t[4];
  std::uint8_t copies[kLanes * kBlock];
  Planes p;
  std::memcpy(w, key, kKey);
  std::uint8_t rcon = 1;
  for (std::size_t i = 8; i < 4 * (kRounds + 1); ++i) {
    std::memcpy(t, w + 4 * (i - 1), 4);
    if (i % 8 == 0) {
      std::uint8_t first = t[0];
      t[0] = t[1];
      t[1] = t[2];
      t[2] = t[3];
      t[3] = first;
      sub_word(t);
      t[0] ^= rcon;
      rcon = static_cast<std::uint8_t>(rcon << 1);
    } else if (i % 8 == 4) {
      sub_word(t);
    }
    for (int j = 0; j < 4; ++j) w[4 * i + j] = static_cast<std::uint8_t>(w[4 * (i - 8) + j] ^ t[j]);
  }
  std::memset(ks.bytes, 0, sizeof ks.bytes);
  for (std::size_t r = 0; r <= kRounds; ++r) {
    for (std::size_t b = 0; b < kLanes; ++b) std::memcpy(copies + b * kBlock, w + r * kBlock, kBlock);
    pack(copies, p);
    std::memcpy(ks.bytes + r * sizeof p, p.q, sizeof p);
  }
  secure_wipe(w, sizeof w);
  secure_wipe(t, sizeof t);
  secure_wipe(copies, sizeof copies);
  secure_wipe(&p, sizeof p);
}

void expand(KeySchedule& ks, const std::uint8_t key[kKey]) noexcept {
  expand_words(ks, key);
  burn_stack();
}

void encrypt_group(const KeySchedule& ks, const std::uint8_t* in, std::uint8_t* out) noexcept {
  encrypt4(ks, in, out);
  burn_stack();
}

// One live block in lane 0; the other lanes carry zeros.
void encrypt_block(const KeySchedule& ks, const std::uint8_t in[kBlock], std::uint8_t out[kBlock]) noexcept {
  std::uint8_t buf[kLanes * kBlock] = {};
  std::memcpy(buf, in, kBlock);
  encrypt4(ks, buf, buf);
  std::memcpy(out, buf, kBlock);
  secure_wipe(buf, sizeof buf);
  burn_stack();
}

void decrypt_block(const KeySchedule& ks, const std::uint8_t in[kBlock], std::uint8_t out[kBlock]) noexcept {
  std::uint8_t buf[kLanes * kBlock] = {};
  std::memcpy(buf, in, kBlock);
  decrypt4(ks, buf, buf);
  std::memcpy(out, buf, kBlock);
  secure_wipe(buf, sizeof buf);
  burn_stack();
}

}  // namespace

const Backend kSoftBackend = {
    .name = "soft",
    .expand = expand,
    .encrypt_block = encrypt_block,
    .decrypt_block = decrypt_block,
    .group_blocks = kLanes,
    .encrypt_group = encrypt_group,
    .in_flight = kLanes,
    .encrypt_in_flight = encrypt_group,
};

}  // namespace fq::aes

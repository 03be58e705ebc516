// AES-256 with AES-NI: 8 blocks in flight for batches and CTR, and IGE
// chains whose chaining XORs ride on the first and last round keys (the chain
// itself is in x86_aesni.h). Only the functions here and there carry the AES
// target; the schedule is wiped by the engine.
#include "platform/aes/x86_aesni.h"

#include <immintrin.h>

#include "platform/aes/backends.h"
#include "platform/aes/counter.h"
#include "platform/cpu/probe.h"
#include "platform/secret.h"

namespace fq::aes {
namespace aesni {
namespace {

constexpr std::size_t kGroup = 8;
static_assert(kGroup <= kMaxInFlight);

// The schedule is 64-byte aligned, so the round keys are aligned loads.
FQ_AESNI inline const __m128i* enc_keys(const KeySchedule& ks) noexcept {
  return reinterpret_cast<const __m128i*>(ks.bytes + kEncOffset);
}
FQ_AESNI inline const __m128i* dec_keys(const KeySchedule& ks) noexcept {
  return reinterpret_cast<const __m128i*>(ks.bytes + kDecOffset);
}

// k ^ (k << 32) ^ (k << 64) ^ (k << 96): the running XOR of the four words.
FQ_AESNI inline __m128i prefix_xor(__m128i k) noexcept {
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  return _mm_xor_si128(k, _mm_slli_si128(k, 8));
}

// Key expansion through AESENCLAST: on a block whose four columns are equal,
// ShiftRows moves nothing, so AESENCLAST(t, k) = SubBytes(t) ^ k. The XOR
// of the words two keys back rides on k, off the chain from one key to the
// next, and no AESKEYGENASSIST is needed (slow on some cores).

// An even round key from the two before it (a, then b): the running XOR of
// a's words, each XORed with SubWord(RotWord(last word of b)) ^ rcon.
FQ_AESNI inline __m128i next_even(__m128i a, __m128i b, int rcon) noexcept {
  const __m128i rot_last = _mm_setr_epi8(13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12, 13, 14, 15, 12);
  const __m128i k = _mm_xor_si128(prefix_xor(a), _mm_set1_epi32(rcon));
  return _mm_aesenclast_si128(_mm_shuffle_epi8(b, rot_last), k);
}

// An odd round key from the two before it (b, then a): the running XOR of
// b's words, each XORed with SubWord(last word of a); no rotation or rcon.
FQ_AESNI inline __m128i next_odd(__m128i a, __m128i b) noexcept {
  return _mm_aesenclast_si128(_mm_shuffle_epi32(a, 0xFF), prefix_xor(b));
}

FQ_AESNI inline __m128i encrypt1(const __m128i* rk, __m128i x) noexcept {
  x = _mm_xor_si128(x, rk[0]);
#pragma GCC unroll 13
  for (int r = 1; r < kRounds; ++r) x = _mm_aesenc_si128(x, rk[r]);
  return _mm_aesenclast_si128(x, rk[kRounds]);
}

FQ_AESNI inline __m128i decrypt1(const __m128i* dk, __m128i x) noexcept {
  x = _mm_xor_si128(x, dk[0]);
#pragma GCC unroll 13
  for (int r = 1; r < kRounds; ++r) x = _mm_aesdec_si128(x, dk[r]);
  return _mm_aesdeclast_si128(x, dk[kRounds]);
}

// Rounds 1..13 of the group, one round key at a time across its blocks.
FQ_AESNI inline void middle_rounds(const __m128i* rk, __m128i b[kGroup]) noexcept {
#pragma GCC unroll 13
  for (int r = 1; r < kRounds; ++r) {
    const __m128i k = rk[r];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kGroup; ++i) b[i] = _mm_aesenc_si128(b[i], k);
  }
}

FQ_AESNI void encrypt_group(const KeySchedule& ks, const std::uint8_t* in, std::uint8_t* out) noexcept {
  const __m128i* rk = enc_keys(ks);
  __m128i b[kGroup];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kGroup; ++i) b[i] = _mm_xor_si128(load(in + i * kBlock), rk[0]);
  middle_rounds(rk, b);
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kGroup; ++i) store(out + i * kBlock, _mm_aesenclast_si128(b[i], rk[kRounds]));
}

// Reverses all 16 bytes: the counter as a little-endian 128-bit value (low
// half in lane 0) becomes the big-endian block, and back.
FQ_AESNI inline __m128i block_bswap() noexcept {
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// The R counter blocks from c, big-endian, each XORed with round key 0,
// made in registers.
template <std::size_t R>
[[gnu::always_inline]] FQ_AESNI inline void first_round(__m128i k0, __m128i bswap, const Counter128& c,
                                                        __m128i b[R]) noexcept {
  if (c.last_byte_holds(R)) {
    // No carry out of the last byte inside these blocks: they differ only
    // there, one byte add each on the big-endian block.
    const __m128i base = _mm_shuffle_epi8(_mm_set_epi64x(static_cast<long long>(c.hi), static_cast<long long>(c.lo)),
                                          bswap);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < R; ++i) {
      __m128i v = _mm_add_epi8(base, _mm_set_epi8(static_cast<char>(i), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
      b[i] = _mm_xor_si128(v, k0);
    }
  } else if (c.low_half_holds(R)) {
    // No carry out of the low half inside these blocks: one add per block.
    const __m128i base = _mm_set_epi64x(static_cast<long long>(c.hi), static_cast<long long>(c.lo));
#pragma GCC unroll 8
    for (std::size_t i = 0; i < R; ++i) {
      __m128i v = _mm_add_epi64(base, _mm_set_epi64x(0, static_cast<long long>(i)));
      b[i] = _mm_xor_si128(_mm_shuffle_epi8(v, bswap), k0);
    }
  } else {
    for (std::size_t i = 0; i < R; ++i) {
      const Counter128 ci = c.plus(i);
      __m128i v = _mm_set_epi64x(static_cast<long long>(ci.hi), static_cast<long long>(ci.lo));
      b[i] = _mm_xor_si128(_mm_shuffle_epi8(v, bswap), k0);
    }
  }
}

FQ_AESNI void ctr_xor(const KeySchedule& ks, std::uint8_t counter[kBlock], const std::uint8_t* in, std::uint8_t* out,
                      std::size_t ngroups) noexcept {
  const __m128i* rk = enc_keys(ks);
  const __m128i bswap = block_bswap();
  Counter128 c = Counter128::load(counter);
  for (std::size_t g = 0; g < ngroups; ++g, in += kGroup * kBlock, out += kGroup * kBlock) {
    __m128i b[kGroup];
    first_round<kGroup>(rk[0], bswap, c, b);
    c.add(kGroup);
    middle_rounds(rk, b);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kGroup; ++i) {
      __m128i ks_block = _mm_aesenclast_si128(b[i], rk[kRounds]);
      store(out + i * kBlock, _mm_xor_si128(load(in + i * kBlock), ks_block));
    }
  }
  c.store(counter);
}

FQ_AESNI void xor_in_flight(const KeySchedule& ks, const std::uint8_t* blocks, const std::uint8_t* in,
                            std::uint8_t* out) noexcept {
  const __m128i* rk = enc_keys(ks);
  __m128i b[kGroup];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kGroup; ++i) b[i] = _mm_xor_si128(load(blocks + i * kBlock), rk[0]);
  middle_rounds(rk, b);
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kGroup; ++i) {
    const __m128i stream = _mm_aesenclast_si128(b[i], rk[kRounds]);
    store(out + i * kBlock, _mm_xor_si128(load(in + i * kBlock), stream));
  }
}

// The tail on R blocks (skip + n <= 16R): whole blocks of a tail that
// starts at a block go straight from the registers into the result; the
// rest of the stream goes through a wiped stack copy.
template <std::size_t R>
FQ_AESNI inline void ctr_tail_run(const KeySchedule& ks, const std::uint8_t counter[kBlock], std::size_t skip,
                                  const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept {
  const __m128i* rk = enc_keys(ks);
  __m128i b[R];
  first_round<R>(rk[0], block_bswap(), Counter128::load(counter), b);
#pragma GCC unroll 13
  for (int r = 1; r < kRounds; ++r) {
    const __m128i k = rk[r];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < R; ++i) b[i] = _mm_aesenc_si128(b[i], k);
  }
  const std::size_t whole = skip == 0 ? n / kBlock : 0;
  alignas(16) std::uint8_t rest[kBlock * R];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < R; ++i) {
    const __m128i stream = _mm_aesenclast_si128(b[i], rk[kRounds]);
    if (i < whole) {
      store(out + kBlock * i, _mm_xor_si128(load(in + kBlock * i), stream));
    } else {
      store(rest + kBlock * i, stream);
    }
  }
  const std::size_t done = kBlock * whole;
  if (done < n) {
    xor_bytes(out + done, in + done, rest + skip + done, n - done);
    secure_wipe(rest, sizeof rest);
  }
}

// One middle round of R blocks.
template <std::size_t R>
[[gnu::always_inline]] FQ_AESNI inline void round_all(__m128i b[R], __m128i rk) noexcept {
#pragma GCC unroll 8
  for (std::size_t i = 0; i < R; ++i) b[i] = _mm_aesenc_si128(b[i], rk);
}

// The stream of a tail's R blocks straight from the key: each round key is
// made just before the round that uses it and dropped after it (but the two
// the next one is made from), so the schedule is never written anywhere.
template <std::size_t R>
FQ_AESNI inline void short_job_run(const std::uint8_t key[kKey], const std::uint8_t counter[kBlock], std::size_t skip,
                                   const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept {
  __m128i a = load(key), k = load(key + 16);
  __m128i b[R];
  first_round<R>(a, block_bswap(), Counter128::load(counter), b);
  round_all<R>(b, k);  // round 1
  constexpr int kRcon[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40};
#pragma GCC unroll 6
  for (int j = 0; j < 6; ++j) {
    a = next_even(a, k, kRcon[j]);
    round_all<R>(b, a);  // round 2 + 2j
    k = next_odd(a, k);
    round_all<R>(b, k);  // round 3 + 2j
  }
  const __m128i last = next_even(a, k, kRcon[6]);  // round 14
  const std::size_t whole = skip == 0 ? n / kBlock : 0;
  alignas(16) std::uint8_t rest[kBlock * R];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < R; ++i) {
    const __m128i stream = _mm_aesenclast_si128(b[i], last);
    if (i < whole) {
      store(out + kBlock * i, _mm_xor_si128(load(in + kBlock * i), stream));
    } else {
      store(rest + kBlock * i, stream);
    }
  }
  const std::size_t done = kBlock * whole;
  if (done < n) {
    xor_bytes(out + done, in + done, rest + skip + done, n - done);
    secure_wipe(rest, sizeof rest);
  }
}

FQ_AESNI void ctr_xor_tail(const KeySchedule& ks, const std::uint8_t counter[kBlock], std::size_t skip,
                           const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept {
  static_assert(kGroup == 8);
  switch ((skip + n + kBlock - 1) / kBlock) {
    case 1:
      return ctr_tail_run<1>(ks, counter, skip, in, out, n);
    case 2:
      return ctr_tail_run<2>(ks, counter, skip, in, out, n);
    case 3:
    case 4:
      return ctr_tail_run<4>(ks, counter, skip, in, out, n);
    default:
      return ctr_tail_run<8>(ks, counter, skip, in, out, n);
  }
}

}  // namespace

FQ_AESNI void ctr_short_job(const std::uint8_t key[kKey], const std::uint8_t counter[kBlock], std::size_t skip,
                            const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept {
  static_assert(kGroup == 8);
  switch ((skip + n + kBlock - 1) / kBlock) {
    case 1:
      return short_job_run<1>(key, counter, skip, in, out, n);
    case 2:
      return short_job_run<2>(key, counter, skip, in, out, n);
    case 3:
    case 4:
      return short_job_run<4>(key, counter, skip, in, out, n);
    default:
      return short_job_run<8>(key, counter, skip, in, out, n);
  }
}

FQ_AESNI void expand_encrypt(KeySchedule& ks, const std::uint8_t key[kKey]) noexcept {
  // Each round key goes straight into the schedule, so none is spilled to
  // the stack on the way.
  __m128i* enc = reinterpret_cast<__m128i*>(ks.bytes + kEncOffset);
  __m128i a = load(key), b = load(key + 16);
  enc[0] = a;
  enc[1] = b;
  enc[2] = a = next_even(a, b, 0x01);
  enc[3] = b = next_odd(a, b);
  enc[4] = a = next_even(a, b, 0x02);
  enc[5] = b = next_odd(a, b);
  enc[6] = a = next_even(a, b, 0x04);
  enc[7] = b = next_odd(a, b);
  enc[8] = a = next_even(a, b, 0x08);
  enc[9] = b = next_odd(a, b);
  enc[10] = a = next_even(a, b, 0x10);
  enc[11] = b = next_odd(a, b);
  enc[12] = a = next_even(a, b, 0x20);
  enc[13] = b = next_odd(a, b);
  enc[14] = next_even(a, b, 0x40);
}

FQ_AESNI void expand(KeySchedule& ks, const std::uint8_t key[kKey]) noexcept {
  expand_encrypt(ks, key);
  const __m128i* enc = reinterpret_cast<const __m128i*>(ks.bytes + kEncOffset);
  __m128i* dec = reinterpret_cast<__m128i*>(ks.bytes + kDecOffset);
  // Read the keys back for the inverse schedule rather than keeping all 15
  // in registers, which would spill some of them.
  __asm__ __volatile__("" : : : "memory");
  dec[0] = enc[kRounds];
  for (int r = 1; r < kRounds; ++r) dec[r] = _mm_aesimc_si128(enc[kRounds - r]);
  dec[kRounds] = enc[0];
}

FQ_AESNI void encrypt_block(const KeySchedule& ks, const std::uint8_t in[kBlock], std::uint8_t out[kBlock]) noexcept {
  store(out, encrypt1(enc_keys(ks), load(in)));
}

FQ_AESNI void decrypt_block(const KeySchedule& ks, const std::uint8_t in[kBlock], std::uint8_t out[kBlock]) noexcept {
  store(out, decrypt1(dec_keys(ks), load(in)));
}

// The whole chain of one direction, over data in place.
template <bool Encrypt>
FQ_AESNI inline void ige(const KeySchedule& ks, const std::uint8_t iv[32], std::uint8_t* data, std::size_t n) noexcept {
  if (n == 0) return;
  Chain<Encrypt> c = start<Encrypt>(ks, iv, data);
  for (std::size_t i = 0;; ++i) {
    std::uint8_t* out = data + i * kBlock;
    rounds(c, 1, kRounds - 1);
    if (i + 1 == n) {
      finish_last(c, out);
      return;
    }
    finish(c, out + kBlock, out);
  }
}

FQ_AESNI void ige_encrypt(const KeySchedule& ks, const std::uint8_t iv[32], std::uint8_t* data,
                          std::size_t nblocks) noexcept {
  ige<true>(ks, iv, data, nblocks);
}

FQ_AESNI void ige_decrypt(const KeySchedule& ks, const std::uint8_t iv[32], std::uint8_t* data,
                          std::size_t nblocks) noexcept {
  ige<false>(ks, iv, data, nblocks);
}

}  // namespace aesni

const Layout kAesniLayout = {.name = "aesni", .base = &kAesniBackend};

const Backend kAesniBackend = {
    .name = "aesni",
    .needs = &cpu::Features::aesni,
    .layout = &kAesniLayout,
    .expand = aesni::expand,
    .encrypt_block = aesni::encrypt_block,
    .decrypt_block = aesni::decrypt_block,
    .group_blocks = aesni::kGroup,
    .encrypt_group = aesni::encrypt_group,
    .ige_encrypt = aesni::ige_encrypt,
    .ige_decrypt = aesni::ige_decrypt,
    .ctr_xor = aesni::ctr_xor,
    .in_flight = aesni::kGroup,
    .encrypt_in_flight = aesni::encrypt_group,
    .xor_in_flight = aesni::xor_in_flight,
    .expand_encrypt = aesni::expand_encrypt,
    .ctr_xor_tail = aesni::ctr_xor_tail,
    .ctr_short_job = aesni::ctr_short_job,
};

}  // namespace fq::aes

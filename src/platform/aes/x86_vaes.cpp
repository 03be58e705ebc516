// AES-256 with VAES on 256-bit registers: CTR and the batch's gathered
// counter blocks keep 16 blocks in flight (8 ymm). Key setup, single blocks
// and the serial IGE chains are the AES-NI ones. Only the functions here
// carry the VAES target.
#include <immintrin.h>

#include "platform/aes/backends.h"
#include "platform/aes/counter.h"
#include "platform/aes/x86_aesni.h"
#include "platform/cpu/probe.h"
#include "platform/secret.h"

#define FQ_VAES __attribute__((target("vaes,avx2,aes")))

namespace fq::aes {
namespace vaes {
namespace {

// Groups are 8 blocks, as for AES-NI, so that a CTR run of 8..15 blocks is
// still one vector call and not single blocks; whole pairs of groups go 16
// at a time, which two AES units of 4-cycle latency need to stay busy.
constexpr std::size_t kGroup = 8;
constexpr std::size_t kInFlight = 16;
static_assert(kGroup <= kInFlight && kInFlight % kGroup == 0);
static_assert(kInFlight <= kMaxInFlight);
using aesni::kRounds;
constexpr std::size_t kPrefetchAhead = 4096;

// Schedule layout: the AES-NI layout, plus each encryption round key
// repeated in both 128-bit lanes at byte 512 (15 x 32 bytes).
constexpr std::size_t kWideOffset = 512;
static_assert(aesni::kDecOffset + 15 * 16 <= kWideOffset);
static_assert(kWideOffset + 15 * 32 <= sizeof(KeySchedule));

FQ_VAES inline const __m256i* wide_keys(const KeySchedule& ks) noexcept {
  return reinterpret_cast<const __m256i*>(ks.bytes + kWideOffset);
}

FQ_VAES inline __m256i load(const std::uint8_t* p) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
FQ_VAES inline void store(std::uint8_t* p, __m256i v) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

FQ_VAES inline void widen(KeySchedule& ks) noexcept {
  const __m128i* rk = reinterpret_cast<const __m128i*>(ks.bytes + aesni::kEncOffset);
  __m256i* wide = reinterpret_cast<__m256i*>(ks.bytes + kWideOffset);
  for (int r = 0; r <= kRounds; ++r) wide[r] = _mm256_broadcastsi128_si256(rk[r]);
}

FQ_VAES void expand(KeySchedule& ks, const std::uint8_t key[kKey]) noexcept {
  aesni::expand(ks, key);
  widen(ks);
}

FQ_VAES void expand_encrypt(KeySchedule& ks, const std::uint8_t key[kKey]) noexcept {
  aesni::expand_encrypt(ks, key);
  widen(ks);
}

// R registers, 2R blocks, one round key at a time across all of them.
template <std::size_t R>
FQ_VAES inline void rounds(const __m256i* rk, __m256i b[R]) noexcept {
#pragma GCC unroll 13
  for (int r = 1; r < kRounds; ++r) {
    const __m256i k = rk[r];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < R; ++i) b[i] = _mm256_aesenc_epi128(b[i], k);
  }
}

// 2R independent blocks from in to out.
template <std::size_t R>
FQ_VAES inline void encrypt_run(const KeySchedule& ks, const std::uint8_t* in, std::uint8_t* out) noexcept {
  const __m256i* rk = wide_keys(ks);
  __m256i b[R];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < R; ++i) b[i] = _mm256_xor_si256(load(in + 32 * i), rk[0]);
  rounds<R>(rk, b);
#pragma GCC unroll 8
  for (std::size_t i = 0; i < R; ++i) store(out + 32 * i, _mm256_aesenclast_epi128(b[i], rk[kRounds]));
}

FQ_VAES void encrypt_group(const KeySchedule& ks, const std::uint8_t* in, std::uint8_t* out) noexcept {
  encrypt_run<kGroup / 2>(ks, in, out);
}

// The batch's gathered counter blocks: all 16 in flight.
FQ_VAES void encrypt_in_flight(const KeySchedule& ks, const std::uint8_t* in, std::uint8_t* out) noexcept {
  encrypt_run<kInFlight / 2>(ks, in, out);
}

// The 2R counter blocks from c, big-endian, each XORed with round key 0,
// made in registers.
template <std::size_t R>
[[gnu::always_inline]] FQ_VAES inline void first_round(const __m256i* rk, __m256i bswap, const Counter128& c,
                                                       __m256i b[R]) noexcept {
  constexpr std::uint64_t kBlocks = 2 * R;
  const std::uint64_t hi = c.hi, lo = c.lo;
  if (c.last_byte_holds(kBlocks)) {
    // No carry out of the last byte inside this run: the blocks differ only
    // there, one byte add per pair on the big-endian blocks.
    const __m256i base = _mm256_shuffle_epi8(
        _mm256_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo + 1), static_cast<long long>(hi),
                          static_cast<long long>(lo)),
        bswap);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < R; ++i) {
      const char step = static_cast<char>(2 * i);
      __m256i v = _mm256_add_epi8(base, _mm256_set_epi8(step, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, step, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
      b[i] = _mm256_xor_si256(v, rk[0]);
    }
  } else if (c.low_half_holds(kBlocks)) {
    // No carry out of the low half inside this run: one add per pair.
    const __m256i base = _mm256_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo + 1),
                                           static_cast<long long>(hi), static_cast<long long>(lo));
#pragma GCC unroll 8
    for (std::size_t i = 0; i < R; ++i) {
      const long long step = static_cast<long long>(2 * i);
      __m256i v = _mm256_add_epi64(base, _mm256_set_epi64x(0, step, 0, step));
      b[i] = _mm256_xor_si256(_mm256_shuffle_epi8(v, bswap), rk[0]);
    }
  } else {
    for (std::size_t i = 0; i < R; ++i) {
      const Counter128 c0 = c.plus(2 * i), c1 = c.plus(2 * i + 1);
      __m256i v = _mm256_set_epi64x(static_cast<long long>(c1.hi), static_cast<long long>(c1.lo),
                                    static_cast<long long>(c0.hi), static_cast<long long>(c0.lo));
      b[i] = _mm256_xor_si256(_mm256_shuffle_epi8(v, bswap), rk[0]);
    }
  }
}

// Reverses the 16 bytes of each lane: a little-endian 128-bit counter (low
// half first) becomes the big-endian block.
FQ_VAES inline __m256i lane_bswap() noexcept {
  return _mm256_broadcastsi128_si256(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// Two blocks from two 16-byte loads, each forwarded from the 16-byte store
// that wrote it.
FQ_VAES inline __m256i load_blocks(const std::uint8_t* p) noexcept {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

FQ_VAES void xor_in_flight(const KeySchedule& ks, const std::uint8_t* blocks, const std::uint8_t* in,
                           std::uint8_t* out) noexcept {
  constexpr std::size_t R = kInFlight / 2;
  const __m256i* rk = wide_keys(ks);
  __m256i b[R];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < R; ++i) b[i] = _mm256_xor_si256(load_blocks(blocks + 32 * i), rk[0]);
  rounds<R>(rk, b);
#pragma GCC unroll 8
  for (std::size_t i = 0; i < R; ++i) {
    const __m256i stream = _mm256_aesenclast_epi128(b[i], rk[kRounds]);
    store(out + 32 * i, _mm256_xor_si256(load(in + 32 * i), stream));
  }
}

// out = in ^ the keystream of the 2R blocks from c; advances c past them.
template <std::size_t R>
[[gnu::always_inline]] FQ_VAES inline void ctr_run(const __m256i* rk, __m256i bswap, Counter128& c,
                                                   const std::uint8_t* in, std::uint8_t* out) noexcept {
  __m256i b[R];
  first_round<R>(rk, bswap, c, b);
  c.add(2 * R);
  rounds<R>(rk, b);
#pragma GCC unroll 8
  for (std::size_t i = 0; i < R; ++i) {
    __m256i stream = _mm256_aesenclast_epi128(b[i], rk[kRounds]);
    store(out + 32 * i, _mm256_xor_si256(load(in + 32 * i), stream));
  }
}

// The tail on R registers (skip + n <= 32R): whole registers of a tail
// that starts at a block go straight into the result; the rest of the
// stream goes through a wiped stack copy.
template <std::size_t R>
FQ_VAES inline void ctr_tail_run(const KeySchedule& ks, const std::uint8_t counter[kBlock], std::size_t skip,
                                 const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept {
  const __m256i* rk = wide_keys(ks);
  __m256i b[R];
  first_round<R>(rk, lane_bswap(), Counter128::load(counter), b);
  rounds<R>(rk, b);
  const std::size_t whole = skip == 0 ? n / 32 : 0;
  alignas(32) std::uint8_t rest[32 * R];
#pragma GCC unroll 4
  for (std::size_t i = 0; i < R; ++i) {
    const __m256i stream = _mm256_aesenclast_epi128(b[i], rk[kRounds]);
    if (i < whole) {
      store(out + 32 * i, _mm256_xor_si256(load(in + 32 * i), stream));
    } else {
      store(rest + 32 * i, stream);
    }
  }
  const std::size_t done = 32 * whole;
  if (done < n) {
    aesni::xor_bytes(out + done, in + done, rest + skip + done, n - done);
    secure_wipe(rest, sizeof rest);
  }
}

FQ_VAES void ctr_xor_tail(const KeySchedule& ks, const std::uint8_t counter[kBlock], std::size_t skip,
                          const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept {
  static_assert(kGroup == 8);
  switch ((skip + n + 31) / 32) {
    case 1:
      return ctr_tail_run<1>(ks, counter, skip, in, out, n);
    case 2:
      return ctr_tail_run<2>(ks, counter, skip, in, out, n);
    default:
      return ctr_tail_run<4>(ks, counter, skip, in, out, n);
  }
}

// Byte 15 of each lane = the given step (the last byte of the big-endian
// block), as a vector to add bytewise.
FQ_VAES inline __m256i last_bytes(std::uint64_t l1, std::uint64_t l0) noexcept {
  return _mm256_set_epi64x(static_cast<long long>(l1 << 56), 0, static_cast<long long>(l0 << 56), 0);
}

// C chunks of W blocks each at once (the row's blocks in order), as 4C
// registers.
template <std::size_t B, std::size_t C>
[[gnu::always_inline]] FQ_VAES inline void items_run(const __m256i* rk, std::uint8_t* counters, const std::uint8_t* in,
                                                     std::uint8_t* out) noexcept {
  constexpr std::size_t R = C * kGroup / 2;
  constexpr std::size_t kItems = C * kGroup / B;
  const __m256i pair = last_bytes(1, 0), two_on = last_bytes(2, 2), advance = last_bytes(B, B);
  __m256i b[R];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < R; ++i) {
    __m256i v;
    if constexpr (B == 1) {
      v = load(counters + 32 * i);
    } else {
      // Register i holds blocks 2i and 2i + 1: of item 2i / B, from its
      // block 2i % B on.
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counters + 16 * (2 * i / B)));
      v = _mm256_add_epi8(_mm256_broadcastsi128_si256(c), pair);
      if (B == 4 && i % 2 == 1) v = _mm256_add_epi8(v, two_on);
    }
    b[i] = _mm256_xor_si256(v, rk[0]);
  }
  rounds<R>(rk, b);
#pragma GCC unroll 8
  for (std::size_t i = 0; i < R; ++i) {
    const __m256i stream = _mm256_aesenclast_epi128(b[i], rk[kRounds]);
    store(out + 32 * i, _mm256_xor_si256(load(in + 32 * i), stream));
  }
#pragma GCC unroll 8
  for (std::size_t j = 0; j < kItems / 2; ++j) {
    store(counters + 32 * j, _mm256_add_epi8(load(counters + 32 * j), advance));
  }
}

// Chunks of W blocks, two at a time (all 16 blocks in flight) while there
// are two, as in the 512-bit engine.
template <std::size_t B>
FQ_VAES inline void items_chunks(const KeySchedule& ks, std::uint8_t* counters, const std::uint8_t* in,
                                 std::uint8_t* out, std::size_t nchunks) noexcept {
  constexpr std::size_t kChunk = kGroup * kBlock, kItems = kGroup / B;  // a chunk's bytes and items
  static_assert(kInFlight == 2 * kGroup);
  const __m256i* rk = wide_keys(ks);
  for (; nchunks >= 2; nchunks -= 2, counters += 32 * kItems, in += 2 * kChunk, out += 2 * kChunk) {
    items_run<B, 2>(rk, counters, in, out);
  }
  if (nchunks) items_run<B, 1>(rk, counters, in, out);
}

FQ_VAES void ctr_xor_items(const KeySchedule& ks, std::uint8_t* counters, std::size_t b, const std::uint8_t* in,
                           std::uint8_t* out, std::size_t nchunks) noexcept {
  switch (b) {
    case 1:
      return items_chunks<1>(ks, counters, in, out, nchunks);
    case 2:
      return items_chunks<2>(ks, counters, in, out, nchunks);
    default:
      return items_chunks<4>(ks, counters, in, out, nchunks);
  }
}

FQ_VAES void xor_and_wipe(std::uint8_t* data, std::uint8_t* ks, std::size_t n) noexcept {
  const __m256i zero = _mm256_setzero_si256();
  std::size_t j = 0;
  for (; j + 128 <= n; j += 128) {
#pragma GCC unroll 4
    for (std::size_t i = 0; i < 128; i += 32) {
      store(data + j + i, _mm256_xor_si256(load(data + j + i), load(ks + j + i)));
      store(ks + j + i, zero);
    }
  }
  for (; j + 32 <= n; j += 32) {
    store(data + j, _mm256_xor_si256(load(data + j), load(ks + j)));
    store(ks + j, zero);
  }
  for (; j < n; ++j) {
    data[j] = static_cast<std::uint8_t>(data[j] ^ ks[j]);
    ks[j] = 0;
  }
}

FQ_VAES void ctr_xor(const KeySchedule& ks, std::uint8_t counter[kBlock], const std::uint8_t* in, std::uint8_t* out,
                     std::size_t ngroups) noexcept {
  const __m256i* rk = wide_keys(ks);
  const __m256i bswap = lane_bswap();
  Counter128 c = Counter128::load(counter);
  std::size_t blocks = ngroups * kGroup;
  for (; blocks >= kInFlight; blocks -= kInFlight, in += kInFlight * kBlock, out += kInFlight * kBlock) {
    // Source and result a page ahead: a batch writes a result of megabytes
    // that is cold in cache, and the hardware's own prefetch left its
    // stores waiting (8 x 1 MiB about 10 % slower without this).
#pragma GCC unroll 4
    for (std::size_t line = 0; line < kInFlight * kBlock; line += 64) {
      __builtin_prefetch(in + kPrefetchAhead + line, 0, 3);
      __builtin_prefetch(out + kPrefetchAhead + line, 1, 3);
    }
    ctr_run<kInFlight / 2>(rk, bswap, c, in, out);
  }
  if constexpr (kGroup < kInFlight) {
    for (; blocks >= kGroup; blocks -= kGroup, in += kGroup * kBlock, out += kGroup * kBlock)
      ctr_run<kGroup / 2>(rk, bswap, c, in, out);
  }
  c.store(counter);
}

}  // namespace
}  // namespace vaes

const Backend kVaesBackend = {
    .name = "vaes",
    .needs = &cpu::Features::vaes,
    .layout = &kAesniLayout,
    .expand = vaes::expand,
    .encrypt_block = aesni::encrypt_block,
    .decrypt_block = aesni::decrypt_block,
    .group_blocks = vaes::kGroup,
    .encrypt_group = vaes::encrypt_group,
    .ige_encrypt = aesni::ige_encrypt,
    .ige_decrypt = aesni::ige_decrypt,
    .ctr_xor = vaes::ctr_xor,
    .in_flight = vaes::kInFlight,
    .encrypt_in_flight = vaes::encrypt_in_flight,
    .xor_in_flight = vaes::xor_in_flight,
    .ctr_xor_items = vaes::ctr_xor_items,
    .xor_and_wipe = vaes::xor_and_wipe,
    .expand_encrypt = vaes::expand_encrypt,
    .ctr_xor_tail = vaes::ctr_xor_tail,
    .ctr_short_job = aesni::ctr_short_job,
};

}  // namespace fq::aes

// AES-256 with VAES on 512-bit registers, four blocks a register: CTR and
// the batch's gathered counter blocks keep 32 blocks in flight (8 zmm). Key
// setup, single blocks and the serial IGE chains are the AES-NI ones (a
// chain's speed is its latency, which no width changes); the schedule is
// the AES-NI layout, its round keys broadcast to the four lanes as they are
// loaded, so the fused opening kernels serve this engine too and the
// schedule is no larger. Only the functions here carry the AVX-512 target.
//
// Widths, from the register file (32 zmm) and the AES units. A CPU that
// runs 512-bit AES whole (AMD Zen 5: two units, 4-cycle latency) needs
// 2 x 4 = 8 registers in flight to keep both busy: K = 32 blocks. The CTR
// loop keeps all 15 round keys in registers beside them (23), with the
// counter base and its steps and the source loads folded into the XORs:
// under 32, and no spill in the loop but on the rare run whose counter
// carries out of its low half. Sixteen registers in flight (K = 64) would
// need 31 before any temporary and spill round keys into every round.
// W stays 8 blocks (2 zmm), as for the other x86 engines: a CTR tail under
// 8 blocks is one call at one chain's latency, and a wider W only adds
// blocks that are encrypted and dropped. Measured on a Zen 5 EPYC: CTR on
// 16 KiB about 2.1x the 256-bit engine.
//
// Where it is chosen (kVaes512Backend.cpu_prefers): where it runs and the
// CPU is AMD's. Zen 5 runs each 512-bit vaesenc whole, twice the 256-bit
// engine's blocks a cycle. Zen 4 splits it in two 256-bit halves on the
// same two units, which is the 256-bit engine's rate with half the
// instructions to decode, so it is no slower there. Intel's cores with
// 512-bit VAES (Ice Lake to Granite Rapids) issue the 512-bit form on one
// port where the 256-bit form takes two, the same blocks a cycle, and
// lower the core clock under 512-bit code on several of them: no gain and a
// possible loss, so there the 256-bit engine stays the module's choice
// (this one still runs, and the tests and benchmarks still reach it). The
// vendor comes from CPUID (cpu::Features::vendor_amd).
#include <immintrin.h>

#include "platform/aes/backends.h"
#include "platform/aes/counter.h"
#include "platform/aes/x86_aesni.h"
#include "platform/cpu/probe.h"

#define FQ_VAES512 __attribute__((target("vaes,avx512f,avx512vl,avx512bw,avx2,aes")))

namespace fq::aes {
namespace vaes512 {
namespace {

constexpr std::size_t kLanes = 4;  // blocks a register
constexpr std::size_t kGroup = 8;
constexpr std::size_t kInFlight = 32;
static_assert(kGroup % kLanes == 0 && kInFlight % kGroup == 0);
static_assert(kInFlight <= kMaxInFlight);
using aesni::kRounds;
constexpr std::size_t kPrefetchAhead = 4096;

// The 15 encryption round keys, each in all four lanes.
struct Keys {
  __m512i k[kRounds + 1];
};

// x in all four lanes. The masked form with every lane selected is the
// plain broadcast; GCC 12's unmasked one trips -Wuninitialized in its own
// header.
[[gnu::always_inline]] FQ_VAES512 inline __m512i broadcast(__m128i x) noexcept {
  return _mm512_maskz_broadcast_i32x4(static_cast<__mmask16>(0xFFFF), x);
}

[[gnu::always_inline]] FQ_VAES512 inline void load_keys(const KeySchedule& ks, Keys& keys) noexcept {
  const __m128i* rk = reinterpret_cast<const __m128i*>(ks.bytes + aesni::kEncOffset);
#pragma GCC unroll 15
  for (int r = 0; r <= kRounds; ++r) keys.k[r] = broadcast(_mm_load_si128(rk + r));
}

FQ_VAES512 inline __m512i load(const std::uint8_t* p) noexcept { return _mm512_loadu_si512(p); }
FQ_VAES512 inline void store(std::uint8_t* p, __m512i v) noexcept { _mm512_storeu_si512(p, v); }

// Rounds 1..13 of R registers, one round key at a time across all of them.
template <std::size_t R>
[[gnu::always_inline]] FQ_VAES512 inline void rounds(const Keys& keys, __m512i b[R]) noexcept {
#pragma GCC unroll 13
  for (int r = 1; r < kRounds; ++r) {
    const __m512i k = keys.k[r];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < R; ++i) b[i] = _mm512_aesenc_epi128(b[i], k);
  }
}

// 4R independent blocks from in to out.
template <std::size_t R>
FQ_VAES512 inline void encrypt_run(const KeySchedule& ks, const std::uint8_t* in, std::uint8_t* out) noexcept {
  Keys keys;
  load_keys(ks, keys);
  __m512i b[R];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < R; ++i) b[i] = _mm512_xor_si512(load(in + 64 * i), keys.k[0]);
  rounds<R>(keys, b);
#pragma GCC unroll 8
  for (std::size_t i = 0; i < R; ++i) store(out + 64 * i, _mm512_aesenclast_epi128(b[i], keys.k[kRounds]));
}

FQ_VAES512 void encrypt_group(const KeySchedule& ks, const std::uint8_t* in, std::uint8_t* out) noexcept {
  encrypt_run<kGroup / kLanes>(ks, in, out);
}

// The batch's gathered counter blocks: all 32 in flight.
FQ_VAES512 void encrypt_in_flight(const KeySchedule& ks, const std::uint8_t* in, std::uint8_t* out) noexcept {
  encrypt_run<kInFlight / kLanes>(ks, in, out);
}

// The 4R counter blocks from c, big-endian, each XORed with round key 0,
// made in registers.
template <std::size_t R>
[[gnu::always_inline]] FQ_VAES512 inline void first_round(const Keys& keys, __m512i bswap, const Counter128& c,
                                                          __m512i b[R]) noexcept {
  constexpr std::uint64_t kBlocks = kLanes * R;
  // Lane j of the base is c + j (j < 4, no carry out of the low half:
  // checked below before either fast form is used). The sums are taken
  // unsigned, then cast: the low half may sit anywhere, 2^63 - 1 included.
  const auto hi = static_cast<long long>(c.hi);
  const auto lo = [&](std::uint64_t j) { return static_cast<long long>(c.lo + j); };
  if (c.last_byte_holds(kBlocks)) {
    // No carry out of the last byte inside this run: the blocks differ only
    // there, one byte add a register on the big-endian blocks.
    const __m512i base = _mm512_shuffle_epi8(_mm512_set_epi64(hi, lo(3), hi, lo(2), hi, lo(1), hi, lo(0)), bswap);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < R; ++i) {
      // Byte 15 of each lane (the last of the big-endian block) += 4i.
      const auto s = static_cast<long long>(std::uint64_t{4 * i} << 56);
      const __m512i step = _mm512_set_epi64(s, 0, s, 0, s, 0, s, 0);
      b[i] = _mm512_xor_si512(_mm512_add_epi8(base, step), keys.k[0]);
    }
  } else if (c.low_half_holds(kBlocks)) {
    // No carry out of the low half inside this run: one add a register.
    const __m512i base = _mm512_set_epi64(hi, lo(3), hi, lo(2), hi, lo(1), hi, lo(0));
#pragma GCC unroll 8
    for (std::size_t i = 0; i < R; ++i) {
      const auto step = static_cast<long long>(4 * i);
      const __m512i v = _mm512_add_epi64(base, _mm512_set_epi64(0, step, 0, step, 0, step, 0, step));
      b[i] = _mm512_xor_si512(_mm512_shuffle_epi8(v, bswap), keys.k[0]);
    }
  } else {
    for (std::size_t i = 0; i < R; ++i) {
      const Counter128 c0 = c.plus(4 * i), c1 = c.plus(4 * i + 1), c2 = c.plus(4 * i + 2), c3 = c.plus(4 * i + 3);
      const __m512i v = _mm512_set_epi64(static_cast<long long>(c3.hi), static_cast<long long>(c3.lo),
                                         static_cast<long long>(c2.hi), static_cast<long long>(c2.lo),
                                         static_cast<long long>(c1.hi), static_cast<long long>(c1.lo),
                                         static_cast<long long>(c0.hi), static_cast<long long>(c0.lo));
      b[i] = _mm512_xor_si512(_mm512_shuffle_epi8(v, bswap), keys.k[0]);
    }
  }
}

// Reverses the 16 bytes of each lane: a little-endian 128-bit counter (low
// half first) becomes the big-endian block.
FQ_VAES512 inline __m512i lane_bswap() noexcept {
  return broadcast(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// Four blocks from four 16-byte loads, each forwarded from the 16-byte
// store that wrote it.
FQ_VAES512 inline __m512i load_blocks(const std::uint8_t* p) noexcept {
  const auto at = [p](int j) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j)); };
  const __m512i lo = _mm512_castsi128_si512(at(0));
  return _mm512_inserti32x4(_mm512_inserti32x4(_mm512_inserti32x4(lo, at(1), 1), at(2), 2), at(3), 3);
}

FQ_VAES512 void xor_in_flight(const KeySchedule& ks, const std::uint8_t* blocks, const std::uint8_t* in,
                              std::uint8_t* out) noexcept {
  constexpr std::size_t R = kInFlight / kLanes;
  Keys keys;
  load_keys(ks, keys);
  __m512i b[R];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < R; ++i) {
    b[i] = _mm512_xor_si512(i + 1 < R ? load(blocks + 64 * i) : load_blocks(blocks + 64 * i), keys.k[0]);
  }
  rounds<R>(keys, b);
#pragma GCC unroll 8
  for (std::size_t i = 0; i < R; ++i) {
    const __m512i stream = _mm512_aesenclast_epi128(b[i], keys.k[kRounds]);
    store(out + 64 * i, _mm512_xor_si512(load(in + 64 * i), stream));
  }
}

// out = in ^ the keystream of the 4R blocks from c; advances c past them.
template <std::size_t R>
[[gnu::always_inline]] FQ_VAES512 inline void ctr_run(const Keys& keys, __m512i bswap, Counter128& c,
                                                      const std::uint8_t* in, std::uint8_t* out) noexcept {
  __m512i b[R];
  first_round<R>(keys, bswap, c, b);
  c.add(kLanes * R);
  rounds<R>(keys, b);
#pragma GCC unroll 8
  for (std::size_t i = 0; i < R; ++i) {
    const __m512i stream = _mm512_aesenclast_epi128(b[i], keys.k[kRounds]);
    store(out + 64 * i, _mm512_xor_si512(load(in + 64 * i), stream));
  }
}

// The bytes below k of a 64-byte register, as a byte mask (k <= 64).
inline std::uint64_t bytes_below(std::size_t k) noexcept {
  return k >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << k) - 1;
}

// The tail on R registers (skip + n <= 64R): the source and the result
// are reached through byte masks from skip bytes before them, so that
// register i meets stream bytes 64i .. 64i + 63; no byte outside the
// n is read or written (a masked-off byte is not accessed, and cannot
// fault).
template <std::size_t R>
FQ_VAES512 inline void ctr_tail_run(const KeySchedule& ks, const std::uint8_t counter[kBlock], std::size_t skip,
                                    const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept {
  Keys keys;
  load_keys(ks, keys);
  __m512i b[R];
  first_round<R>(keys, lane_bswap(), Counter128::load(counter), b);
  rounds<R>(keys, b);
  const std::size_t end = skip + n;
  const auto from = reinterpret_cast<std::uintptr_t>(in) - skip;
  const auto to = reinterpret_cast<std::uintptr_t>(out) - skip;
#pragma GCC unroll 2
  for (std::size_t i = 0; i < R; ++i) {
    const std::size_t lo = skip > 64 * i ? skip - 64 * i : 0;
    const std::size_t hi = end > 64 * i ? end - 64 * i : 0;
    const auto m = static_cast<__mmask64>(bytes_below(hi) & ~bytes_below(lo));
    const __m512i stream = _mm512_aesenclast_epi128(b[i], keys.k[kRounds]);
    const __m512i x = _mm512_maskz_loadu_epi8(m, reinterpret_cast<const void*>(from + 64 * i));
    _mm512_mask_storeu_epi8(reinterpret_cast<void*>(to + 64 * i), m, _mm512_xor_si512(x, stream));
  }
}

// A tail of at most 64 bytes takes one register (four blocks): half the AES
// work of a whole group at the same latency.
static_assert(kGroup == 2 * kLanes);
FQ_VAES512 void ctr_xor_tail(const KeySchedule& ks, const std::uint8_t counter[kBlock], std::size_t skip,
                             const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept {
  if (skip + n <= 64) {
    ctr_tail_run<1>(ks, counter, skip, in, out, n);
  } else {
    ctr_tail_run<2>(ks, counter, skip, in, out, n);
  }
}

// byte 15 of each lane = the given step (the last byte of the big-endian
// block), as a vector to add bytewise.
FQ_VAES512 inline __m512i last_bytes(std::uint64_t l3, std::uint64_t l2, std::uint64_t l1, std::uint64_t l0) noexcept {
  return _mm512_set_epi64(static_cast<long long>(l3 << 56), 0, static_cast<long long>(l2 << 56), 0,
                          static_cast<long long>(l1 << 56), 0, static_cast<long long>(l0 << 56), 0);
}

// C chunks of W blocks each at once (the row's blocks in order), as 2C
// registers.
template <std::size_t B, std::size_t C>
[[gnu::always_inline]] FQ_VAES512 inline void items_run(const Keys& keys, std::uint8_t* counters,
                                                        const std::uint8_t* in, std::uint8_t* out) noexcept {
  constexpr std::size_t R = C * kGroup / kLanes;
  constexpr std::size_t kItems = C * kGroup / B;
  const __m512i step = B == 4 ? last_bytes(3, 2, 1, 0) : last_bytes(1, 0, 1, 0);
  const __m512i advance = last_bytes(B, B, B, B);
  __m512i b[R];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < R; ++i) {
    __m512i v;
    if constexpr (B == 1) {
      v = load(counters + 64 * i);
    } else if constexpr (B == 2) {
      // Lanes c0, c0, c1, c1 by two masked broadcasts (the unmasked forms
      // trip GCC 12's -Wuninitialized, as above).
      const auto at = [&](std::size_t j) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(counters + 32 * i + 16 * j));
      };
      const __m512i low = _mm512_maskz_broadcast_i32x4(static_cast<__mmask16>(0x00FF), at(0));
      v = _mm512_add_epi8(_mm512_mask_broadcast_i32x4(low, static_cast<__mmask16>(0xFF00), at(1)), step);
    } else {
      v = _mm512_add_epi8(broadcast(_mm_loadu_si128(reinterpret_cast<const __m128i*>(counters + 16 * i))), step);
    }
    b[i] = _mm512_xor_si512(v, keys.k[0]);
  }
  rounds<R>(keys, b);
#pragma GCC unroll 8
  for (std::size_t i = 0; i < R; ++i) {
    const __m512i stream = _mm512_aesenclast_epi128(b[i], keys.k[kRounds]);
    store(out + 64 * i, _mm512_xor_si512(load(in + 64 * i), stream));
  }
  if constexpr (kItems >= kLanes) {
#pragma GCC unroll 8
    for (std::size_t j = 0; j < kItems / kLanes; ++j) {
      store(counters + 64 * j, _mm512_add_epi8(load(counters + 64 * j), advance));
    }
  } else {
    const __m128i one_advance = _mm_set_epi64x(static_cast<long long>(std::uint64_t{B} << 56), 0);
#pragma GCC unroll 4
    for (std::size_t j = 0; j < kItems; ++j) {
      auto* at = reinterpret_cast<__m128i*>(counters + 16 * j);
      _mm_storeu_si128(at, _mm_add_epi8(_mm_loadu_si128(at), one_advance));
    }
  }
}

// Chunks of W blocks, four at a time (all 32 blocks in flight) while there
// are four; a remainder under one chunk goes through the gather.
template <std::size_t B>
FQ_VAES512 inline void items_chunks(const KeySchedule& ks, std::uint8_t* counters, const std::uint8_t* in,
                                    std::uint8_t* out, std::size_t nchunks) noexcept {
  constexpr std::size_t kChunk = kGroup * kBlock, kItems = kGroup / B;  // a chunk's bytes and items
  static_assert(kInFlight == 4 * kGroup);
  Keys keys;
  load_keys(ks, keys);
  for (; nchunks >= 4; nchunks -= 4, counters += 64 * kItems, in += 4 * kChunk, out += 4 * kChunk) {
    items_run<B, 4>(keys, counters, in, out);
  }
  for (; nchunks != 0; --nchunks, counters += 16 * kItems, in += kChunk, out += kChunk) {
    items_run<B, 1>(keys, counters, in, out);
  }
}

FQ_VAES512 void ctr_xor_items(const KeySchedule& ks, std::uint8_t* counters, std::size_t b, const std::uint8_t* in,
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

FQ_VAES512 void xor_and_wipe(std::uint8_t* data, std::uint8_t* ks, std::size_t n) noexcept {
  const __m512i zero = _mm512_setzero_si512();
  std::size_t j = 0;
  for (; j + 256 <= n; j += 256) {
#pragma GCC unroll 4
    for (std::size_t i = 0; i < 256; i += 64) {
      store(data + j + i, _mm512_xor_si512(load(data + j + i), load(ks + j + i)));
      store(ks + j + i, zero);
    }
  }
  for (; j < n; j += 64) {
    const auto m = static_cast<__mmask64>(bytes_below(n - j));
    const __m512i a = _mm512_maskz_loadu_epi8(m, data + j), k = _mm512_maskz_loadu_epi8(m, ks + j);
    _mm512_mask_storeu_epi8(data + j, m, _mm512_xor_si512(a, k));
    _mm512_mask_storeu_epi8(ks + j, m, zero);
  }
}

FQ_VAES512 void ctr_xor(const KeySchedule& ks, std::uint8_t counter[kBlock], const std::uint8_t* in, std::uint8_t* out,
                        std::size_t ngroups) noexcept {
  Keys keys;
  load_keys(ks, keys);
  const __m512i bswap = lane_bswap();
  Counter128 c = Counter128::load(counter);
  std::size_t blocks = ngroups * kGroup;
  for (; blocks >= kInFlight; blocks -= kInFlight, in += kInFlight * kBlock, out += kInFlight * kBlock) {
    // Source and result a page ahead, as the 256-bit engine does: a batch
    // writes a cold result of megabytes, whose stores the hardware's own
    // prefetch left waiting.
#pragma GCC unroll 8
    for (std::size_t line = 0; line < kInFlight * kBlock; line += 64) {
      __builtin_prefetch(in + kPrefetchAhead + line, 0, 3);
      __builtin_prefetch(out + kPrefetchAhead + line, 1, 3);
    }
    ctr_run<kInFlight / kLanes>(keys, bswap, c, in, out);
  }
  // One to three groups left: one run of them all, not one run a group
  // (each run costs a whole chain's latency).
  static_assert(kInFlight / kGroup == 4);
  switch (blocks / kGroup) {
    case 3:
      ctr_run<3 * kGroup / kLanes>(keys, bswap, c, in, out);
      break;
    case 2:
      ctr_run<2 * kGroup / kLanes>(keys, bswap, c, in, out);
      break;
    case 1:
      ctr_run<kGroup / kLanes>(keys, bswap, c, in, out);
      break;
    default:
      break;
  }
  c.store(counter);
}

}  // namespace
}  // namespace vaes512

const Backend kVaes512Backend = {
    .name = "vaes512",
    .needs = &cpu::Features::vaes512,
    .cpu_prefers = []() noexcept { return cpu::features().vendor_amd; },
    .layout = &kAesniLayout,
    .expand = aesni::expand,
    .encrypt_block = aesni::encrypt_block,
    .decrypt_block = aesni::decrypt_block,
    .group_blocks = vaes512::kGroup,
    .encrypt_group = vaes512::encrypt_group,
    .ige_encrypt = aesni::ige_encrypt,
    .ige_decrypt = aesni::ige_decrypt,
    .ctr_xor = vaes512::ctr_xor,
    .in_flight = vaes512::kInFlight,
    .encrypt_in_flight = vaes512::encrypt_in_flight,
    .xor_in_flight = vaes512::xor_in_flight,
    .ctr_xor_items = vaes512::ctr_xor_items,
    .xor_and_wipe = vaes512::xor_and_wipe,
    .inplace_tail_shift = 2,
    .expand_encrypt = aesni::expand_encrypt,
    .ctr_xor_tail = vaes512::ctr_xor_tail,
    .ctr_short_job = aesni::ctr_short_job,
};

}  // namespace fq::aes

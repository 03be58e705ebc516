// AES-256 with the ARMv8 Cryptography Extensions and EOR3 (the SHA3
// extension), for the cores with more AES pipes than 8 chains fill (Neoverse
// V1, V2: four; N2: two): CTR keeps 12 blocks in flight and spends about one
// vector instruction a block beyond the 27 of the rounds, where arm_ce
// spends four. The last round's key and the source go into the output in
// one EOR3, and counter blocks that differ only in the last byte are made by
// one byte add each on the big-endian block. Key setup, single blocks and IGE (one chain, one
// pipe) are arm_ce's, in its schedule layout; the engine wipes the schedule.
// Constant time: AES instructions, adds and XORs, and the counter (public)
// alone picks how its blocks are made.
#include <arm_neon.h>

#include "platform/aes/arm_ce.h"
#include "platform/aes/backends.h"
#include "platform/aes/counter.h"
#include "platform/cpu/probe.h"

namespace fq::aes {
namespace armeor3 {
namespace {

using armce::Keys;
using armce::kRounds;

// W = 4 and K = 8, but CTR runs 12 blocks at a time while three groups
// are left: one block's 14 rounds take 54 cycles (28 with AESE/AESMC fused),
// so 8 blocks in flight meet the four pipes' bound of 27 AES instructions
// a block only when nothing else is in the way, and 12 leave room.
constexpr std::size_t kGroup = 4;
constexpr std::size_t kInFlight = 8;
constexpr std::size_t kWide = 12;
static_assert(kInFlight <= kMaxInFlight && kInFlight % kGroup == 0 && kWide % kGroup == 0);

// Rounds 1..13 and the last AESE of every block; the caller adds K14.
template <std::size_t N>
[[gnu::always_inline]] inline void rounds_to_last(const Keys& rk, uint8x16_t b[N]) noexcept {
#pragma GCC unroll 13
  for (int r = 0; r < kRounds - 1; ++r)
#pragma GCC unroll 12
    for (std::size_t i = 0; i < N; ++i) b[i] = vaesmcq_u8(vaeseq_u8(b[i], rk[r]));
#pragma GCC unroll 12
  for (std::size_t i = 0; i < N; ++i) b[i] = vaeseq_u8(b[i], rk[kRounds - 1]);
}

template <std::size_t N>
[[gnu::always_inline]] inline void encrypt_n(const KeySchedule& ks, const std::uint8_t* in,
                                             std::uint8_t* out) noexcept {
  Keys rk;
  armce::load_keys(ks, armce::kEncOffset, rk);
  uint8x16_t b[N];
#pragma GCC unroll 12
  for (std::size_t i = 0; i < N; ++i) b[i] = vld1q_u8(in + i * kBlock);
  rounds_to_last<N>(rk, b);
#pragma GCC unroll 12
  for (std::size_t i = 0; i < N; ++i) vst1q_u8(out + i * kBlock, veorq_u8(b[i], rk[kRounds]));
}

void encrypt_group(const KeySchedule& ks, const std::uint8_t* in, std::uint8_t* out) noexcept {
  encrypt_n<kGroup>(ks, in, out);
}

void encrypt_in_flight(const KeySchedule& ks, const std::uint8_t* in, std::uint8_t* out) noexcept {
  encrypt_n<kInFlight>(ks, in, out);
}

// The big-endian block of the counter value c.
inline uint8x16_t counter_block(Counter128 c) noexcept {
  return vrev64q_u8(vreinterpretq_u8_u64(vcombine_u64(vcreate_u64(c.hi), vcreate_u64(c.lo))));
}

// N blocks of keystream from c on, XORed into out; c advances by N.
template <std::size_t N>
[[gnu::always_inline]] inline void ctr_n(const Keys& rk, Counter128& c, const std::uint8_t* in,
                                         std::uint8_t* out) noexcept {
  uint8x16_t b[N];
  if (c.last_byte_holds(N)) {
    // No carry out of the last byte: block i is block i - 2 plus two
    // there, one byte add each.
    const uint8x16_t one = vsetq_lane_u8(1, vdupq_n_u8(0), 15);
    const uint8x16_t two = vaddq_u8(one, one);
    b[0] = counter_block(c);
    b[1] = vaddq_u8(b[0], one);
#pragma GCC unroll 12
    for (std::size_t i = 2; i < N; ++i) b[i] = vaddq_u8(b[i - 2], two);
  } else {
#pragma GCC unroll 12
    for (std::size_t i = 0; i < N; ++i) b[i] = counter_block(c.plus(i));
  }
  c.add(N);
  rounds_to_last<N>(rk, b);
#pragma GCC unroll 12
  for (std::size_t i = 0; i < N; ++i)
    vst1q_u8(out + i * kBlock, veor3q_u8(b[i], rk[kRounds], vld1q_u8(in + i * kBlock)));
}

void ctr_xor(const KeySchedule& ks, std::uint8_t counter[kBlock], const std::uint8_t* in, std::uint8_t* out,
             std::size_t ngroups) noexcept {
  Keys rk;
  armce::load_keys(ks, armce::kEncOffset, rk);
  Counter128 c = Counter128::load(counter);
  constexpr std::size_t kWideGroups = kWide / kGroup;
  for (; ngroups >= kWideGroups; ngroups -= kWideGroups, in += kWide * kBlock, out += kWide * kBlock)
    ctr_n<kWide>(rk, c, in, out);
  if (ngroups == 2) {
    ctr_n<2 * kGroup>(rk, c, in, out);
  } else if (ngroups == 1) {
    ctr_n<kGroup>(rk, c, in, out);
  }
  c.store(counter);
}

}  // namespace
}  // namespace armeor3

const Backend kArmEor3Backend = {
    .name = "arm_eor3",
    .needs = &cpu::Features::arm_eor3,
    .layout = &kArmCeLayout,
    .expand = armce::expand,
    .encrypt_block = armce::encrypt_block,
    .decrypt_block = armce::decrypt_block,
    .group_blocks = armeor3::kGroup,
    .encrypt_group = armeor3::encrypt_group,
    .ige_encrypt = armce::ige_encrypt,
    .ige_decrypt = armce::ige_decrypt,
    .ctr_xor = armeor3::ctr_xor,
    .in_flight = armeor3::kInFlight,
    .encrypt_in_flight = armeor3::encrypt_in_flight,
};

}  // namespace fq::aes

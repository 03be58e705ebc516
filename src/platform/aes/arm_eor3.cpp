// AES-256 with the ARMv8 Cryptography Extensions and EOR3 (the SHA3
// extension), for the cores with more AES pipes than 8 chains fill (Neoverse
// V1, V2: four; N2: two): CTR keeps 12 blocks in flight and spends about 1.5
// vector instructions a block beyond the 27 of the rounds, where arm_ce
// spends four. The last round's key and the source go into the output in
// one EOR3, and the counter blocks are made in general registers. Key setup,
// single blocks and IGE (one chain, one pipe) are arm_ce's, in its schedule
// layout; the engine wipes the schedule. Constant time: AES instructions,
// XORs, and integer adds on the counter, with no branch.
#include <arm_neon.h>

#include "platform/aes/arm_ce.h"
#include "platform/aes/backends.h"
#include "platform/aes/counter.h"
#include "platform/cpu/probe.h"
#include "platform/endian.h"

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

// Two output blocks in one STP: its data takes one vector micro-op for both
// on V1 and V2 (two for two STRs, or an ST1 of two), and the vector pipes
// are what bounds CTR there. GCC pairs only some of the stores itself.
[[gnu::always_inline]] inline void store_pair(std::uint8_t* p, uint8x16_t a, uint8x16_t b) noexcept {
  asm("stp %q[a], %q[b], %[m]" : [m] "=Ump"(*reinterpret_cast<std::uint8_t(*)[32]>(p)) : [a] "w"(a), [b] "w"(b));
}

// N blocks of keystream from c on, XORed into out; c advances by N. The
// counter blocks are made in general registers (two adds, two byte
// reversals) and go through the stack as one 16-byte store and one load
// each: the vector pipes, CTR's bound on these cores, then take nothing for
// them, where making a block in vector registers takes two transfers and a
// byte reversal (or, while the last byte does not wrap, a byte add).
template <std::size_t N>
[[gnu::always_inline]] inline void ctr_n(const Keys& rk, Counter128& c, const std::uint8_t* in,
                                         std::uint8_t* out) noexcept {
  alignas(16) std::uint8_t blocks[N * kBlock];
#pragma GCC unroll 12
  for (std::size_t i = 0; i < N; ++i) {
    const Counter128 ci = c.plus(i);
    // One STP of the two halves, in asm so that the compiler neither
    // vectorizes the stores nor forwards them to the loads in registers.
    asm("stp %x[h], %x[l], %[m]"
        : [m] "=Ump"(*reinterpret_cast<std::uint8_t(*)[16]>(blocks + i * kBlock))
        : [h] "r"(from_be64(ci.hi)), [l] "r"(from_be64(ci.lo)));
  }
  c.add(N);
  uint8x16_t b[N];
#pragma GCC unroll 12
  for (std::size_t i = 0; i < N; ++i) b[i] = vld1q_u8(blocks + i * kBlock);
  rounds_to_last<N>(rk, b);
#pragma GCC unroll 6
  for (std::size_t i = 0; i < N; i += 2)
    store_pair(out + i * kBlock, veor3q_u8(b[i], rk[kRounds], vld1q_u8(in + i * kBlock)),
               veor3q_u8(b[i + 1], rk[kRounds], vld1q_u8(in + (i + 1) * kBlock)));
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

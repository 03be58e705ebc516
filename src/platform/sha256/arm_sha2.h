// The SHA-256 round and message-schedule steps with the ARMv8 SHA2
// instructions, shared by the arm_sha2 backend and the ARMv8 opening kernel
// (platform/fused/arm_ce_sha2.cpp), which spreads its AES rounds between
// these steps. Constant time: the instructions take no data-dependent path.
// Included only by files built with the crypto extension; everything here is
// inlined into them.
#pragma once

#include <arm_neon.h>

#include <cstdint>

#include "platform/sha256/backends.h"

namespace fq::sha256::armv8 {

// Four big-endian message words.
inline uint32x4_t load_be(const std::uint8_t* p) noexcept { return vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p))); }

// Rounds 4g .. 4g + 3 over {A,B,C,D} and {E,F,G,H}, with W[4g .. 4g+3] in
// m[g % 4], the ring of the last 16 message words; for g < 12 the step also
// turns m[g % 4] into W[4g+16 .. 4g+19] (from the groups g .. g+3 in the
// ring), once its own sum with K is taken.
//
// SHA256H overwrites {A,B,C,D}, which SHA256H2 still reads, so one of them
// works on a copy. The copy goes to SHA256H2 (mov t, abcd; sha256h abcd;
// sha256h2 efgh, t): SHA256H runs in place on the register the previous step
// wrote, and the copy is off the SHA256H-to-SHA256H chain: 82 cycles a
// block under LLVM's Neoverse models, against 98 for the order GCC 12 makes
// of the same steps in intrinsics (mov t, abcd; sha256h t; sha256h2 efgh,
// abcd), which puts the copy in front of SHA256H. The schedule works in
// place too, after the sum is taken, where the compiler would copy the words
// to start it early. Written out so that no compiler undoes it;
// sha256.step-order (tests/native) checks the compiled order.
[[gnu::always_inline]] inline void group(uint32x4_t& abcd, uint32x4_t& efgh, uint32x4_t m[4], int g) noexcept {
  const uint32x4_t k = vld1q_u32(kRound + 4 * g);
  uint32x4_t& w = m[g & 3];
  uint32x4_t wk, t;
  if (g < 12) {
    asm("add %[wk].4s, %[w].4s, %[k].4s\n\t"
        "sha256su0 %[w].4s, %[w1].4s\n\t"
        "mov %[t].16b, %[a].16b\n\t"
        "sha256h %q[a], %q[e], %[wk].4s\n\t"
        "sha256h2 %q[e], %q[t], %[wk].4s\n\t"
        "sha256su1 %[w].4s, %[w2].4s, %[w3].4s"
        : [a] "+w"(abcd), [e] "+w"(efgh), [w] "+w"(w), [wk] "=&w"(wk), [t] "=&w"(t)
        : [w1] "w"(m[(g + 1) & 3]), [w2] "w"(m[(g + 2) & 3]), [w3] "w"(m[(g + 3) & 3]), [k] "w"(k));
  } else {
    asm("add %[wk].4s, %[w].4s, %[k].4s\n\t"
        "mov %[t].16b, %[a].16b\n\t"
        "sha256h %q[a], %q[e], %[wk].4s\n\t"
        "sha256h2 %q[e], %q[t], %[wk].4s"
        : [a] "+w"(abcd), [e] "+w"(efgh), [wk] "=&w"(wk), [t] "=&w"(t)
        : [w] "w"(w), [k] "w"(k));
  }
}

// The same rounds over two independent states at once (the two-message
// form): {A,B,C,D} and {E,F,G,H} of message i in abcd[i], efgh[i], its ring
// in m[i]. The two chains share nothing, so one runs in the other's
// latency; each keeps the one-state order above (the copy in front of its
// own SHA256H2, off its SHA256H chain), and the two steps stand one after
// the other, which the cores' schedulers overlap (their instructions
// alternated one by one model the same, to the cycle). Under LLVM's
// Neoverse models two blocks take 115 cycles on N1 and N2, 112 on V2 and
// 88 on V1, against 164 one after the other: N1, N2 and V2 issue every
// SHA256H/H2/SU0/SU1 on one pipe (112 of them a pair), V1 all but SU1 (88),
// so each is at that pipe's floor.
[[gnu::always_inline]] inline void group2(uint32x4_t abcd[2], uint32x4_t efgh[2], uint32x4_t m[2][4], int g) noexcept {
  const uint32x4_t k = vld1q_u32(kRound + 4 * g);
  uint32x4_t& w0 = m[0][g & 3];
  uint32x4_t& w1 = m[1][g & 3];
  uint32x4_t wk0, wk1, t0, t1;
  if (g < 12) {
    asm("add %[wk0].4s, %[w0].4s, %[k].4s\n\t"
        "sha256su0 %[w0].4s, %[x1].4s\n\t"
        "mov %[t0].16b, %[a0].16b\n\t"
        "sha256h %q[a0], %q[e0], %[wk0].4s\n\t"
        "sha256h2 %q[e0], %q[t0], %[wk0].4s\n\t"
        "sha256su1 %[w0].4s, %[x2].4s, %[x3].4s\n\t"
        "add %[wk1].4s, %[w1].4s, %[k].4s\n\t"
        "sha256su0 %[w1].4s, %[y1].4s\n\t"
        "mov %[t1].16b, %[a1].16b\n\t"
        "sha256h %q[a1], %q[e1], %[wk1].4s\n\t"
        "sha256h2 %q[e1], %q[t1], %[wk1].4s\n\t"
        "sha256su1 %[w1].4s, %[y2].4s, %[y3].4s"
        : [a0] "+w"(abcd[0]), [e0] "+w"(efgh[0]), [w0] "+w"(w0), [wk0] "=&w"(wk0), [t0] "=&w"(t0), [a1] "+w"(abcd[1]),
          [e1] "+w"(efgh[1]), [w1] "+w"(w1), [wk1] "=&w"(wk1), [t1] "=&w"(t1)
        : [x1] "w"(m[0][(g + 1) & 3]), [x2] "w"(m[0][(g + 2) & 3]), [x3] "w"(m[0][(g + 3) & 3]),
          [y1] "w"(m[1][(g + 1) & 3]), [y2] "w"(m[1][(g + 2) & 3]), [y3] "w"(m[1][(g + 3) & 3]), [k] "w"(k));
  } else {
    asm("add %[wk0].4s, %[w0].4s, %[k].4s\n\t"
        "add %[wk1].4s, %[w1].4s, %[k].4s\n\t"
        "mov %[t0].16b, %[a0].16b\n\t"
        "sha256h %q[a0], %q[e0], %[wk0].4s\n\t"
        "sha256h2 %q[e0], %q[t0], %[wk0].4s\n\t"
        "mov %[t1].16b, %[a1].16b\n\t"
        "sha256h %q[a1], %q[e1], %[wk1].4s\n\t"
        "sha256h2 %q[e1], %q[t1], %[wk1].4s"
        : [a0] "+w"(abcd[0]), [e0] "+w"(efgh[0]), [wk0] "=&w"(wk0), [t0] "=&w"(t0), [a1] "+w"(abcd[1]),
          [e1] "+w"(efgh[1]), [wk1] "=&w"(wk1), [t1] "=&w"(t1)
        : [w0] "w"(w0), [w1] "w"(w1), [k] "w"(k));
  }
}

// The same rounds in intrinsics, in whatever order the compiler picks, and
// the schedule step beside them, for the opening kernel: there the AES
// chain bounds the loop (216 cycles for each hash block's 82 to 98), the
// hash rides in its shadow, and the written-out steps cost the chain a
// cycle a block in register shuffles (55 against 54 under LLVM's Neoverse
// models, 29 against 28 fused).
[[gnu::always_inline]] inline void rounds4_any_order(uint32x4_t& abcd, uint32x4_t& efgh, uint32x4_t msg,
                                                     int g) noexcept {
  const uint32x4_t wk = vaddq_u32(msg, vld1q_u32(kRound + 4 * g));
  const uint32x4_t abcd_in = abcd;
  abcd = vsha256hq_u32(abcd, efgh, wk);
  efgh = vsha256h2q_u32(efgh, abcd_in, wk);
}

// W[t..t+3] from the four previous groups of words, oldest first.
[[gnu::always_inline]] inline uint32x4_t schedule(uint32x4_t m0, uint32x4_t m1, uint32x4_t m2, uint32x4_t m3) noexcept {
  return vsha256su1q_u32(vsha256su0q_u32(m0, m1), m2, m3);
}

// The block's input state, kept for the feed-forward: a copy that the
// compiler cannot merge with the state itself, so that the first SHA256H
// runs in place on the state's register and the copy is made beside it;
// add_in then adds it back in that register. Left to the compiler, the
// working state was the copy, on the chain, and a copy back followed.
[[gnu::always_inline]] inline uint32x4_t keep(uint32x4_t x) noexcept {
  uint32x4_t y;
  asm("mov %[y].16b, %[x].16b" : [y] "=w"(y) : [x] "w"(x));
  return y;
}
[[gnu::always_inline]] inline void add_in(uint32x4_t& x, uint32x4_t in) noexcept {
  asm("add %[x].4s, %[x].4s, %[in].4s" : [x] "+w"(x) : [in] "w"(in));
}

}  // namespace fq::sha256::armv8

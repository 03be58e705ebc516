// The software cipher's bitsliced state and S-box circuit (soft.cpp), in a
// header of their own so that the native tests can run the circuit over
// every byte value. Private to src/platform/aes and its tests. The
// functions have internal linkage in each file that includes this, so the
// cipher's code is what it was when they lived in soft.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/aes/engine.h"

namespace fq::aes {
namespace {

using u64 = std::uint64_t;

// Bit layout. Word j of a state holds bit j of all 64 bytes of the four
// blocks. Inside a word, the byte in row r, column c of block b sits at
//
//   bit 16*r + 4*c + b        row 3 | row 2 | row 1 | row 0
//                             63..48  47..32  31..16  15..0
//
// so ShiftRows rotates each 16-bit row, and MixColumns reaches the next
// row of the same column by rotating the whole word by 16 bits.
struct Planes {
  u64 q[8];
};

constexpr u64 rotr(u64 x, int n) noexcept { return (x >> n) | (x << (64 - n)); }

// Exchanges the bits of a selected by mask << n with the bits of b
// selected by mask.
inline void swap_move(u64& a, u64& b, u64 mask, int n) noexcept {
  u64 t = ((a >> n) ^ b) & mask;
  b ^= t;
  a ^= t << n;
}

// 8x8 bit transpose inside one word: bit i of byte j <-> bit j of byte i.
inline u64 transpose8(u64 x) noexcept {
  u64 t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x ^= t ^ (t << 28);
  return x;
}

// 8x8 byte transpose across eight words: byte i of word j <-> byte j of
// word i. Its own inverse, like transpose8.
inline void transpose_bytes(u64 q[8]) noexcept {
  for (int i = 0; i < 8; i += 2) swap_move(q[i], q[i + 1], 0x00FF00FF00FF00FFull, 8);
  for (int i : {0, 1, 4, 5}) swap_move(q[i], q[i + 2], 0x0000FFFF0000FFFFull, 16);
  for (int i = 0; i < 4; ++i) swap_move(q[i], q[i + 4], 0x00000000FFFFFFFFull, 32);
}

// Position t of the layout above, as an index into the 64 input bytes.
constexpr std::size_t source_index(std::size_t t) noexcept {
  std::size_t row = t >> 4, col = (t >> 2) & 3, blk = t & 3;
  return blk * kBlock + col * 4 + row;
}

void pack(const std::uint8_t in[64], Planes& s) noexcept {
  for (std::size_t w = 0; w < 8; ++w) {
    u64 x = 0;
    for (std::size_t b = 0; b < 8; ++b) x |= u64{in[source_index(w * 8 + b)]} << (8 * b);
    s.q[w] = transpose8(x);
  }
  transpose_bytes(s.q);
}

void unpack(Planes& s, std::uint8_t out[64]) noexcept {
  transpose_bytes(s.q);
  for (std::size_t w = 0; w < 8; ++w) {
    u64 x = transpose8(s.q[w]);
    for (std::size_t b = 0; b < 8; ++b) out[source_index(w * 8 + b)] = static_cast<std::uint8_t>(x >> (8 * b));
  }
}

// The AES S-box as a Boolean circuit of 32 AND and 83 XOR/XNOR gates, from
// J. Boyar and R. Peralta, "A new combinational logic minimization
// technique with applications to cryptology" (SEA 2010). x0 is the most
// significant bit.
void sbox(u64 q[8]) noexcept {
  const u64 x0 = q[7], x1 = q[6], x2 = q[5], x3 = q[4], x4 = q[3], x5 = q[2], x6 = q[1], x7 = q[0];

  // Top linear layer.
  const u64 y14 = x3 ^ x5;
  const u64 y13 = x0 ^ x6;
  const u64 y9 = x0 ^ x3;
  const u64 y8 = x0 ^ x5;
  const u64 t0 = x1 ^ x2;
  const u64 y1 = t0 ^ x7;
  const u64 y4 = y1 ^ x3;
  const u64 y12 = y13 ^ y14;
  const u64 y2 = y1 ^ x0;
  const u64 y5 = y1 ^ x6;
  const u64 y3 = y5 ^ y8;
  const u64 t1 = x4 ^ y12;
  const u64 y15 = t1 ^ x5;
  const u64 y20 = t1 ^ x1;
  const u64 y6 = y15 ^ x7;
  const u64 y10 = y15 ^ t0;
  const u64 y11 = y20 ^ y9;
  const u64 y7 = x7 ^ y11;
  const u64 y17 = y10 ^ y11;
  const u64 y19 = y10 ^ y8;
  const u64 y16 = t0 ^ y11;
  const u64 y21 = y13 ^ y16;
  const u64 y18 = x0 ^ y16;

  // Non-linear middle: inversion in GF(2^4)^2.
  const u64 t2 = y12 & y15;
  const u64 t3 = y3 & y6;
  const u64 t4 = t3 ^ t2;
  const u64 t5 = y4 & x7;
  const u64 t6 = t5 ^ t2;
  const u64 t7 = y13 & y16;
  const u64 t8 = y5 & y1;
  const u64 t9 = t8 ^ t7;
  const u64 t10 = y2 & y7;
  const u64 t11 = t10 ^ t7;
  const u64 t12 = y9 & y11;
  const u64 t13 = y14 & y17;
  const u64 t14 = t13 ^ t12;
  const u64 t15 = y8 & y10;
  const u64 t16 = t15 ^ t12;
  const u64 t17 = t4 ^ t14;
  const u64 t18 = t6 ^ t16;
  const u64 t19 = t9 ^ t14;
  const u64 t20 = t11 ^ t16;
  const u64 t21 = t17 ^ y20;
  const u64 t22 = t18 ^ y19;
  const u64 t23 = t19 ^ y21;
  const u64 t24 = t20 ^ y18;

  const u64 t25 = t21 ^ t22;
  const u64 t26 = t21 & t23;
  const u64 t27 = t24 ^ t26;
  const u64 t28 = t25 & t27;
  const u64 t29 = t28 ^ t22;
  const u64 t30 = t23 ^ t24;
  const u64 t31 = t22 ^ t26;
  const u64 t32 = t31 & t30;
  const u64 t33 = t32 ^ t24;
  const u64 t34 = t23 ^ t33;
  const u64 t35 = t27 ^ t33;
  const u64 t36 = t24 & t35;
  const u64 t37 = t36 ^ t34;
  const u64 t38 = t27 ^ t36;
  const u64 t39 = t29 & t38;
  const u64 t40 = t25 ^ t39;

  const u64 t41 = t40 ^ t37;
  const u64 t42 = t29 ^ t33;
  const u64 t43 = t29 ^ t40;
  const u64 t44 = t33 ^ t37;
  const u64 t45 = t42 ^ t41;
  const u64 z0 = t44 & y15;
  const u64 z1 = t37 & y6;
  const u64 z2 = t33 & x7;
  const u64 z3 = t43 & y16;
  const u64 z4 = t40 & y1;
  const u64 z5 = t29 & y7;
  const u64 z6 = t42 & y11;
  const u64 z7 = t45 & y17;
  const u64 z8 = t41 & y10;
  const u64 z9 = t44 & y12;
  const u64 z10 = t37 & y3;
  const u64 z11 = t33 & y4;
  const u64 z12 = t43 & y13;
  const u64 z13 = t40 & y5;
  const u64 z14 = t29 & y2;
  const u64 z15 = t42 & y9;
  const u64 z16 = t45 & y14;
  const u64 z17 = t41 & y8;

  // Bottom linear layer, with the affine constant folded into XNORs.
  const u64 t46 = z15 ^ z16;
  const u64 t47 = z10 ^ z11;
  const u64 t48 = z5 ^ z13;
  const u64 t49 = z9 ^ z10;
  const u64 t50 = z2 ^ z12;
  const u64 t51 = z2 ^ z5;
  const u64 t52 = z7 ^ z8;
  const u64 t53 = z0 ^ z3;
  const u64 t54 = z6 ^ z7;
  const u64 t55 = z16 ^ z17;
  const u64 t56 = z12 ^ t48;
  const u64 t57 = t50 ^ t53;
  const u64 t58 = z4 ^ t46;
  const u64 t59 = z3 ^ t54;
  const u64 t60 = t46 ^ t57;
  const u64 t61 = z14 ^ t57;
  const u64 t62 = t52 ^ t58;
  const u64 t63 = t49 ^ t58;
  const u64 t64 = z4 ^ t59;
  const u64 t65 = t61 ^ t62;
  const u64 t66 = z1 ^ t63;
  const u64 s0 = t59 ^ t63;
  const u64 s6 = t56 ^ ~t62;
  const u64 s7 = t48 ^ ~t60;
  const u64 t67 = t64 ^ t65;
  const u64 s3 = t53 ^ t66;
  const u64 s4 = t51 ^ t66;
  const u64 s5 = t47 ^ t65;
  const u64 s1 = t64 ^ ~s3;
  const u64 s2 = t55 ^ ~t67;

  q[7] = s0;
  q[6] = s1;
  q[5] = s2;
  q[4] = s3;
  q[3] = s4;
  q[2] = s5;
  q[1] = s6;
  q[0] = s7;
}

// y -> A^-1(y ^ 0x63): rotations by 1, 3 and 6, then ^ 0x05.
inline void inv_affine(u64 q[8]) noexcept {
  u64 r[8];
  for (int i = 0; i < 8; ++i) r[i] = q[(i + 7) & 7] ^ q[(i + 5) & 7] ^ q[(i + 2) & 7];
  r[0] = ~r[0];
  r[2] = ~r[2];
  for (int i = 0; i < 8; ++i) q[i] = r[i];
}

// S^-1(y) = G(S(G(y))) with G(y) = A^-1(y ^ 0x63): G(S(z)) is the field
// inverse of z, and G(y) is the input whose inverse S^-1(y) is.
inline void inv_sbox(u64 q[8]) noexcept {
  inv_affine(q);
  sbox(q);
  inv_affine(q);
}

}  // namespace
}  // namespace fq::aes

// The AArch64 model's driver (tools/armmodel.py): runs one kernel of one
// backend over N blocks of 16 bytes, for qemu to log the executed blocks.
//   fq KIND BACKEND N   KIND: c (CTR), e / d (IGE encrypt / decrypt),
//                       s (SHA-256, N / 4 blocks of 64), p (the two-
//                       message form: compress2 over two messages of
//                       N / 8 blocks of 64 each), f (the opening
//                       kernel: IGE decrypt and SHA-256 in one loop),
//                       k (N key expansions, both directions)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/aes/backends.h"
#include "platform/fused/backends.h"
#include "platform/sha256/backends.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::size_t n = std::strtoul(argv[3], nullptr, 10);
  const fq::aes::Backend* e = nullptr;
  for (const auto& a : fq::aes::compiled())
    if (std::strcmp(a.backend->name, argv[2]) == 0) e = a.backend;
  if (e == nullptr) {
    std::fprintf(stderr, "no AES backend %s\n", argv[2]);
    return 2;
  }
  static fq::aes::KeySchedule ks;
  std::uint8_t key[32] = {1}, iv[32] = {3}, ctr[16] = {}, prefix[32] = {};
  std::uint32_t st[8] = {5}, st2[8] = {7};
  std::vector<std::uint8_t> a(16 * n + 64, 90), b(a);
  e->expand(ks, key);
  switch (argv[1][0]) {
    case 'c':
      e->ctr_xor(ks, ctr, a.data(), a.data(), n / e->group_blocks);
      break;
    case 'e':
      e->ige_encrypt(ks, iv, a.data(), n);
      break;
    case 'd':
      e->ige_decrypt(ks, iv, a.data(), n);
      break;
    case 's':
      fq::sha256::kArmSha2Backend.compress(st, a.data(), n / 4);
      break;
    case 'p':
      fq::sha256::kArmSha2Backend.compress2(st, a.data(), st2, b.data(), n / 8);
      break;
    case 'f':
      fq::fused::kArmCeSha2Kernel.decrypt_and_hash(ks, iv, prefix, a.data(), b.data(), n, st);
      break;
    case 'k':
      for (std::size_t i = 0; i < n; ++i) {
        key[i & 31] ^= ks.bytes[i & 255];  // each key from the last schedule, so no two calls are alike
        e->expand(ks, key);
      }
      break;
    default:
      return 2;
  }
  return (a[0] ^ b[0] ^ st[0] ^ st2[0]) & 0;
}

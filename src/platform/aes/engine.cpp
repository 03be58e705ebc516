// Engine teardown, the generic IGE and CTR kernels built on a backend's
// block operations, and the 128-bit counter step. Chaining values and
// keystream kept on the stack are wiped before returning.
#include "platform/aes/engine.h"

#include <cstring>

#include "platform/secret.h"

namespace fq::aes {
namespace {

std::uint64_t load_be64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void store_be64(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

void xor16(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b) noexcept {
  for (std::size_t i = 0; i < kBlock; ++i) dst[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
}

}  // namespace

Engine::~Engine() { secure_wipe(&ks_, sizeof ks_); }

void counter_add(std::uint8_t counter[kBlock], std::uint64_t n) noexcept {
  std::uint64_t hi = load_be64(counter);
  std::uint64_t lo = load_be64(counter + 8);
  std::uint64_t sum = lo + n;
  hi += sum < lo ? 1 : 0;
  store_be64(counter, hi);
  store_be64(counter + 8, sum);
}

void generic_ige_encrypt(const Backend& b, const KeySchedule& ks, const std::uint8_t iv[32], std::uint8_t* data,
                         std::size_t nblocks) noexcept {
  // c = C[i-1], p = P[i-1], x = the cipher input, cur = P[i] as read.
  alignas(16) std::uint8_t st[4][kBlock];
  std::uint8_t* c = st[0];
  std::uint8_t* p = st[1];
  std::uint8_t* x = st[2];
  std::uint8_t* cur = st[3];
  std::memcpy(c, iv, kBlock);
  std::memcpy(p, iv + kBlock, kBlock);
  for (std::size_t i = 0; i < nblocks; ++i, data += kBlock) {
    std::memcpy(cur, data, kBlock);
    xor16(x, cur, c);
    b.encrypt_block(ks, x, x);
    xor16(data, x, p);
    std::memcpy(c, data, kBlock);
    std::memcpy(p, cur, kBlock);
  }
  secure_wipe(st, sizeof st);
}

void generic_ige_decrypt(const Backend& b, const KeySchedule& ks, const std::uint8_t iv[32], std::uint8_t* data,
                         std::size_t nblocks) noexcept {
  alignas(16) std::uint8_t st[4][kBlock];
  std::uint8_t* c = st[0];
  std::uint8_t* p = st[1];
  std::uint8_t* x = st[2];
  std::uint8_t* cur = st[3];
  std::memcpy(c, iv, kBlock);
  std::memcpy(p, iv + kBlock, kBlock);
  for (std::size_t i = 0; i < nblocks; ++i, data += kBlock) {
    std::memcpy(cur, data, kBlock);
    xor16(x, cur, p);
    b.decrypt_block(ks, x, x);
    xor16(data, x, c);
    std::memcpy(p, data, kBlock);
    std::memcpy(c, cur, kBlock);
  }
  secure_wipe(st, sizeof st);
}

void generic_ctr_xor(const Backend& b, const KeySchedule& ks, std::uint8_t counter[kBlock], std::uint8_t* data,
                     std::size_t ngroups) noexcept {
  const std::size_t w = b.width;
  alignas(64) std::uint8_t stream[kMaxWidth * kBlock];
  for (std::size_t g = 0; g < ngroups; ++g) {
    for (std::size_t k = 0; k < w; ++k) {
      std::memcpy(stream + k * kBlock, counter, kBlock);
      counter_add(counter, 1);
    }
    b.encrypt_blocks(ks, stream, stream);
    for (std::size_t i = 0; i < w * kBlock; ++i) data[i] ^= stream[i];
    data += w * kBlock;
  }
  secure_wipe(stream, sizeof stream);
}

}  // namespace fq::aes

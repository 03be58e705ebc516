// Engine teardown, the generic IGE and CTR kernels built on a backend's
// block operations, and the 128-bit counter step. Chaining values and
// keystream kept on the stack are wiped before returning.
#include "platform/aes/engine.h"

#include <bit>
#include <cstring>

#include "platform/secret.h"

namespace fq::aes {
namespace {

// The counter halves as native integers.
std::uint64_t load_be64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

std::uint64_t to_be64(std::uint64_t v) noexcept {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

void xor16(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b) noexcept {
  for (std::size_t i = 0; i < kBlock; ++i) dst[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
}

}  // namespace

Engine::~Engine() { secure_wipe(&ks_, sizeof ks_); }

// The counter is written back with one 16-byte store: callers load it as
// one 16-byte block right after, and a load that spans two smaller stores
// cannot be forwarded from them, so it would wait for the previous cipher
// call to retire.
void counter_add(std::uint8_t counter[kBlock], std::uint64_t n) noexcept {
  using U64x2 = std::uint64_t __attribute__((vector_size(16)));
  std::uint64_t hi = load_be64(counter);
  std::uint64_t lo = load_be64(counter + 8);
  std::uint64_t sum = lo + n;
  hi += sum < lo ? 1 : 0;
  const U64x2 v = {to_be64(hi), to_be64(sum)};
  std::memcpy(counter, &v, sizeof v);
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

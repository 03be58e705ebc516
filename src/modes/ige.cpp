// The generic IGE chains, and one IGE operation per call. Chaining values
// kept on the stack are wiped before returning.
#include "modes/ige.h"

namespace fq::modes {

namespace {

void xor16(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b) noexcept {
  for (std::size_t i = 0; i < aes::kBlock; ++i) dst[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
}

// Both directions are one chain: each block's input is XORed with one
// chaining value before the block operation and its output with the other,
// and the two are then the block's result and its input as read. Encryption
// starts them at C[-1] and P[-1] (the IV's first and second halves),
// decryption at P[-1] and C[-1].
template <bool Encrypt>
void generic_ige(const aes::Backend& b, const aes::KeySchedule& ks, IgeIv iv, std::uint8_t* data,
                 std::size_t nblocks) noexcept {
  constexpr std::size_t kBlock = aes::kBlock;
  // before/after = the values XORed before and after the block operation,
  // x = the cipher input, cur = the block as read.
  alignas(16) std::uint8_t st[4][kBlock];
  std::uint8_t* before = st[0];
  std::uint8_t* after = st[1];
  std::uint8_t* x = st[2];
  std::uint8_t* cur = st[3];
  std::memcpy(before, iv.data() + (Encrypt ? 0 : kBlock), kBlock);
  std::memcpy(after, iv.data() + (Encrypt ? kBlock : 0), kBlock);
  for (std::size_t i = 0; i < nblocks; ++i, data += kBlock) {
    std::memcpy(cur, data, kBlock);
    xor16(x, cur, before);
    if constexpr (Encrypt) {
      b.encrypt_block(ks, x, x);
    } else {
      b.decrypt_block(ks, x, x);
    }
    xor16(data, x, after);
    std::memcpy(before, data, kBlock);
    std::memcpy(after, cur, kBlock);
  }
  secure_wipe(st, sizeof st);
}

}  // namespace

void generic_ige_encrypt(const aes::Backend& b, const aes::KeySchedule& ks, IgeIv iv, std::uint8_t* data,
                         std::size_t nblocks) noexcept {
  generic_ige<true>(b, ks, iv, data, nblocks);
}

void generic_ige_decrypt(const aes::Backend& b, const aes::KeySchedule& ks, IgeIv iv, std::uint8_t* data,
                         std::size_t nblocks) noexcept {
  generic_ige<false>(b, ks, iv, data, nblocks);
}

void ige_encrypt_in_place(Key key, IgeIv iv, std::uint8_t* data, std::size_t n) noexcept {
  if (n < aes::kBlock) return;
  const aes::Engine engine(key);
  ige_encrypt(engine, iv, data, n / aes::kBlock);
}

void ige_decrypt_in_place(Key key, IgeIv iv, std::uint8_t* data, std::size_t n) noexcept {
  if (n < aes::kBlock) return;
  const aes::Engine engine(key);
  ige_decrypt(engine, iv, data, n / aes::kBlock);
}

namespace {

// 4 KiB: the chunk's plaintext and ciphertext both stay in L1.
constexpr std::size_t kCopyChunkBlocks = 256;

template <bool Encrypt>
void ige_copy(Key key, IgeIv iv, const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept {
  const std::size_t whole = n / aes::kBlock;
  const std::size_t tail = n % aes::kBlock;
  if (tail) std::memcpy(out + 16 * whole, in + 16 * whole, tail);
  if (whole == 0) return;
  const aes::Engine engine(key);
  if constexpr (Encrypt) {
    ige_encrypt_chunked(engine, iv, in, out, whole, kCopyChunkBlocks);
  } else {
    ige_decrypt_chunked(engine, iv, in, out, whole, kCopyChunkBlocks, [](const std::uint8_t*, std::size_t) {});
  }
}

}  // namespace

void ige_encrypt_copy(Key key, IgeIv iv, const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept {
  ige_copy<true>(key, iv, in, out, n);
}

void ige_decrypt_copy(Key key, IgeIv iv, const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept {
  ige_copy<false>(key, iv, in, out, n);
}

}  // namespace fq::modes

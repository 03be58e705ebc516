// AES-256 in IGE mode: the chain over whole 16-byte blocks in place. The
// tail (length mod 16) is neither read nor written; the IV is not changed.
// iv is C[-1] (bytes 0..15) followed by P[-1] (bytes 16..31).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/aes/engine.h"
#include "platform/secret.h"
#include "runtime/copy.h"

namespace fq::modes {

using Key = std::span<const std::uint8_t, 32>;
using IgeIv = std::span<const std::uint8_t, 32>;

// The chains on a backend's single-block operations, for a backend without
// chain kernels of its own (and for tests, which compare the two).
void generic_ige_encrypt(const aes::Backend& b, const aes::KeySchedule& ks, IgeIv iv, std::uint8_t* data,
                         std::size_t nblocks) noexcept;
void generic_ige_decrypt(const aes::Backend& b, const aes::KeySchedule& ks, IgeIv iv, std::uint8_t* data,
                         std::size_t nblocks) noexcept;

// IGE over nblocks whole blocks under an expanded key: the backend's chain
// kernel where it has one, else the generic chain; one cipher call per
// block in chain order, since every block depends on the one before.
inline void ige_encrypt(const aes::Engine& e, IgeIv iv, std::uint8_t* data, std::size_t nblocks) noexcept {
  if (const auto kernel = e.backend().ige_encrypt) {
    kernel(e.schedule(), iv.data(), data, nblocks);
  } else {
    generic_ige_encrypt(e.backend(), e.schedule(), iv, data, nblocks);
  }
}
inline void ige_decrypt(const aes::Engine& e, IgeIv iv, std::uint8_t* data, std::size_t nblocks) noexcept {
  if (const auto kernel = e.backend().ige_decrypt) {
    kernel(e.schedule(), iv.data(), data, nblocks);
  } else {
    generic_ige_decrypt(e.backend(), e.schedule(), iv, data, nblocks);
  }
}

// ige_decrypt of the blocks at in into out in chunks of chunk_blocks, each
// chunk copied to out first when the two differ (in and out are the same
// buffer or do not overlap), calling hook(chunk, bytes) on each chunk's
// plaintext right after it is made, while it is still in L1. The chain
// carries across chunks through C[-1] || P[-1], kept wiped.
template <class Hook>
void ige_decrypt_chunked(const aes::Engine& e, IgeIv iv_in, const std::uint8_t* in, std::uint8_t* out,
                         std::size_t nblocks, std::size_t chunk_blocks, Hook&& hook) noexcept {
  Secret<32> iv;
  std::memcpy(iv.data(), iv_in.data(), 32);
  while (nblocks) {
    const std::size_t m = nblocks < chunk_blocks ? nblocks : chunk_blocks;
    std::uint8_t last_cipher[16];
    std::memcpy(last_cipher, in + 16 * (m - 1), 16);
    if (out != in) copy_bytes(out, in, 16 * m);
    ige_decrypt(e, iv.span(), out, m);
    hook(static_cast<const std::uint8_t*>(out), 16 * m);
    std::memcpy(iv.data(), last_cipher, 16);
    std::memcpy(iv.data() + 16, out + 16 * (m - 1), 16);
    in += 16 * m;
    out += 16 * m;
    nblocks -= m;
  }
}

// ige_encrypt in the same chunks (without a hook): the chain carries
// through the last ciphertext block made and the last plaintext block read.
inline void ige_encrypt_chunked(const aes::Engine& e, IgeIv iv_in, const std::uint8_t* in, std::uint8_t* out,
                                std::size_t nblocks, std::size_t chunk_blocks) noexcept {
  Secret<32> iv;
  std::memcpy(iv.data(), iv_in.data(), 32);
  while (nblocks) {
    const std::size_t m = nblocks < chunk_blocks ? nblocks : chunk_blocks;
    Secret<16> last_plain;
    std::memcpy(last_plain.data(), in + 16 * (m - 1), 16);
    if (out != in) copy_bytes(out, in, 16 * m);
    ige_encrypt(e, iv.span(), out, m);
    std::memcpy(iv.data(), out + 16 * (m - 1), 16);
    std::memcpy(iv.data() + 16, last_plain.data(), 16);
    in += 16 * m;
    out += 16 * m;
    nblocks -= m;
  }
}

// One operation over a buffer of n bytes: expands the key once and wipes
// it at the end.
void ige_encrypt_in_place(Key key, IgeIv iv, std::uint8_t* data, std::size_t n) noexcept;
void ige_decrypt_in_place(Key key, IgeIv iv, std::uint8_t* data, std::size_t n) noexcept;
// The same from n bytes at in into n bytes at out (the two do not overlap),
// in chunks that stay in L1; the tail is copied over unchanged, so out ends
// as the in-place operation would leave a copy of in.
void ige_encrypt_copy(Key key, IgeIv iv, const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept;
void ige_decrypt_copy(Key key, IgeIv iv, const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept;

}  // namespace fq::modes

// IGE through the engine's chained kernels: one cipher call per block, in
// chain order, since every block depends on the one before.
#include "modes/ige.h"

#include "platform/aes/engine.h"

namespace fq::modes {

void ige_encrypt_in_place(const std::uint8_t key[32], const std::uint8_t iv[32], std::uint8_t* data,
                          std::size_t n) noexcept {
  if (n < aes::kBlock) return;
  aes::Engine engine(key);
  engine.ige_encrypt(iv, data, n / aes::kBlock);
}

void ige_decrypt_in_place(const std::uint8_t key[32], const std::uint8_t iv[32], std::uint8_t* data,
                          std::size_t n) noexcept {
  if (n < aes::kBlock) return;
  aes::Engine engine(key);
  engine.ige_decrypt(iv, data, n / aes::kBlock);
}

}  // namespace fq::modes

// Entry points of the AES-NI backend that the VAES backend shares: the
// schedule layout below, single blocks and the serial IGE kernels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/aes/engine.h"

namespace fq::aes::aesni {

// Schedule layout: encryption round keys at byte 0, the decryption keys of
// the equivalent inverse cipher at byte 256 (15 x 16 bytes each).
inline constexpr std::size_t kEncOffset = 0;
inline constexpr std::size_t kDecOffset = 256;

void expand(KeySchedule& ks, const std::uint8_t key[kKey]) noexcept;
void encrypt_block(const KeySchedule& ks, const std::uint8_t in[kBlock], std::uint8_t out[kBlock]) noexcept;
void decrypt_block(const KeySchedule& ks, const std::uint8_t in[kBlock], std::uint8_t out[kBlock]) noexcept;
void ige_encrypt(const KeySchedule& ks, const std::uint8_t iv[32], std::uint8_t* data, std::size_t nblocks) noexcept;
void ige_decrypt(const KeySchedule& ks, const std::uint8_t iv[32], std::uint8_t* data, std::size_t nblocks) noexcept;

}  // namespace fq::aes::aesni

// AES-256 in IGE mode over the whole 16-byte blocks of a buffer, in place.
// The tail (length mod 16) is neither read nor written; the IV is not
// changed. Each operation expands the key once and wipes it at the end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fq::modes {

// iv is C[-1] (bytes 0..15) followed by P[-1] (bytes 16..31).
void ige_encrypt_in_place(const std::uint8_t key[32], const std::uint8_t iv[32], std::uint8_t* data,
                          std::size_t n) noexcept;
void ige_decrypt_in_place(const std::uint8_t key[32], const std::uint8_t iv[32], std::uint8_t* data,
                          std::size_t n) noexcept;

}  // namespace fq::modes

// The MTProto 2.0 message key schedule: msg_key of a plaintext, and the
// per-message AES-256 key and IGE IV. Pure functions; intermediate digests
// are wiped before they return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fq::envelope {

inline constexpr std::size_t kAuthKey = 256;
inline constexpr std::size_t kAuthKeyId = 8;
inline constexpr std::size_t kMsgKey = 16;
inline constexpr std::size_t kSessionId = 8;

// The offset x into the auth key that selects the bytes each side mixes in.
enum class Direction : std::uint8_t { outgoing = 0, incoming = 8 };

using AuthKey = std::span<const std::uint8_t, kAuthKey>;

// msg_key = SHA-256(auth_key[88+x, 120+x) || plaintext)[8, 24).
void derive_msg_key(AuthKey auth_key, Direction dir, const std::uint8_t* plaintext, std::size_t n,
                    std::uint8_t out[kMsgKey]) noexcept;

// A = SHA-256(msg_key || auth_key[x, x+36)), B = SHA-256(auth_key[40+x, 76+x) || msg_key);
// key = A[0,8) || B[8,24) || A[24,32); iv = B[0,8) || A[8,24) || B[24,32).
void derive_aes_key_iv(AuthKey auth_key, const std::uint8_t* msg_key, std::size_t msg_key_len, Direction dir,
                       std::span<std::uint8_t, 32> key, std::span<std::uint8_t, 32> iv) noexcept;

}  // namespace fq::envelope

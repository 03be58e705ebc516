// Key derivation over the shared SHA-256; digests live in wiped holders.
#include "envelope/kdf.h"

#include <cstring>

#include "platform/secret.h"
#include "platform/sha256/sha256.h"

namespace fq::envelope {

// n has to cover the padding too: run_pack_job hashes the whole padded plaintext before encrypting
// it in place, and run_open_job hashes everything it decrypted.
void derive_msg_key(AuthKey auth_key, Direction dir, const std::uint8_t* plaintext, std::size_t n,
                    std::uint8_t out[kMsgKey]) noexcept {
  const std::size_t x = static_cast<std::size_t>(dir);
  Secret<32> d;
  sha256::digest2(auth_key.data() + 88 + x, 32, plaintext, n, d.data());
  std::memcpy(out, d.data() + 8, kMsgKey);
}

void derive_aes_key_iv(AuthKey auth_key, const std::uint8_t* msg_key, std::size_t msg_key_len, Direction dir,
                       std::span<std::uint8_t, 32> key_out, std::span<std::uint8_t, 32> iv_out) noexcept {
  std::uint8_t* key = key_out.data();
  std::uint8_t* iv = iv_out.data();
  const std::size_t x = static_cast<std::size_t>(dir);
  Secret<32> a, b;
  // A and B are independent: hashed side by side where the backend can.
  sha256::digest2_pair({msg_key, msg_key_len, auth_key.data() + x, 36},
                       {auth_key.data() + 40 + x, 36, msg_key, msg_key_len}, a.data(), b.data());
  // In 8-byte pieces, each forwarded from one store of the digests.
  const auto piece = [](std::uint8_t* to, const Secret<32>& from, std::size_t at) {
    std::memcpy(to, from.data() + at, 8);
  };
  piece(key, a, 0);
  piece(key + 8, b, 8);
  piece(key + 16, b, 16);
  piece(key + 24, a, 24);
  piece(iv, b, 0);
  piece(iv + 8, a, 8);
  piece(iv + 16, a, 16);
  piece(iv + 24, b, 24);
}

}  // namespace fq::envelope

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
  sha256::digest2(msg_key, msg_key_len, auth_key.data() + x, 36, a.data());
  // The auth key part comes first here but second in a, and the order changes the digest. For
  // incoming, x = 8 and this reads bytes 48 to 83.
  sha256::digest2(auth_key.data() + 40 + x, 36, msg_key, msg_key_len, b.data());
  // Each piece keeps the offset it had in its digest, and the IV takes exactly the bytes the key
  // leaves over.
  std::memcpy(key, a.data(), 8);
  std::memcpy(key + 8, b.data() + 8, 16);
  std::memcpy(key + 24, a.data() + 24, 8);
  std::memcpy(iv, b.data(), 8);
  std::memcpy(iv + 8, a.data() + 8, 16);
  std::memcpy(iv + 24, b.data() + 24, 8);
}

}  // namespace fq::envelope

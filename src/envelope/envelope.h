// The MTProto 2.0 message envelope:
//
//   envelope:  auth_key_id (8) | msg_key (16) | AES-256-IGE(plaintext)
//   plaintext: salt (8) | session_id (8) | msg_id (8) | seq_no (4) |
//              body length (4) | body (L) | random padding (12..27)
//
// Integers are little-endian. The jobs here touch no Python object, so they
// may run detached from the interpreter: they work on their own copies of
// the keys (wiped), the thread's buffer, and, for the opening job, the
// caller's immutable bytes, which the caller keeps alive for the call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "envelope/kdf.h"
#include "platform/fused/fused.h"
#include "platform/secret.h"

namespace fq::envelope {

inline constexpr std::size_t kHeader = 24;       // auth_key_id + msg_key
inline constexpr std::size_t kPlainHeader = 32;  // salt .. body length

// P: the smallest multiple of 16 that is at least L + 44.
constexpr std::size_t padded_length(std::size_t body_len) noexcept { return (body_len + 59) & ~std::size_t{15}; }

// Everything the encryption step of pack_message needs.
struct PackJob {
  std::uint8_t* buffer;  // the whole envelope, plaintext already at offset 24
  std::size_t padded;    // P
  Secret<kAuthKey> auth_key;
  std::uint8_t auth_key_id[kAuthKeyId];
};

// msg_key over the plaintext, key and IV from it, IGE in place, then the
// auth_key_id and msg_key in front.
void run_pack_job(PackJob& job) noexcept;

// Everything the opening step of unpack_message needs.
struct OpenJob {
  std::uint8_t* buffer;  // E bytes: the decrypted part is made here
  std::size_t size;      // E
  Secret<kAuthKey> auth_key;
  std::uint8_t msg_key[kMsgKey];
  // Only an 8-byte session_id can match, so only that much is kept.
  bool session_id_is_8;
  std::uint8_t session_id[kSessionId];
  Direction direction;
  // The encrypted part, read where it lies (the caller's immutable bytes,
  // kept alive for the call) and decrypted into buffer; null when buffer
  // already holds it, to be decrypted in place.
  const std::uint8_t* encrypted = nullptr;
  // The kernel that decrypts and hashes in one loop: the one for the
  // selected engines, or null where there is none (in chunks then).
  // Results are the same on every path.
  const fused::Kernel* kernel = fused::selected();
};

struct OpenResult {
  const char* error;  // null on success, else the ValueError text
  std::int64_t msg_id;
  std::int32_t seq_no;
  std::int32_t body_len;
  // E - 16: the decrypted bytes after the salt and session_id fields.
  std::int32_t after_session_id;
};

// Decrypts and hashes through the job's kernel, else in chunks.
OpenResult run_open_job(OpenJob& job) noexcept;

}  // namespace fq::envelope

// Packing and opening jobs. The msg_key comparison is constant time; the
// checks after it run on a plaintext that has already been authenticated.
#include "envelope/envelope.h"

#include <cstring>

#include "modes/ige.h"
#include "platform/endian.h"
#include "platform/fused/fused.h"
#include "platform/sha256/sha256.h"

namespace fq::envelope {

void run_pack_job(PackJob& job) noexcept {
  AuthKey ak(job.auth_key.data(), kAuthKey);
  std::uint8_t* plain = job.buffer + kHeader;
  std::uint8_t msg_key[kMsgKey];
  derive_msg_key(ak, Direction::outgoing, plain, job.padded, msg_key);
  Secret<32> key, iv;
  derive_aes_key_iv(ak, msg_key, kMsgKey, Direction::outgoing, key.span(), iv.span());
  modes::ige_encrypt_in_place(key.span(), iv.span(), plain, job.padded);
  std::memcpy(job.buffer, job.auth_key_id, kAuthKeyId);
  std::memcpy(job.buffer + kAuthKeyId, msg_key, kMsgKey);
}

OpenResult run_open_job(OpenJob& job) noexcept {
  OpenResult r{};
  const fused::Kernel* const kernel = job.kernel;
  AuthKey ak(job.auth_key.data(), kAuthKey);
  const std::size_t e = job.size;
  const std::size_t x = static_cast<std::size_t>(job.direction);
  const std::uint8_t* in = job.encrypted != nullptr ? job.encrypted : job.buffer;
  Secret<32> key, iv;
  derive_aes_key_iv(ak, job.msg_key, kMsgKey, job.direction, key.span(), iv.span());
  if (e < 32) {
    // Too short to hold the header: decrypt as always, then refuse.
    if (in != job.buffer && e != 0) std::memcpy(job.buffer, in, e);
    modes::ige_decrypt_in_place(key.span(), iv.span(), job.buffer, e);
    r.error = "msg_key mismatch";
    return r;
  }
  const std::uint8_t* prefix = ak.data() + 88 + x;
  const std::size_t whole = e / 16;
  // The tail stays as received.
  if (in != job.buffer) std::memcpy(job.buffer + 16 * whole, in + 16 * whole, e - 16 * whole);
  sha256::Hasher h;
  if (kernel != nullptr) {
    // One loop for both chains over the whole 64-byte blocks of the hash
    // input; the few plaintext bytes after them are hashed here. The kernel
    // is reached through its own selector, not through modes/: it reads the
    // AES schedule in its layout and the SHA-256 state directly, so it
    // cannot be built from the IGE chain and the hasher. The engine is the
    // layout's base backend, whose key setup writes nothing the kernel
    // does not read.
    const aes::Engine engine(key.span(), *kernel->layout->base);
    kernel->decrypt_and_hash(engine.schedule(), iv.data(), prefix, in, job.buffer, whole, h.chaining_state());
    const std::size_t hashed = 64 * fused::hashed_blocks(whole);
    h.count_compressed(hashed);
    h.update(job.buffer + (hashed - fused::kPrefix), 16 * whole + fused::kPrefix - hashed);
  } else {
    // Each chunk is hashed right behind its decryption, while it is still
    // in L1.
    constexpr std::size_t kChunkBlocks = 256;  // 4 KiB
    h.update(prefix, fused::kPrefix);
    const aes::Engine engine(key.span());
    modes::ige_decrypt_chunked(engine, iv.span(), in, job.buffer, whole, kChunkBlocks,
                               [&h](const std::uint8_t* chunk, std::size_t n) { h.update(chunk, n); });
  }
  h.update(job.buffer + 16 * whole, e - 16 * whole);
  Secret<32> digest;
  h.finish(digest.data());
  if (!equal16_ct(digest.data() + 8, job.msg_key)) {
    r.error = "msg_key mismatch";
    return r;
  }
  const std::uint8_t* p = job.buffer;
  if (!job.session_id_is_8 || std::memcmp(p + 8, job.session_id, kSessionId) != 0) {
    r.error = "session_id mismatch";
    return r;
  }
  const std::int32_t n = load_le<std::int32_t>(p + 28);
  if (n < 0) {
    r.error = "negative body length";
    return r;
  }
  if (static_cast<std::size_t>(n) + 32 > e) {
    r.error = "body length exceeds decrypted data";
    return r;
  }
  r.msg_id = load_le<std::int64_t>(p + 16);
  r.seq_no = load_le<std::int32_t>(p + 24);
  r.body_len = n;
  r.after_session_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(e - 16));
  return r;
}

}  // namespace fq::envelope

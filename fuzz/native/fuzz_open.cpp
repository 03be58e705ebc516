// Fuzz target: the opening step of unpack_message (run_open_job) on hostile
// envelopes. Half of the inputs are sealed by the harness first, so that the
// checks behind the msg_key (session_id, body length bounds) are reached.
//
// Input: flags (1 byte), a position byte, then
//   raw mode:    msg_key (16) | encrypted part (the rest)
//   sealed mode: a plaintext (the rest), which the harness may fix up and
//                then encrypts under the msg_key it derives from it
// flags: bit 0 incoming; bit 1 sealed; bit 2 write the right session_id;
//        bit 3 clamp the body length into range; bit 4 the caller's
//        session_id is not 8 bytes; bit 5 flip one byte after sealing.
//
// Every result is compared with a plain model of the checks (IGE written
// out from its formula over single-block calls, the software SHA-256 in
// one piece; the job decrypts in chunks with the selected engine's fused
// kernel and hashes as it goes), and, for sealed inputs, with the outcome
// that the plaintext itself dictates.
#include <cstdint>
#include <cstring>
#include <vector>

#include "envelope/envelope.h"
#include "input.h"
#include "platform/aes/backends.h"
#include "platform/aes/engine.h"
#include "platform/sha256/backends.h"
#include "platform/sha256/sha256.h"

namespace {

using fq::envelope::Direction;
using fq::envelope::OpenResult;

constexpr std::uint8_t kSessionId[8] = {'f', 'q', 'f', 'u', 'z', 'z', 'S', '!'};

struct AuthKey {
  std::uint8_t bytes[256];
  AuthKey() {
    std::uint32_t s = 0x9e3779b9;
    for (auto& b : bytes) {
      s = s * 1664525 + 1013904223;
      b = static_cast<std::uint8_t>(s >> 24);
    }
  }
};
const AuthKey kAuthKey;

void soft_digest2(const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn, std::uint8_t out[32]) {
  fq::sha256::Hasher h(fq::sha256::kSoftBackend);
  h.update(a, an);
  h.update(b, bn);
  h.finish(out);
}

// The key schedule written out from its definition, over the soft SHA-256.
void model_key_iv(const std::uint8_t msg_key[16], std::size_t x, std::uint8_t key[32], std::uint8_t iv[32]) {
  std::uint8_t a[32], b[32];
  soft_digest2(msg_key, 16, kAuthKey.bytes + x, 36, a);
  soft_digest2(kAuthKey.bytes + 40 + x, 36, msg_key, 16, b);
  std::memcpy(key, a, 8);
  std::memcpy(key + 8, b + 8, 16);
  std::memcpy(key + 24, a + 24, 8);
  std::memcpy(iv, b, 8);
  std::memcpy(iv + 8, a + 8, 16);
  std::memcpy(iv + 24, b + 24, 8);
}

void model_msg_key(std::size_t x, const std::uint8_t* plain, std::size_t n, std::uint8_t out[16]) {
  std::uint8_t d[32];
  soft_digest2(kAuthKey.bytes + 88 + x, 32, plain, n, d);
  std::memcpy(out, d + 8, 16);
}

std::int32_t le32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                   static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

std::int64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return static_cast<std::int64_t>(v);
}

// The checks after decryption, in their order, over a decrypted part.
OpenResult model_checks(const std::uint8_t* dec, std::size_t e, bool mac_ok, bool sid_is_8) {
  OpenResult r{};
  if (e < 32 || !mac_ok) {
    r.error = "msg_key mismatch";
    return r;
  }
  if (!sid_is_8 || std::memcmp(dec + 8, kSessionId, 8) != 0) {
    r.error = "session_id mismatch";
    return r;
  }
  const std::int32_t n = le32(dec + 28);
  if (n < 0) {
    r.error = "negative body length";
    return r;
  }
  if (static_cast<std::uint64_t>(n) + 32 > e) {
    r.error = "body length exceeds decrypted data";
    return r;
  }
  r.msg_id = le64(dec + 16);
  r.seq_no = le32(dec + 24);
  r.body_len = n;
  r.after_session_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(e - 16));
  return r;
}

// IGE over the whole blocks, one engine call per block:
// C[i] = E(P[i] ^ C[i-1]) ^ P[i-1] and P[i] = D(C[i] ^ P[i-1]) ^ C[i-1].
void model_ige(const std::uint8_t key[32], const std::uint8_t iv[32], std::uint8_t* d, std::size_t n, bool enc) {
  const fq::aes::Engine ref(std::span<const std::uint8_t, 32>(key, 32), fqfuzz::model_backend());
  std::uint8_t c[16], p[16], x[16], in[16];
  std::memcpy(c, iv, 16);
  std::memcpy(p, iv + 16, 16);
  for (std::size_t b = 0; b + 16 <= n; b += 16) {
    std::memcpy(in, d + b, 16);
    for (int j = 0; j < 16; ++j) x[j] = static_cast<std::uint8_t>(in[j] ^ (enc ? c[j] : p[j]));
    if (enc)
      ref.encrypt_block(x, x);
    else
      ref.decrypt_block(x, x);
    for (int j = 0; j < 16; ++j) d[b + j] = static_cast<std::uint8_t>(x[j] ^ (enc ? p[j] : c[j]));
    std::memcpy(enc ? c : p, d + b, 16);
    std::memcpy(enc ? p : c, in, 16);
  }
}

// The whole opening, step by step.
OpenResult model_open(const std::uint8_t msg_key[16], std::vector<std::uint8_t>& buf, std::size_t x, bool sid_is_8) {
  std::uint8_t key[32], iv[32];
  model_key_iv(msg_key, x, key, iv);
  model_ige(key, iv, buf.data(), buf.size(), false);
  bool mac_ok = false;
  if (buf.size() >= 32) {
    std::uint8_t m[16];
    model_msg_key(x, buf.data(), buf.size(), m);
    mac_ok = std::memcmp(m, msg_key, 16) == 0;
  }
  return model_checks(buf.data(), buf.size(), mac_ok, sid_is_8);
}

bool same(const OpenResult& a, const OpenResult& b) {
  if ((a.error == nullptr) != (b.error == nullptr)) return false;
  if (a.error) return std::strcmp(a.error, b.error) == 0;
  return a.msg_id == b.msg_id && a.seq_no == b.seq_no && a.body_len == b.body_len &&
         a.after_session_id == b.after_session_id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fqfuzz::Input in(data, size);
  const std::uint8_t flags = in.u8();
  const std::uint8_t where = in.u8();
  const bool incoming = flags & 1;
  const bool sealed = flags & 2;
  const bool sid_is_8 = !(flags & 16);
  const std::size_t x = incoming ? 8 : 0;

  std::uint8_t msg_key[16];
  std::vector<std::uint8_t> part;
  OpenResult dictated{};
  bool have_dictated = false;
  if (!sealed) {
    in.bytes(msg_key, 16);
    part.assign(in.rest(), in.rest() + in.left());
    in.drain();
  } else {
    part.assign(in.rest(), in.rest() + in.left());
    in.drain();
    const std::size_t e = part.size();
    if ((flags & 4) && e >= 16) std::memcpy(part.data() + 8, kSessionId, 8);
    if ((flags & 8) && e >= 32) {
      const std::uint32_t raw = static_cast<std::uint32_t>(le32(part.data() + 28));
      const std::uint32_t n = raw % static_cast<std::uint32_t>(e - 32 + 1);
      for (int i = 0; i < 4; ++i) part[28 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    model_msg_key(x, part.data(), e, msg_key);
    dictated = model_checks(part.data(), e, true, sid_is_8);
    std::uint8_t key[32], iv[32];
    model_key_iv(msg_key, x, key, iv);
    model_ige(key, iv, part.data(), e, true);
    have_dictated = true;
    if (flags & 32) {
      // One flipped bit in msg_key or anywhere in the encrypted part.
      const std::size_t pos = (static_cast<std::size_t>(where) * 2654435761u) % (16 + e);
      if (pos < 16)
        msg_key[pos] ^= static_cast<std::uint8_t>(1u << (where & 7));
      else
        part[pos - 16] ^= static_cast<std::uint8_t>(1u << (where & 7));
      dictated = OpenResult{};
      dictated.error = "msg_key mismatch";
    }
  }

  const std::size_t e = part.size();
  // The job's buffer is a heap block of exactly E bytes, so a read past it
  // is seen by AddressSanitizer.
  std::vector<std::uint8_t> model_buf = part;
  std::uint8_t* buf = new std::uint8_t[e ? e : 1];
  if (e) std::memcpy(buf, part.data(), e);
  fq::envelope::OpenJob job{buf, e, {}, {}, sid_is_8, {}, incoming ? Direction::incoming : Direction::outgoing};
  std::memcpy(job.auth_key.data(), kAuthKey.bytes, 256);
  std::memcpy(job.msg_key, msg_key, 16);
  if (sid_is_8) std::memcpy(job.session_id, kSessionId, 8);
  const OpenResult got = fq::envelope::run_open_job(job);

  const OpenResult want = model_open(msg_key, model_buf, x, sid_is_8);
  if (!same(got, want)) fqfuzz::fail("run_open_job differs from the model", e);
  if (have_dictated && !same(got, dictated)) fqfuzz::fail("sealed envelope: outcome not the plaintext's", e);
  // On success the body is read from the buffer: it must be the decryption.
  if (!got.error && std::memcmp(buf, model_buf.data(), e) != 0) fqfuzz::fail("decrypted part differs", e);
  delete[] buf;
  return 0;
}

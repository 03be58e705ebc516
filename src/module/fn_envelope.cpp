// pack_message and unpack_message: argument checks, the plaintext laid out
// in the thread's scratch buffer, the job run (detached for large
// envelopes), and the result objects.
#include <cstring>

#include "envelope/envelope.h"
#include "module/functions.h"
#include "platform/endian.h"
#include "runtime/scratch.h"
#include "platform/random/random.h"

namespace fq {

namespace {

// Writes v little-endian, the envelope's byte order.
template <class T>
void put_le(ScratchBuffer& buf, std::size_t off, T v) {
  std::uint8_t bytes[sizeof(T)];
  store_le(bytes, v);
  checked_copy(buf.data(), buf.length(), off, bytes, sizeof bytes);
}

}  // namespace

Result<PyObject*> body_pack_message(Int64Arg msg_id, Int32Arg seq_no, BytesArg body, Int64Arg salt, BytesArg session_id,
                                    BytesArg auth_key, BytesArg auth_key_id) {
  if (auth_key.size != envelope::kAuthKey) return value_error("auth_key must be 256 bytes");
  if (auth_key_id.size != envelope::kAuthKeyId) return value_error("auth_key_id must be 8 bytes");
  if (session_id.size != envelope::kSessionId) return value_error("session_id must be 8 bytes");

  const std::size_t body_len = body.size;
  const std::size_t padded = envelope::padded_length(body_len);
  const std::size_t total = envelope::kHeader + padded;
  ScratchBuffer buf = take_scratch(total);
  buf.set_length(total);
  std::uint8_t* p = buf.data();
  // The header (written by the job) and the padding (filled from the random
  // source) start as zeros, so that a failing random source still leaves
  // defined bytes and nothing of an earlier call shows through.
  const std::size_t pad_at = envelope::kHeader + envelope::kPlainHeader + body_len;
  std::memset(p + pad_at, 0, total - pad_at);
  std::memset(p, 0, envelope::kHeader);
  constexpr std::size_t at = envelope::kHeader;
  put_le(buf, at + 0, salt.value);
  checked_copy(p, total, at + 8, session_id.data, envelope::kSessionId);
  put_le(buf, at + 16, msg_id.value);
  put_le(buf, at + 24, seq_no.value);
  put_le(buf, at + 28, static_cast<std::uint32_t>(body_len));
  checked_copy(p, total, at + 32, body.data, body_len);
  draw_random(p + pad_at, total - pad_at);

  envelope::PackJob job{p, padded, {}, {}};
  std::memcpy(job.auth_key.data(), auth_key.data, envelope::kAuthKey);
  std::memcpy(job.auth_key_id, auth_key_id.data, envelope::kAuthKeyId);
  run_maybe_detached(total, [&] { envelope::run_pack_job(job); });
  PyObject* result = new_bytes(p, total);
  give_back_scratch(std::move(buf));
  return result;
}

Result<PyObject*> body_unpack_message(BytesArg packed, BytesArg session_id, BytesArg auth_key, BytesArg auth_key_id,
                                      BoolArg incoming) {
  if (auth_key.size != envelope::kAuthKey) return value_error("auth_key must be 256 bytes");
  if (auth_key_id.size != envelope::kAuthKeyId) return value_error("auth_key_id must be 8 bytes");
  if (packed.size < envelope::kHeader) return value_error("packed data too short");
  if (std::memcmp(packed.data, auth_key_id.data, envelope::kAuthKeyId) != 0) return value_error("auth_key_id mismatch");

  const std::size_t e = packed.size - envelope::kHeader;
  ScratchBuffer buf = take_scratch(e);
  buf.set_length(e);
  // The job decrypts from packed itself into the buffer, saving a copy of
  // the whole envelope: a bytes object cannot change, and the caller's
  // reference keeps it alive while the job runs detached.
  envelope::OpenJob job{buf.data(),
                        e,
                        {},
                        {},
                        session_id.size == envelope::kSessionId,
                        {},
                        incoming.value ? envelope::Direction::incoming : envelope::Direction::outgoing,
                        packed.data + envelope::kHeader};
  std::memcpy(job.auth_key.data(), auth_key.data, envelope::kAuthKey);
  std::memcpy(job.msg_key, packed.data + envelope::kAuthKeyId, envelope::kMsgKey);
  if (job.session_id_is_8) std::memcpy(job.session_id, session_id.data, envelope::kSessionId);
  envelope::OpenResult r{};
  run_maybe_detached(e, [&] { r = envelope::run_open_job(job); });
  if (r.error) return value_error(r.error);  // the buffer is freed, not cached

  Ref body(new_bytes(buf.data() + envelope::kPlainHeader, static_cast<std::size_t>(r.body_len)));
  give_back_scratch(std::move(buf));
  Ref msg_id(created(PyLong_FromLong(r.msg_id)));
  Ref seq_no(created(PyLong_FromLong(r.seq_no)));
  Ref body_len(created(PyLong_FromLong(r.body_len)));
  Ref after_session_id(created(PyLong_FromLong(r.after_session_id)));
  PyObject* t = created(PyTuple_New(5));
  compat::tuple_fill(t, 0, msg_id.release());
  compat::tuple_fill(t, 1, seq_no.release());
  compat::tuple_fill(t, 2, body_len.release());
  compat::tuple_fill(t, 3, body.release());
  compat::tuple_fill(t, 4, after_session_id.release());
  return t;
}

}  // namespace fq

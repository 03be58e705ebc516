// ige256_encrypt / ige256_decrypt: the whole blocks of data transformed
// straight into the new bytes object (detached from 2048 bytes), the tail
// copied. data is a bytes object, which cannot change, and the caller's
// reference keeps it alive while the job runs detached; the result is ours
// alone until it is returned.
#include <cstring>

#include "module/functions.h"
#include "modes/ige.h"
#include "platform/secret.h"

namespace fq {

namespace {

using IgeOp = void (*)(modes::Key, modes::IgeIv, const std::uint8_t*, std::uint8_t*, std::size_t) noexcept;

template <IgeOp Op>
Result<PyObject*> ige_body(BytesArg data, BytesArg key, BytesArg iv) {
  if (key.size != 32) return value_error("Key must be 32 bytes");
  if (iv.size != 32) return value_error("IV must be 32 bytes");

  // Nothing is written back, so the result can be made first: a failed
  // creation ends the call as it would after the work.
  const std::size_t n = data.size;
  PyObject* result = created(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
  Secret<32> k, v;
  std::memcpy(k.data(), key.data, 32);
  std::memcpy(v.data(), iv.data, 32);
  const std::uint8_t* in = data.data;
  auto* out = reinterpret_cast<std::uint8_t*>(compat::bytes_data(result));
  run_into(result, n, [&] { Op(k.span(), v.span(), in, out, n); });
  return result;
}

}  // namespace

Result<PyObject*> body_ige_encrypt(BytesArg data, BytesArg key, BytesArg iv) {
  return ige_body<modes::ige_encrypt_copy>(data, key, iv);
}
Result<PyObject*> body_ige_decrypt(BytesArg data, BytesArg key, BytesArg iv) {
  return ige_body<modes::ige_decrypt_copy>(data, key, iv);
}

}  // namespace fq

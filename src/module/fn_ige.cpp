// ige256_encrypt / ige256_decrypt: copy into the thread's scratch buffer,
// transform the whole blocks in place (detached from 2048 bytes), return
// a new bytes object.
#include <cstring>

#include "module/functions.h"
#include "runtime/scratch.h"
#include "modes/ige.h"
#include "platform/secret.h"

namespace fq {

namespace {

using IgeOp = void (*)(modes::Key, modes::IgeIv, std::uint8_t*, std::size_t) noexcept;

template <IgeOp Op>
Result<PyObject*> ige_body(PyObject* const* slots) {
  auto data = to_bytes(slots[0], "data");
  if (!data) return data.take_error();
  auto key = to_bytes(slots[1], "key");
  if (!key) return key.take_error();
  auto iv = to_bytes(slots[2], "iv");
  if (!iv) return iv.take_error();
  if (key->size != 32) return value_error("Key must be 32 bytes");
  if (iv->size != 32) return value_error("IV must be 32 bytes");

  const std::size_t n = data->size;
  ScratchBuffer buf = take_scratch(n);
  buf.append(data->data, n);
  Secret<32> k, v;
  std::memcpy(k.data(), key->data, 32);
  std::memcpy(v.data(), iv->data, 32);
  std::uint8_t* p = buf.data();
  run_maybe_detached(n, [&] { Op(k.span(), v.span(), p, n); });
  PyObject* result = new_bytes(p, n);
  give_back_scratch(std::move(buf));
  return result;
}

}  // namespace

Result<PyObject*> body_ige_encrypt(PyObject* const* slots) { return ige_body<modes::ige_encrypt_in_place>(slots); }
Result<PyObject*> body_ige_decrypt(PyObject* const* slots) { return ige_body<modes::ige_decrypt_in_place>(slots); }

}  // namespace fq

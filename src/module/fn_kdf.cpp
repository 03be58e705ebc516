// kdf(auth_key, msg_key, outgoing): the AES key and IGE IV of a message.
#include "envelope/kdf.h"
#include "module/functions.h"
#include "platform/secret.h"

namespace fq {

// Derives a message's key and IV into two local 32-byte secrets, with the outgoing flag choosing
// the direction, and returns them copied into a (key, iv) tuple.
Result<PyObject*> body_kdf(BytesArg auth_key, BytesArg msg_key, BoolArg outgoing) {
  if (auth_key.size != envelope::kAuthKey) return value_error("auth_key must be 256 bytes");

  Secret<32> key, iv;
  // Only auth_key has its length checked here; msg_key goes on with whatever size it came with.
  envelope::derive_aes_key_iv(envelope::AuthKey(auth_key.data, envelope::kAuthKey), msg_key.data, msg_key.size,
                              outgoing.value ? envelope::Direction::outgoing : envelope::Direction::incoming,
                              key.span(), iv.span());
  // The Refs own both bytes objects until release hands them to the tuple, so a failed tuple
  // creation drops them.
  Ref k(new_bytes(key.data(), 32));
  Ref v(new_bytes(iv.data(), 32));
  PyObject* t = created(PyTuple_New(2));
  compat::tuple_fill(t, 0, k.release());
  compat::tuple_fill(t, 1, v.release());
  return t;
}

}  // namespace fq

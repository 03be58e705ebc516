// The Python-visible functions: their call signatures and bodies. Each
// body receives the bound argument slots and returns a new reference or a
// PendingError.
#pragma once

#include "module/boundary.h"

namespace fq {

namespace params {
inline constexpr const char* kdf[] = {"auth_key", "msg_key", "outgoing"};
inline constexpr const char* pack[] = {"msg_id", "seq_no", "body", "salt", "session_id", "auth_key", "auth_key_id"};
inline constexpr const char* unpack[] = {"packed", "session_id", "auth_key", "auth_key_id", "incoming"};
inline constexpr const char* ige[] = {"data", "key", "iv"};
inline constexpr const char* ctr[] = {"src", "key", "iv", "state"};
inline constexpr const char* ctr_inplace[] = {"data", "key", "iv", "state"};
inline constexpr const char* ctr_batch[] = {"data_flat", "sizes", "key", "ivs", "states"};
}  // namespace params

inline constexpr CallSignature kSigIgeEncrypt{"ige256_encrypt", params::ige, 3, 3};
inline constexpr CallSignature kSigIgeDecrypt{"ige256_decrypt", params::ige, 3, 3};
inline constexpr CallSignature kSigCtrEncrypt{"ctr256_encrypt", params::ctr, 4, 4};
inline constexpr CallSignature kSigCtrDecrypt{"ctr256_decrypt", params::ctr, 4, 4};
inline constexpr CallSignature kSigCtrEncryptInplace{"ctr256_encrypt_inplace", params::ctr_inplace, 4, 4};
inline constexpr CallSignature kSigCtrDecryptInplace{"ctr256_decrypt_inplace", params::ctr_inplace, 4, 4};
inline constexpr CallSignature kSigCtrEncryptBatch{"ctr256_encrypt_batch", params::ctr_batch, 5, 5};
inline constexpr CallSignature kSigCtrDecryptBatch{"ctr256_decrypt_batch", params::ctr_batch, 5, 5};
inline constexpr CallSignature kSigKdf{"kdf", params::kdf, 3, 3};
inline constexpr CallSignature kSigPackMessage{"pack_message", params::pack, 7, 7};
inline constexpr CallSignature kSigUnpackMessage{"unpack_message", params::unpack, 5, 4};

Result<PyObject*> body_kdf(PyObject* const* slots);
Result<PyObject*> body_ige_encrypt(PyObject* const* slots);
Result<PyObject*> body_ige_decrypt(PyObject* const* slots);
Result<PyObject*> body_ctr(PyObject* const* slots);
Result<PyObject*> body_ctr_inplace(PyObject* const* slots);
Result<PyObject*> body_ctr_batch(PyObject* const* slots);
Result<PyObject*> body_pack_message(PyObject* const* slots);
Result<PyObject*> body_unpack_message(PyObject* const* slots);

}  // namespace fq

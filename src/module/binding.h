// Argument binding (positional and keyword arguments to parameter slots)
// and the five argument kinds the bodies receive.
#pragma once

#include "module/errors.h"

#include <cstddef>
#include <cstdint>

namespace fq {

inline constexpr int kMaxParams = 7;

struct CallSignature {
  const char* name;             // as used in messages, without "()"
  const char* const* params;    // positional parameter names, in order
  std::uint8_t nparams;         // N
  std::uint8_t required;        // R: the first R parameters are required
};

struct Bound {};

// Fills slots[0..N) with borrowed references (null where not given).
Result<Bound> bind_arguments(const CallSignature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             PyObject** slots);

struct BytesArg {
  const std::uint8_t* data;
  std::size_t size;
};

// A bytearray is kept as the object: its buffer is fetched afresh at every
// read or write, since other threads may resize it.
struct ByteArrayArg {
  PyObject* obj;
  std::uint8_t* data() const noexcept { return reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(obj)); }
  std::size_t size() const noexcept { return static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)); }
};

inline Result<BytesArg> to_bytes(PyObject* o, const char* name) {
  if (PyBytes_Check(o)) [[likely]]
    return BytesArg{reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                    static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
  return PendingError::type_mismatch(o, "bytes").with_argument_note(name);
}

inline Result<ByteArrayArg> to_bytearray(PyObject* o, const char* name) {
  if (PyByteArray_Check(o)) [[likely]]
    return ByteArrayArg{o};
  return PendingError::type_mismatch(o, "bytearray").with_argument_note(name);
}

Result<std::int64_t> to_int64(PyObject* o, const char* name);
Result<std::int32_t> to_int32(PyObject* o, const char* name);
Result<bool> to_bool_slow(PyObject* o, const char* name);

inline Result<bool> to_bool(PyObject* o, const char* name) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  return to_bool_slow(o, name);
}

}  // namespace fq

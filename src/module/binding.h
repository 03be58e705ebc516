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

// A bytearray is kept as the object: other threads may resize it, so its
// storage is reached only through a Held or HeldPair below, fetched afresh
// each time.
struct ByteArrayArg {
  PyObject* obj;
};

// A bytearray's storage, held where it lies for the life of the holder.
// With a GIL, being attached is enough: the holder is empty. Without one,
// being attached excludes no other thread, so it takes the object's own
// lock, the one its resizes take (CPython's critical section). A resize in
// another thread then waits until the holder ends. Nothing under a holder
// may call into the interpreter or detach: a wait there would release the
// lock. A fault thrown under it releases it on the way out.
class Held {
 public:
  explicit Held(const ByteArrayArg& a) noexcept : obj_(a.obj) {
#ifdef Py_GIL_DISABLED
    PyCriticalSection_Begin(&cs_, obj_);
#endif
  }
  ~Held() {
#ifdef Py_GIL_DISABLED
    PyCriticalSection_End(&cs_);
#endif
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  std::uint8_t* data() const noexcept { return reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(obj_)); }
  std::size_t size() const noexcept { return static_cast<std::size_t>(PyByteArray_GET_SIZE(obj_)); }

 private:
  PyObject* obj_;
#ifdef Py_GIL_DISABLED
  PyCriticalSection cs_;
#endif
};

// Two bytearrays held at once (one lock each, taken in CPython's order; the
// same object twice takes one).
class HeldPair {
 public:
  HeldPair(const ByteArrayArg& a, const ByteArrayArg& b) noexcept : a_(a.obj), b_(b.obj) {
#ifdef Py_GIL_DISABLED
    PyCriticalSection2_Begin(&cs_, a_, b_);
#endif
  }
  ~HeldPair() {
#ifdef Py_GIL_DISABLED
    PyCriticalSection2_End(&cs_);
#endif
  }
  HeldPair(const HeldPair&) = delete;
  HeldPair& operator=(const HeldPair&) = delete;

  std::uint8_t* first() const noexcept { return reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(a_)); }
  std::size_t first_size() const noexcept { return static_cast<std::size_t>(PyByteArray_GET_SIZE(a_)); }
  std::uint8_t* second() const noexcept { return reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(b_)); }
  std::size_t second_size() const noexcept { return static_cast<std::size_t>(PyByteArray_GET_SIZE(b_)); }

 private:
  PyObject* a_;
  PyObject* b_;
#ifdef Py_GIL_DISABLED
  PyCriticalSection2 cs_;
#endif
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

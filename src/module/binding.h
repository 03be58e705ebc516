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
// storage is reached only under a Hold (below), fetched afresh each time.
struct ByteArrayArg {
  PyObject* obj;
};

// Holds up to N bytearrays' storage where it lies for the holder's life.
//
// With a GIL, being attached is enough: the holder is empty and compiles
// away, and other threads may resize the objects while the call is
// detached (the bodies check the lengths again after it). Without a GIL,
// being attached excludes no other thread, so a hold is a buffer export of
// each object, as CPython's own buffer users take: a resize in another
// thread fails with BufferError until the call ends. No subclass's
// __buffer__ runs: the export is bytearray's own.
//
// The export keeps no reference of its own: the caller's keeps the object
// alive for the call. So ending the hold writes only the object's export
// count, which is safe even on the forced unwind of a thread that
// re-attaches while the interpreter finalizes (its frame still holds the
// object then).
//
// On 3.13 a resize that another thread began before the export was taken
// is not excluded: 3.13's bytearray takes no lock, and its own buffer
// users (memoryview among them) share that race. 3.14 locks the object.
template <std::size_t N>
class Hold {
 public:
  template <class... A>
  explicit Hold(const A&... a) noexcept : objs_{a.obj...} {
    static_assert(sizeof...(A) == N);
#ifdef Py_GIL_DISABLED
    for (std::size_t i = 0; i < N; ++i) export_begin(objs_[i], views_[i]);
#endif
  }
  ~Hold() {
#ifdef Py_GIL_DISABLED
    for (std::size_t i = N; i-- > 0;) export_end(objs_[i], views_[i]);
#endif
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  std::uint8_t* data(std::size_t i) const noexcept {
    return reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(objs_[i]));
  }
  std::size_t size(std::size_t i) const noexcept { return static_cast<std::size_t>(PyByteArray_GET_SIZE(objs_[i])); }

 private:
  PyObject* objs_[N];
#ifdef Py_GIL_DISABLED
#if PY_VERSION_HEX >= 0x030E0000
  // Through bytearray's own slots, which lock the object as its resizes do.
  static void export_begin(PyObject* o, Py_buffer& view) noexcept {
    // Cannot fail: the view is given and a bytearray is writable.
    (void)PyByteArray_Type.tp_as_buffer->bf_getbuffer(o, &view, PyBUF_SIMPLE);
    Py_DECREF(o);
  }
  static void export_end(PyObject* o, Py_buffer& view) noexcept {
    PyByteArray_Type.tp_as_buffer->bf_releasebuffer(o, &view);
  }
  Py_buffer views_[N];
#else
  // 3.13's bytearray counts its exports with plain increments and takes no
  // lock; an atomic count at least keeps two of our calls on one object
  // (two threads sharing an iv, say) from losing one of them.
  static void export_begin(PyObject* o, char&) noexcept {
    __atomic_fetch_add(&reinterpret_cast<PyByteArrayObject*>(o)->ob_exports, 1, __ATOMIC_SEQ_CST);
  }
  static void export_end(PyObject* o, char&) noexcept {
    __atomic_fetch_sub(&reinterpret_cast<PyByteArrayObject*>(o)->ob_exports, 1, __ATOMIC_SEQ_CST);
  }
  char views_[N];
#endif
#endif
};

template <class... A>
Hold(const A&...) -> Hold<sizeof...(A)>;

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

// Argument binding (positional and keyword arguments to parameter slots)
// and the five argument kinds, each converting one bound object for the
// body.
#pragma once

#include "module/errors.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace fq {

inline constexpr int kMaxParams = 7;

enum class Kind : std::uint8_t { bytes, bytearray, int64, int32, boolean };

// One parameter of a function: its name and kind, and for the one optional
// kind (a bool) its default.
struct Param {
  const char* name;
  std::uint8_t length;  // of name, so that keyword matching needs no strlen
  Kind kind;
  bool optional = false;
  bool default_value = false;
};

struct CallSignature {
  const char* name;       // as used in messages, without "()"
  const Param* params;    // positional parameters, in order
  std::uint8_t nparams;   // N
  std::uint8_t required;  // R: the first R parameters are required
};

// Fills slots[0..N) with borrowed references (null where not given).
Result<Done> bind_arguments(const CallSignature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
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
// __buffer__ runs: the export is bytearray's own. The per-interpreter
// builds know which case they are in when compiled; the abi3t build, one
// binary for both kinds of interpreter, asks the kind its module exec
// found (compat::runs_free_threaded).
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
//
// Nothing here is noexcept on the way to that lock (nor is the end of the
// hold): a thread that waits for a locked object detaches, and one that
// attaches again while the interpreter finalizes ends by a forced unwind,
// which a noexcept frame would turn into std::terminate.
template <std::size_t N>
class Hold {
 public:
  template <class... A>
  explicit Hold(const A&... a) : objs_{a.obj...} {
    static_assert(sizeof...(A) == N);
#if FQ_MAY_RUN_FREE_THREADED
    if (compat::runs_free_threaded())
      for (std::size_t i = 0; i < N; ++i) export_begin(objs_[i], views_[i]);
#endif
  }
  ~Hold() noexcept(!FQ_MAY_RUN_FREE_THREADED) {
#if FQ_MAY_RUN_FREE_THREADED
    // The kind does not change while a call runs: the same test as above.
    if (compat::runs_free_threaded())
      for (std::size_t i = N; i-- > 0;) export_end(objs_[i], views_[i]);
#endif
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  std::uint8_t* data(std::size_t i) const noexcept {
    return reinterpret_cast<std::uint8_t*>(compat::bytearray_data(objs_[i]));
  }
  std::size_t size(std::size_t i) const noexcept { return static_cast<std::size_t>(compat::bytearray_size(objs_[i])); }

 private:
  PyObject* objs_[N];
#if FQ_MAY_RUN_FREE_THREADED
#if PY_VERSION_HEX >= 0x030E0000
  // Through bytearray's own slots, which lock the object as its resizes do.
  static void export_begin(PyObject* o, Py_buffer& view) {
    // Cannot fail: the view is given and a bytearray is writable.
    compat::bytearray_export(o, view);
    Py_DECREF(o);
  }
  static void export_end(PyObject* o, Py_buffer& view) { compat::bytearray_release(o, view); }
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

struct Int64Arg {
  std::int64_t value;
};
struct Int32Arg {
  std::int32_t value;
};
struct BoolArg {
  bool value;
};

// Where a failed conversion leaves its error: the conversions below fill
// their argument and return true, or set the error here and return false.
// The error texts are built in cold functions, off the fast path, which
// neither writes nor checks anything here. Whoever sees the false takes the
// error at once: the holder does not destroy an error left in it.
class Failure {
 public:
  Failure() noexcept {}
  ~Failure() {}
  Failure(const Failure&) = delete;
  Failure& operator=(const Failure&) = delete;

  void set(PendingError e) noexcept { new (&e_) PendingError(std::move(e)); }
  PendingError take() noexcept {
    PendingError e(std::move(e_));
    e_.~PendingError();
    return e;
  }

 private:
  union {
    PendingError e_;
  };
};

[[gnu::cold, gnu::noinline]] bool mismatch(PyObject* o, const char* expected, const char* name, Failure& failed);
[[gnu::cold, gnu::noinline]] bool fetched(const char* name, Failure& failed);
[[gnu::cold, gnu::noinline]] bool int32_range(long v, const char* name, Failure& failed);
bool to_bool_slow(PyObject* o, const char* name, BoolArg& out, Failure& failed);

inline bool convert(PyObject* o, const char* name, BytesArg& out, Failure& failed) {
  const char* p;
  Py_ssize_t n;
  if (compat::bytes_view(o, &p, &n)) [[likely]] {
    out = {reinterpret_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)};
    return true;
  }
  return mismatch(o, "bytes", name, failed);
}

inline bool convert(PyObject* o, const char* name, ByteArrayArg& out, Failure& failed) {
  if (compat::bytearray_check(o)) [[likely]] {
    out = {o};
    return true;
  }
  return mismatch(o, "bytearray", name, failed);
}

inline bool convert(PyObject* o, const char* name, Int64Arg& out, Failure& failed) {
  long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) [[unlikely]]
    return fetched(name, failed);
  out = {static_cast<std::int64_t>(v)};
  return true;
}

inline bool convert(PyObject* o, const char* name, Int32Arg& out, Failure& failed) {
  long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) [[unlikely]]
    return fetched(name, failed);
  if (v < INT32_MIN || v > INT32_MAX) [[unlikely]]
    return int32_range(v, name, failed);
  out = {static_cast<std::int32_t>(v)};
  return true;
}

inline bool convert(PyObject* o, const char* name, BoolArg& out, Failure& failed) {
  if (o == compat::true_object()) {
    out = {true};
    return true;
  }
  if (o == compat::false_object()) {
    out = {false};
    return true;
  }
  return to_bool_slow(o, name, out, failed);
}

// The argument type of each kind.
template <Kind K>
struct KindTraits;
template <>
struct KindTraits<Kind::bytes> {
  using type = BytesArg;
};
template <>
struct KindTraits<Kind::bytearray> {
  using type = ByteArrayArg;
};
template <>
struct KindTraits<Kind::int64> {
  using type = Int64Arg;
};
template <>
struct KindTraits<Kind::int32> {
  using type = Int32Arg;
};
template <>
struct KindTraits<Kind::boolean> {
  using type = BoolArg;
};

template <Kind K>
using ArgOf = typename KindTraits<K>::type;

// Converts slot o to kind K; o is null for an optional parameter that
// was not given, which takes its default.
template <Kind K, bool Optional, bool Default>
inline bool convert_argument(PyObject* o, const char* name, ArgOf<K>& out, Failure& failed) {
  if constexpr (Optional) {
    static_assert(K == Kind::boolean, "only a bool parameter has a default");
    if (!o) {
      out = {Default};
      return true;
    }
  }
  return convert(o, name, out, failed);
}

}  // namespace fq

// The call boundary every Python-visible function runs through, the
// detached region, and a small owning reference for result objects.
#pragma once

#include "module/binding.h"
#include "runtime/fault.h"
#include "runtime/copy.h"

#include <exception>
#include <optional>
#include <utility>

namespace fq {

// Owns one reference; releases it unless handed out.
class Ref {
 public:
  Ref() noexcept = default;
  explicit Ref(PyObject* o) noexcept : o_(o) {}
  Ref(Ref&& r) noexcept : o_(std::exchange(r.o_, nullptr)) {}
  Ref& operator=(Ref&& r) noexcept {
    PyObject* old = std::exchange(o_, std::exchange(r.o_, nullptr));
    Py_XDECREF(old);
    return *this;
  }
  Ref(const Ref&) = delete;
  ~Ref() { Py_XDECREF(o_); }
  PyObject* get() const noexcept { return o_; }
  PyObject* release() noexcept { return std::exchange(o_, nullptr); }

 private:
  PyObject* o_ = nullptr;
};

[[gnu::cold, gnu::noinline]] void raise_fault_text(Text&& text);
// Ends a std::exception that escaped a body as the fault it stands for
// (see guarded below).
[[gnu::cold, gnu::noinline]] void raise_escaped_exception(const std::exception& e);

// Runs the callback under the fault catch and hands its value to *out;
// false with the error raised otherwise. The one place where a call's or
// the exec step's error reaches the interpreter.
//
// Not noexcept, and nothing on the way up from a re-attach is: during
// interpreter finalization CPython ends a thread that re-attaches with
// pthread_exit, a forced unwind that must pass through our frames to the
// thread's start as it passes through a C extension's. Through a noexcept
// frame it would be std::terminate. No handler here matches it (it is no
// std::exception), so it is never swallowed: the thread must not go on
// running in a finalized interpreter. Everything our code throws is an
// InternalFaultError or a std::exception.
template <class T, class F>
inline bool guarded(F&& callback, T* out) {
  try {
    Result<T> r = callback();
    if (r.ok()) [[likely]] {
      *out = std::move(r.value());
      return true;
    }
    r.error().raise();
    return false;
  } catch (InternalFaultError& f) {
    raise_fault_text(std::move(f.text));
    return false;
  } catch (const std::exception& e) {
    raise_escaped_exception(e);
    return false;
  }
}

template <class F>
inline PyObject* call_boundary(F&& callback) {
  PyObject* result = nullptr;
  return guarded<PyObject*>(std::forward<F>(callback), &result) ? result : nullptr;
}

// Runs work detached from the interpreter. A fault in the work waits until
// the thread is attached again; the re-attach is not in a destructor, where
// a forced unwind (see guarded) could not start, nor while another
// exception is in flight. The work must touch no Python object.
template <class F>
inline void detached_run(F&& work) {
  PyThreadState* ts = PyEval_SaveThread();
  std::optional<InternalFaultError> held;
  try {
    work();
  } catch (InternalFaultError& f) {
    held.emplace(std::move(f));
  } catch (const std::exception& e) {
    held.emplace(escaped_as_fault(e));
  }
  PyEval_RestoreThread(ts);
  if (held) [[unlikely]]
    throw std::move(*held);
}

// Runs work detached when the data is at least the threshold, else attached.
inline constexpr std::size_t kDetachThreshold = 2048;
template <class F>
inline void run_maybe_detached(std::size_t n, F&& work) {
  if (n >= kDetachThreshold)
    detached_run(std::forward<F>(work));
  else
    work();
}

// run_maybe_detached for work that fills made, a new object of ours: made
// is dropped when the work faults. No owning holder may live across the
// detached region: a thread that re-attaches while the interpreter
// finalizes ends by a forced unwind, which would run the holder's
// destructor on an object of an interpreter that is gone. That unwind is
// no std::exception, so it passes here untouched.
template <class F>
inline void run_into(PyObject* made, std::size_t n, F&& work) {
  try {
    run_maybe_detached(n, std::forward<F>(work));
  } catch (InternalFaultError&) {
    Py_DECREF(made);
    throw;
  } catch (const std::exception&) {
    Py_DECREF(made);
    throw;
  }
}

// Creates a bytes object from our own memory (filled by copy_bytes, which
// avoids the slow layout of the C library's large copies; short data the
// interpreter may copy where compat says so).
inline PyObject* new_bytes(const void* p, std::size_t n) {
  if constexpr (compat::kFilledBytesLimit > 0) {
    if (n < compat::kFilledBytesLimit)
      return created(PyBytes_FromStringAndSize(static_cast<const char*>(p), static_cast<Py_ssize_t>(n)));
  }
  PyObject* b = created(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
  copy_bytes(compat::bytes_data(b), p, n);
  return b;
}

}  // namespace fq

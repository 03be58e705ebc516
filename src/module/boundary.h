// The call boundary every Python-visible function runs through, the
// detached region, and a small owning reference for result objects.
#pragma once

#include "module/binding.h"
#include "module/fault.h"
#include "platform/memory.h"

#include <exception>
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

[[gnu::cold, gnu::noinline]] void raise_fault_text(std::string&& text);

// Runs the callback under the fault catch; the only place a call's error
// reaches the interpreter. A fault escaping this (for instance while an
// error is being raised) ends the process through noexcept.
template <class F>
inline PyObject* call_boundary(F&& callback) noexcept {
  try {
    Result<PyObject*> r = callback();
    if (r.ok()) [[likely]]
      return r.value();
    r.error().raise();
    return nullptr;
  } catch (InternalFaultError& f) {
    raise_fault_text(std::move(f.text));
    return nullptr;
  }
}

// Runs work detached from the interpreter; reattaches before a fault
// travels on. The work must touch no Python object.
template <class F>
inline void detached_run(F&& work) {
  struct Reattach {
    PyThreadState* ts;
    ~Reattach() { PyEval_RestoreThread(ts); }
  } guard{PyEval_SaveThread()};
  work();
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

// Creates a bytes object from our own memory (filled by copy_bytes, which
// avoids the slow layout of the C library's large copies).
inline PyObject* new_bytes(const void* p, std::size_t n) {
  PyObject* b = created(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
  copy_bytes(PyBytes_AS_STRING(b), p, n);
  return b;
}

// Binds and converts under a signature, then runs the body with the slots.
// Entry functions are instances of this template.
using Body = Result<PyObject*> (*)(PyObject* const* slots);

template <const CallSignature& Sig, Body B>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return call_boundary([&]() -> Result<PyObject*> {
    if (kwnames == nullptr && nargs == Sig.nparams) [[likely]]
      return B(args);
    PyObject* slots[kMaxParams];
    Result<Bound> b = bind_arguments(Sig, args, nargs, kwnames, slots);
    if (!b) return b.take_error();
    return B(slots);
  });
}

}  // namespace fq

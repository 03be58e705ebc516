// Errors as values. Binding and bodies return Result<T>: a value or a
// PendingError; a conversion leaves its PendingError in a Failure. Nothing is raised to the interpreter before the call
// boundary, which sets the Python error indicator for every error and fault;
// the other places are object_creation_failed, which briefly sets the
// interpreter's own error again to report it as unraisable, and
// ctr_result_failed and batch_result_failed in fn_ctr.cpp, which put it back
// around the write-back of the positions.
#pragma once

#include "module/compat.h"

#include "runtime/text.h"
#include <utility>

namespace fq {

class PendingError {
 public:
  enum class Kind : unsigned char {
    ready,          // an exception object
    value,          // ValueError with a fixed text
    type_text,      // TypeError with a built text (binding messages)
    type_mismatch,  // "'X' object is not an instance of 'T'"
    overflow,       // OverflowError with a fixed text
    system_none,    // SystemError: nothing was set where an error was expected
    fault,          // InternalFault with a fault text
  };

  static PendingError ready(PyObject* exc) noexcept { return PendingError(Kind::ready, exc); }
  static PendingError value(const char* text) noexcept {
    PendingError e(Kind::value, nullptr);
    e.static_text_ = text;
    return e;
  }
  static PendingError overflow(const char* text) noexcept {
    PendingError e(Kind::overflow, nullptr);
    e.static_text_ = text;
    return e;
  }
  static PendingError type_text(Text text) {
    PendingError e(Kind::type_text, nullptr);
    e.text_ = std::move(text);
    return e;
  }
  // obj is borrowed here and kept as a new reference.
  static PendingError type_mismatch(PyObject* obj, const char* expected) noexcept {
    Py_XINCREF(obj);
    PendingError e(Kind::type_mismatch, obj);
    e.static_text_ = expected;
    return e;
  }
  static PendingError fault(Text text) {
    PendingError e(Kind::fault, nullptr);
    e.text_ = std::move(text);
    return e;
  }
  // The interpreter's current error, or the SystemError for none.
  static PendingError fetch() noexcept;

  PendingError(PendingError&& o) noexcept
      : kind_(o.kind_), obj_(std::exchange(o.obj_, nullptr)), static_text_(o.static_text_), text_(std::move(o.text_)) {}
  PendingError& operator=(PendingError&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(obj_);
      kind_ = o.kind_;
      obj_ = std::exchange(o.obj_, nullptr);
      static_text_ = o.static_text_;
      text_ = std::move(o.text_);
    }
    return *this;
  }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  ~PendingError() { Py_XDECREF(obj_); }

  // Builds the exception object (a new reference), or null with an error set.
  PyObject* make_ready();
  // Sets this error as the interpreter's current exception.
  void raise();
  // Adds the note "while processing '<name>'"; a failure to do so is dropped.
  PendingError with_argument_note(const char* name) &&;

 private:
  PendingError(Kind k, PyObject* obj) noexcept : kind_(k), obj_(obj) {}
  bool deferred_type_and_arg(PyObject** type, PyObject** arg);

  Kind kind_;
  PyObject* obj_ = nullptr;
  const char* static_text_ = nullptr;
  Text text_;
};

// The value of a step that has nothing to give but success (binding, the
// exec step).
struct Done {};

// A value or a PendingError.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) noexcept(std::is_nothrow_move_constructible_v<T>) : ok_(true) { new (&v_) T(std::move(v)); }
  Result(PendingError e) noexcept : ok_(false) { new (&e_) PendingError(std::move(e)); }
  Result(Result&& o) noexcept : ok_(o.ok_) {
    if (ok_)
      new (&v_) T(std::move(o.v_));
    else
      new (&e_) PendingError(std::move(o.e_));
  }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  Result& operator=(Result&&) = delete;
  ~Result() {
    if (ok_)
      v_.~T();
    else
      e_.~PendingError();
  }
  bool ok() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  T& value() noexcept { return v_; }
  T& operator*() noexcept { return v_; }
  T* operator->() noexcept { return &v_; }
  PendingError& error() noexcept { return e_; }
  PendingError take_error() noexcept { return std::move(e_); }

 private:
  bool ok_;
  union {
    T v_;
    PendingError e_;
  };
};

// The calling interpreter's InternalFault type (a new reference): the one
// the exec step stored, or, late in a finalization that has cleared it, a
// type of this fault's own. Never waits.
PyObject* internal_fault_type();

// The exec step's: makes the calling interpreter's InternalFault type and
// stores it, unless an earlier exec did. 0, or -1 with an error set.
int make_interpreter_fault_type();

// ValueError with one of the module's fixed texts.
inline PendingError value_error(const char* text) noexcept { return PendingError::value(text); }

// What a body does when an interpreter call that creates an object returned
// null: report the pending error as unraisable, then fault.
[[noreturn, gnu::cold]] void object_creation_failed();

// Checks a new reference from an object-creating call.
inline PyObject* created(PyObject* o) {
  if (!o) [[unlikely]]
    object_creation_failed();
  return o;
}

}  // namespace fq

// PendingError: making exceptions ready, raising them, argument notes; the
// InternalFault type; the failed-object-creation path.
#include "module/errors.h"

#include <atomic>
#include <cstdint>

#include "runtime/fault.h"

namespace fq {

namespace {

PyObject* type_mismatch_text(PyObject* obj, const char* expected) {
  if (obj == Py_None) return PyUnicode_FromFormat("'None' is not an instance of '%s'", expected);
  PyObject* qual = compat::type_qualname(Py_TYPE(obj));
  if (qual && !PyUnicode_Check(qual)) Py_CLEAR(qual);
  if (!qual) {
    PyErr_Clear();
    return PyUnicode_FromFormat("'<failed to extract type name>' object is not an instance of '%s'", expected);
  }
  PyObject* text = PyUnicode_FromFormat("'%U' object is not an instance of '%s'", qual, expected);
  Py_DECREF(qual);
  return text;
}

}  // namespace

PendingError PendingError::fetch() noexcept {
  PyObject* exc = compat::get_raised_exception();
  if (!exc) return PendingError(Kind::system_none, nullptr);
  return ready(exc);
}

// The type and the constructor argument of a deferred error (new refs).
bool PendingError::deferred_type_and_arg(PyObject** type, PyObject** arg) {
  switch (kind_) {
    case Kind::ready:
      return false;
    case Kind::value:
      *type = PyExc_ValueError;
      *arg = PyUnicode_FromString(static_text_);
      break;
    case Kind::overflow:
      *type = PyExc_OverflowError;
      *arg = PyUnicode_FromString(static_text_);
      break;
    case Kind::type_text:
      *type = PyExc_TypeError;
      *arg = PyUnicode_FromStringAndSize(text_.data(), static_cast<Py_ssize_t>(text_.size()));
      break;
    case Kind::type_mismatch:
      *type = PyExc_TypeError;
      *arg = type_mismatch_text(obj_, static_text_);
      break;
    case Kind::system_none:
      *type = PyExc_SystemError;
      *arg = PyUnicode_FromString("attempted to fetch exception but none was set");
      break;
    case Kind::fault: {
      *type = internal_fault_type();  // a new reference already
      PyObject* text = PyUnicode_FromStringAndSize(text_.data(), static_cast<Py_ssize_t>(text_.size()));
      *arg = text ? PyTuple_Pack(1, text) : nullptr;
      Py_XDECREF(text);
      return true;
    }
  }
  Py_INCREF(*type);
  return true;
}

PyObject* PendingError::make_ready() {
  if (kind_ == Kind::ready) return std::exchange(obj_, nullptr);
  PyObject *type = nullptr, *arg = nullptr;
  deferred_type_and_arg(&type, &arg);
  PyObject* exc = nullptr;
  if (arg) {
    exc = PyTuple_Check(arg) ? PyObject_Call(type, arg, nullptr) : compat::call_one_arg(type, arg);
  }
  Py_DECREF(type);
  Py_XDECREF(arg);
  return exc;
}

void PendingError::raise() {
  if (kind_ == Kind::ready) {
    compat::set_raised_exception(std::exchange(obj_, nullptr));
    return;
  }
  PyObject *type = nullptr, *arg = nullptr;
  deferred_type_and_arg(&type, &arg);
  if (!arg) fault_outside_catch("could not create the text of an exception");
  if (PyType_Check(type) &&
      PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
    PyErr_SetObject(type, arg);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  Py_DECREF(type);
  Py_DECREF(arg);
}

PendingError PendingError::with_argument_note(const char* name) && {
  PyObject* exc = make_ready();
  if (!exc) {
    // Nothing here may replace the error being reported: it stays deferred,
    // without the note, and is built again when it is raised.
    PyErr_Clear();
    return std::move(*this);
  }
  PyObject* note = PyUnicode_FromFormat("while processing '%s'", name);
  if (!note) {
    PyErr_Clear();
    return ready(exc);
  }
  PyObject* r = compat::call_method_one_arg(exc, "add_note", note);
  Py_DECREF(note);
  if (r)
    Py_DECREF(r);
  else
    PyErr_Clear();  // no add_note before 3.11: the error goes without it
  return ready(exc);
}

namespace {

constexpr const char kInternalFaultDoc[] =
    "Raised when native code called from Python hits an internal fault (a broken invariant).\n\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that it\n"
    "normally propagates all the way up and ends the interpreter.";

// Each interpreter's type lives in that interpreter's state dict, under
// this key: it is made there by the module's exec step, from that
// interpreter's objects, survives re-imports of the module, and goes when
// the interpreter is cleared. A type made by one interpreter and raised by
// another would carry the first one's attribute-cache version tag and
// outlive it. The entry is a capsule that holds the type, so that its
// going can be seen (below).
//
// Made at exec, attached, and published by a set-default: no lock is ever
// held, so nothing waits to attach while holding one (from 3.14 a thread
// that attaches during finalization is parked for good), and concurrent
// makers in one interpreter keep the first one stored.
constexpr const char kFaultTypeKey[] = "fernquartz.InternalFault";

// Counts the fault types whose interpreters have been cleared. A new
// interpreter can have an old one's id and even its address (after
// Py_FinalizeEx and Py_Initialize, the main interpreter is id 0 again), so
// neither tells a thread's cached type from a freed one; a count that has
// not moved since the thread cached its type does.
std::atomic<std::uint64_t> g_fault_types_gone{0};

// The capsule's destructor runs when the interpreter clears its dict:
// every thread's cache is out of date before the type can go.
void fault_type_gone(PyObject* capsule) {
  g_fault_types_gone.fetch_add(1, std::memory_order_release);
  Py_XDECREF(static_cast<PyObject*>(PyCapsule_GetPointer(capsule, kFaultTypeKey)));
}

PyObject* new_fault_type() {
  return PyErr_NewExceptionWithDoc("native_runtime.InternalFault", kInternalFaultDoc, PyExc_BaseException, nullptr);
}

// The type held by an entry of the store (a new reference), or null.
PyObject* type_in(PyObject* entry) {
  if (!PyCapsule_IsValid(entry, kFaultTypeKey)) return nullptr;
  return Py_NewRef(static_cast<PyObject*>(PyCapsule_GetPointer(entry, kFaultTypeKey)));
}

// The interpreter's type (a new reference), or null when the store holds
// none or the lookup could not be made. The key is looked up as usual (a
// lock-free read without a GIL). Only when no memory is left for the key
// object are the entries walked and compared in place, which allocates
// nothing: without a GIL that walk holds the dict's lock, which a fork
// child could inherit held, so it is kept to that rare case.
PyObject* stored_fault_type(PyObject* store) {
  PyObject* found = nullptr;
  if (PyObject* key = PyUnicode_FromString(kFaultTypeKey)) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* entry = nullptr;
    if (PyDict_GetItemRef(store, key, &entry) < 0) PyErr_Clear();
    if (entry) found = type_in(entry);
    Py_XDECREF(entry);
#else
    if (PyObject* entry = PyDict_GetItemWithError(store, key))  // entries are never replaced
      found = type_in(entry);
    else
      PyErr_Clear();
#endif
    Py_DECREF(key);
    return found;
  }
  PyErr_Clear();
#if FQ_MAY_RUN_FREE_THREADED
  Py_BEGIN_CRITICAL_SECTION(store);
#endif
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(store, &pos, &k, &v)) {
    if (PyUnicode_Check(k) && PyUnicode_CompareWithASCIIString(k, kFaultTypeKey) == 0) {
      found = type_in(v);
      break;
    }
  }
#if FQ_MAY_RUN_FREE_THREADED
  Py_END_CRITICAL_SECTION();
#endif
  return found;
}

// Whether the main interpreter has begun to finalize: its dict may be
// cleared already, and a dict made again after that is never released.
bool runtime_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// The last type this thread raised, its interpreter, and the count of
// types gone when it was cached: later faults of the thread in that
// interpreter take it from here, with no lookup and no allocation, as long
// as no type has gone since. The reference is borrowed from the
// interpreter's dict, which holds the type as long as the interpreter
// lives.
thread_local const PyInterpreterState* t_fault_interp = nullptr;
thread_local std::uint64_t t_fault_gone = 0;
thread_local PyObject* t_fault_type = nullptr;

}  // namespace

int make_interpreter_fault_type() {
  PyObject* store = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
  if (!store) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return -1;
  }
  if (PyObject* t = stored_fault_type(store)) {  // an earlier exec's, kept
    Py_DECREF(t);
    return 0;
  }
  PyObject* t = new_fault_type();
  if (!t) return -1;
  // From here the capsule owns the type; a capsule that loses the race to
  // another exec's goes, and with it the type, which nobody has seen.
  PyObject* entry = PyCapsule_New(t, kFaultTypeKey, &fault_type_gone);
  if (!entry) {
    Py_DECREF(t);
    return -1;
  }
  PyObject* key = PyUnicode_FromString(kFaultTypeKey);
  int rc = -1;
  if (key) {
#if PY_VERSION_HEX >= 0x030D0000
    rc = PyDict_SetDefaultRef(store, key, entry, nullptr) < 0 ? -1 : 0;
#else
    rc = PyDict_SetDefault(store, key, entry) ? 0 : -1;
#endif
    Py_DECREF(key);
  }
  Py_DECREF(entry);
  return rc;
}

PyObject* internal_fault_type() {
  // An error pending from before (none is expected) neither stops the
  // lookup nor is taken for one of its own failures; it is put back after.
  PyObject* pending = compat::get_raised_exception();
  PyInterpreterState* interp = PyInterpreterState_Get();
  const std::uint64_t gone = g_fault_types_gone.load(std::memory_order_acquire);
  if (interp == t_fault_interp && gone == t_fault_gone) {
    if (pending) compat::set_raised_exception(pending);
    return Py_NewRef(t_fault_type);
  }
  PyObject* store = runtime_finalizing() ? nullptr : PyInterpreterState_GetDict(interp);  // borrowed
  PyObject* t = store ? stored_fault_type(store) : nullptr;
  if (t) {
    t_fault_interp = interp;
    t_fault_gone = gone;
    t_fault_type = t;
  } else {
    // No stored type: a fault late in the interpreter's finalization,
    // after its dict was cleared (or while the exec step is still making
    // the type). It gets a type of its own, stored and cached nowhere,
    // which goes with the exception instead of outliving the interpreter.
    t = new_fault_type();
    if (!t) fault_outside_catch("could not create the InternalFault type");
  }
  if (pending) compat::set_raised_exception(pending);
  return t;
}

void object_creation_failed() {
  PyObject* exc = compat::get_raised_exception();
  if (exc) {
    compat::set_raised_exception(exc);
    PyErr_WriteUnraisable(nullptr);
  }
  fault("PyObject pointer is null");
}

}  // namespace fq

// PendingError: making exceptions ready, raising them, argument notes; the
// InternalFault type; the failed-object-creation path.
#include "module/errors.h"

#include <cstdint>
#include <mutex>
#include <new>

#include "platform/os/os.h"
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
  if (PyType_Check(type) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type),
                                             reinterpret_cast<PyTypeObject*>(PyExc_BaseException))) {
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
// this key: it is made there, from that interpreter's objects, survives
// re-imports of the module, and goes when the interpreter is cleared. A
// type made by one interpreter and raised by another would carry the first
// one's attribute-cache version tag and outlive it.
constexpr const char kFaultTypeKey[] = "fernquartz.InternalFault";

// One lock for the making in every interpreter: faults are rare, and only
// the first one of each interpreter takes it.
std::mutex g_fault_type_lock;

// A fork() child has only the forking thread: a creator that held the lock
// in the parent is not there to release it, so the child starts with a free
// lock (and makes the type itself if the parent had not finished).
void reset_fault_type_lock_in_child() noexcept { new (&g_fault_type_lock) std::mutex(); }

[[maybe_unused]] const bool g_atfork_registered = os::on_fork_child(&reset_fault_type_lock_in_child);

// The interpreter's type (a new reference), or null when it is not made
// yet or the lookup could not be made. The key is looked up as usual (a
// lock-free read without a GIL). Only when no memory is left for the key
// object are the entries walked and compared in place, which allocates
// nothing: without a GIL that walk holds the dict's lock, which a fork
// child could inherit held, so it is kept to that rare case.
PyObject* stored_fault_type(PyObject* store) {
  PyObject* found = nullptr;
  if (PyObject* key = PyUnicode_FromString(kFaultTypeKey)) {
#if PY_VERSION_HEX >= 0x030D0000
    if (PyDict_GetItemRef(store, key, &found) < 0) PyErr_Clear();
#else
    found = Py_XNewRef(PyDict_GetItemWithError(store, key));  // entries are never replaced
    if (!found) PyErr_Clear();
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
      found = Py_NewRef(v);
      break;
    }
  }
#if FQ_MAY_RUN_FREE_THREADED
  Py_END_CRITICAL_SECTION();
#endif
  return found;
}

// The last type this thread raised, and the interpreter it belongs to:
// later faults of the thread in that interpreter take it from here, with
// no lookup and no allocation. The reference is borrowed from the
// interpreter's dict, which holds the type as long as the interpreter
// lives, and interpreter ids are never reused.
thread_local std::int64_t t_fault_interp = -1;
thread_local PyObject* t_fault_type = nullptr;

}  // namespace

PyObject* internal_fault_type() {
  // An error pending from before (none is expected) neither stops the
  // lookup nor is taken for one of its own failures; it is put back after.
  PyObject* pending = compat::get_raised_exception();
  PyInterpreterState* interp = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interp);
  if (id >= 0 && id == t_fault_interp) {
    if (pending) compat::set_raised_exception(pending);
    return Py_NewRef(t_fault_type);
  }
  PyObject* store = PyInterpreterState_GetDict(interp);  // borrowed, null only without memory
  if (!store) fault_outside_catch("could not create the InternalFault type");
  PyObject* t = stored_fault_type(store);
  if (!t) {
    // Never block on the lock while attached: the creator may need the
    // interpreter (and, with a GIL, the GIL) to finish. The lock is held by
    // an object, since attaching again may end the thread with a forced
    // unwind during finalization, and the lock must not stay held then.
    PyThreadState* ts = PyEval_SaveThread();
    std::unique_lock<std::mutex> held(g_fault_type_lock);
    PyEval_RestoreThread(ts);
    t = stored_fault_type(store);
    if (!t) {
      PyObject* key = PyUnicode_FromString(kFaultTypeKey);
      if (key) t = PyErr_NewExceptionWithDoc("native_runtime.InternalFault", kInternalFaultDoc, PyExc_BaseException, nullptr);
      if (t && PyDict_SetItem(store, key, t) < 0) Py_CLEAR(t);
      Py_XDECREF(key);
    }
    if (!t) {
      held.unlock();
      fault_outside_catch("could not create the InternalFault type");
    }
  }
  t_fault_interp = id;
  t_fault_type = t;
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

// Small stand-ins for C-API functions that older interpreters lack, written
// against the API those interpreters have, with the same visible results;
// and the one place that chooses between the per-interpreter builds and
// the stable-ABI build for free-threaded and GIL interpreters alike
// (Py_TARGET_ABI3T, 3.15 on), whose objects are opaque. The bodies call
// only what is here for anything that differs between those builds.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

// FQ_STABLE_ABI: the abi3t build. Python.h defines Py_GIL_DISABLED there
// whatever the interpreter will be, so no body may test that macro: they
// test FQ_MAY_RUN_FREE_THREADED, and at run time runs_free_threaded().
#if defined(Py_TARGET_ABI3T)
#define FQ_STABLE_ABI 1
#define FQ_MAY_RUN_FREE_THREADED 1
#elif defined(Py_GIL_DISABLED)
#define FQ_STABLE_ABI 0
#define FQ_MAY_RUN_FREE_THREADED 1
#else
#define FQ_STABLE_ABI 0
#define FQ_MAY_RUN_FREE_THREADED 0
#endif

namespace fq::compat {

#if FQ_STABLE_ABI
// Set by every module exec from what its interpreter is (see
// note_interpreter_kind); a process runs one build of CPython, so all its
// interpreters agree, and every call comes after the first exec.
struct InterpreterKind {
  bool free_threaded;
  // Py_True and Py_False are calls there; the objects are immortal and the
  // same in every interpreter of the process.
  PyObject* true_object;
  PyObject* false_object;
  PyObject* none_object;
  getbufferproc bytearray_getbuffer;
  releasebufferproc bytearray_releasebuffer;
};
extern InterpreterKind g_kind;
inline bool runs_free_threaded() noexcept { return __atomic_load_n(&g_kind.free_threaded, __ATOMIC_RELAXED); }
inline PyObject* true_object() noexcept { return __atomic_load_n(&g_kind.true_object, __ATOMIC_RELAXED); }
inline PyObject* false_object() noexcept { return __atomic_load_n(&g_kind.false_object, __ATOMIC_RELAXED); }
// None as a new reference. It is immortal on every interpreter this build
// loads on, so, as Py_RETURN_NONE does there, it is returned uncounted.
inline PyObject* new_none() noexcept { return __atomic_load_n(&g_kind.none_object, __ATOMIC_RELAXED); }
// Finds the kind for this module exec's interpreter; -1 with an exception set.
int note_interpreter_kind();
#else
constexpr bool runs_free_threaded() noexcept { return FQ_MAY_RUN_FREE_THREADED != 0; }
inline PyObject* true_object() noexcept { return Py_True; }
inline PyObject* false_object() noexcept { return Py_False; }
inline PyObject* new_none() noexcept {
  Py_INCREF(Py_None);
  return Py_None;
}
inline int note_interpreter_kind() { return 0; }
#endif

// Object layouts: the macros where the build may use them, the functions
// (same results for objects of the checked type) where objects are opaque.
#if FQ_STABLE_ABI
inline char* bytes_data(PyObject* b) noexcept { return PyBytes_AsString(b); }
inline Py_ssize_t bytes_size(PyObject* b) noexcept { return PyBytes_Size(b); }
inline char* bytearray_data(PyObject* b) noexcept { return PyByteArray_AsString(b); }
inline Py_ssize_t bytearray_size(PyObject* b) noexcept { return PyByteArray_Size(b); }
inline Py_ssize_t tuple_size(PyObject* t) noexcept { return PyTuple_Size(t); }
inline PyObject* tuple_item(PyObject* t, Py_ssize_t i) noexcept { return PyTuple_GetItem(t, i); }
// Fills a slot of a new tuple, taking the reference; cannot fail for one.
inline void tuple_fill(PyObject* t, Py_ssize_t i, PyObject* v) noexcept { (void)PyTuple_SetItem(t, i, v); }
// A bytes object's address and length, or false (no error set) for
// anything that is not bytes. PyBytes_AsString makes the type test;
// two leaf calls cost less than PyBytes_AsStringAndSize's one, which sets
// up a frame and returns both through memory.
inline bool bytes_view(PyObject* o, const char** data, Py_ssize_t* size) noexcept {
  char* p = PyBytes_AsString(o);
  if (!p) [[unlikely]] {
    PyErr_Clear();
    return false;
  }
  *data = p;
  *size = PyBytes_Size(o);
  return true;
}
// One call for the exact type (PyByteArray_Check would make two: the
// exact test, then Py_TYPE again for the subtype test); the subtype test
// only when it is not exact.
inline bool bytearray_check(PyObject* o) noexcept {
  PyTypeObject* t = Py_TYPE(o);
  return t == &PyByteArray_Type || PyType_IsSubtype(t, &PyByteArray_Type);
}
// Below this size a new bytes object is filled by the interpreter from our
// memory (one call), not made empty and filled by us (a second call for
// its address, which is no macro here).
inline constexpr std::size_t kFilledBytesLimit = 4096;
inline inquiry type_nb_bool(PyTypeObject* t) noexcept {
  return reinterpret_cast<inquiry>(PyType_GetSlot(t, Py_nb_bool));
}
// bytearray's own buffer slots, not a subclass's (which may run Python).
inline void bytearray_export(PyObject* o, Py_buffer& view) {
  (void)__atomic_load_n(&g_kind.bytearray_getbuffer, __ATOMIC_RELAXED)(o, &view, PyBUF_SIMPLE);
}
inline void bytearray_release(PyObject* o, Py_buffer& view) {
  __atomic_load_n(&g_kind.bytearray_releasebuffer, __ATOMIC_RELAXED)(o, &view);
}
// A type's name for diagnostics, as a new str.
inline PyObject* type_display_name(PyTypeObject* t) { return PyType_GetFullyQualifiedName(t); }
#else
inline char* bytes_data(PyObject* b) noexcept { return PyBytes_AS_STRING(b); }
inline Py_ssize_t bytes_size(PyObject* b) noexcept { return PyBytes_GET_SIZE(b); }
inline char* bytearray_data(PyObject* b) noexcept { return PyByteArray_AS_STRING(b); }
inline Py_ssize_t bytearray_size(PyObject* b) noexcept { return PyByteArray_GET_SIZE(b); }
inline Py_ssize_t tuple_size(PyObject* t) noexcept { return PyTuple_GET_SIZE(t); }
inline PyObject* tuple_item(PyObject* t, Py_ssize_t i) noexcept { return PyTuple_GET_ITEM(t, i); }
inline void tuple_fill(PyObject* t, Py_ssize_t i, PyObject* v) noexcept { PyTuple_SET_ITEM(t, i, v); }
inline bool bytes_view(PyObject* o, const char** data, Py_ssize_t* size) noexcept {
  if (!PyBytes_Check(o)) [[unlikely]]
    return false;
  *data = PyBytes_AS_STRING(o);
  *size = PyBytes_GET_SIZE(o);
  return true;
}
inline bool bytearray_check(PyObject* o) noexcept { return PyByteArray_Check(o); }
// The address is a macro here: every new bytes object is filled by us.
inline constexpr std::size_t kFilledBytesLimit = 0;
inline inquiry type_nb_bool(PyTypeObject* t) noexcept { return t->tp_as_number ? t->tp_as_number->nb_bool : nullptr; }
#if FQ_MAY_RUN_FREE_THREADED && PY_VERSION_HEX >= 0x030E0000
inline void bytearray_export(PyObject* o, Py_buffer& view) {
  (void)PyByteArray_Type.tp_as_buffer->bf_getbuffer(o, &view, PyBUF_SIMPLE);
}
inline void bytearray_release(PyObject* o, Py_buffer& view) {
  PyByteArray_Type.tp_as_buffer->bf_releasebuffer(o, &view);
}
#endif
inline PyObject* type_display_name(PyTypeObject* t) { return PyUnicode_FromString(t->tp_name); }
#endif

// callable(arg): PyObject_CallOneArg is not in the limited API; this is
// the same vectorcall.
inline PyObject* call_one_arg(PyObject* callable, PyObject* arg) {
#if FQ_STABLE_ABI
  return PyObject_Vectorcall(callable, &arg, 1, nullptr);
#else
  return PyObject_CallOneArg(callable, arg);
#endif
}

#if PY_VERSION_HEX < 0x030C0000
inline PyObject* get_raised_exception() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}
inline void set_raised_exception(PyObject* exc) {
  if (!exc) {
    PyErr_Clear();
    return;
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  Py_INCREF(type);
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
}
#else
inline PyObject* get_raised_exception() { return PyErr_GetRaisedException(); }
inline void set_raised_exception(PyObject* exc) { PyErr_SetRaisedException(exc); }
#endif

#if PY_VERSION_HEX < 0x030D0000
// Compares a str with UTF-8 bytes; a str that cannot be encoded equals nothing.
inline int unicode_equal_utf8(PyObject* s, const char* str, Py_ssize_t n) {
  Py_ssize_t len = 0;
  const char* u = PyUnicode_AsUTF8AndSize(s, &len);
  if (!u) {
    PyErr_Clear();
    return 0;
  }
  return len == n && std::memcmp(u, str, static_cast<size_t>(n)) == 0;
}
// The type's own __module__: the entry in a heap type's dict, or the part of
// a static type's tp_name before the last dot ("builtins" without one). An
// attribute lookup would go through the metaclass, which can answer
// something else.
inline PyObject* type_module_name(PyTypeObject* t) {
  if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) {
    PyObject* key = PyUnicode_InternFromString("__module__");
    if (!key) return nullptr;
    PyObject* m = PyDict_GetItemWithError(t->tp_dict, key);  // borrowed
    Py_DECREF(key);
    if (!m) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "__module__");
      return nullptr;
    }
    Py_INCREF(m);
    return m;
  }
  const char* s = std::strrchr(t->tp_name, '.');
  if (!s) return PyUnicode_FromString("builtins");
  return PyUnicode_FromStringAndSize(t->tp_name, s - t->tp_name);
}
#else
inline int unicode_equal_utf8(PyObject* s, const char* str, Py_ssize_t n) {
  return PyUnicode_EqualToUTF8AndSize(s, str, n);
}
inline PyObject* type_module_name(PyTypeObject* t) { return PyType_GetModuleName(t); }
#endif

#if PY_VERSION_HEX < 0x030B0000
// Heap types keep their qualified name; a static type's is its tp_name
// after the last dot.
inline PyObject* type_qualname(PyTypeObject* t) {
  if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) {
    PyObject* q = reinterpret_cast<PyHeapTypeObject*>(t)->ht_qualname;
    Py_INCREF(q);
    return q;
  }
  const char* s = std::strrchr(t->tp_name, '.');
  return PyUnicode_FromString(s ? s + 1 : t->tp_name);
}
inline PyObject* type_name(PyTypeObject* t) {
  if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) {
    PyObject* q = reinterpret_cast<PyHeapTypeObject*>(t)->ht_name;
    Py_INCREF(q);
    return q;
  }
  const char* s = std::strrchr(t->tp_name, '.');
  return PyUnicode_FromString(s ? s + 1 : t->tp_name);
}
#else
inline PyObject* type_qualname(PyTypeObject* t) { return PyType_GetQualName(t); }
inline PyObject* type_name(PyTypeObject* t) { return PyType_GetName(t); }
#endif

// obj.name(arg) through the vectorcall method protocol.
inline PyObject* call_method_one_arg(PyObject* obj, const char* name, PyObject* arg) {
  PyObject* n = PyUnicode_InternFromString(name);
  if (!n) return nullptr;
  PyObject* args[2] = {obj, arg};
  PyObject* r = PyObject_VectorcallMethod(n, args, 2, nullptr);
  Py_DECREF(n);
  return r;
}

}  // namespace fq::compat

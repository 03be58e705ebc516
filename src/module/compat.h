// Small stand-ins for C-API functions that older interpreters lack, written
// against the API those interpreters have, with the same visible results.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

namespace fq::compat {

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

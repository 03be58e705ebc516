/* alloc_fail: a test helper for tests/leak/leak_driver.py. call(k, fn, *args,
 * **kwargs) calls fn with the interpreter's allocators (raw, mem and object
 * domains) failing their (k+1)-th request made during that call, and only
 * then: the hooks are in place from just before the call to just after it,
 * so no failure lands in the caller's own error handling. It returns
 * (result, allocations made during the call); an exception raised by fn
 * propagates. Built by scripts/leak-check against each interpreter. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyMemAllocatorEx saved[3];
static const PyMemAllocatorDomain domains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
static Py_ssize_t fail_at = -1;
static Py_ssize_t count = 0;

/* Counts every request and refuses the chosen one. */
static int refuse(void) { return count++ == fail_at; }

static void* hook_malloc(void* ctx, size_t size) {
  PyMemAllocatorEx* a = ctx;
  return refuse() ? NULL : a->malloc(a->ctx, size);
}

static void* hook_calloc(void* ctx, size_t n, size_t size) {
  PyMemAllocatorEx* a = ctx;
  return refuse() ? NULL : a->calloc(a->ctx, n, size);
}

static void* hook_realloc(void* ctx, void* p, size_t size) {
  PyMemAllocatorEx* a = ctx;
  return refuse() ? NULL : a->realloc(a->ctx, p, size);
}

static void hook_free(void* ctx, void* p) {
  PyMemAllocatorEx* a = ctx;
  a->free(a->ctx, p);
}

static void arm(Py_ssize_t k) {
  fail_at = k;
  count = 0;
  for (int i = 0; i < 3; i++) {
    PyMem_GetAllocator(domains[i], &saved[i]);
    PyMemAllocatorEx h = {&saved[i], hook_malloc, hook_calloc, hook_realloc, hook_free};
    PyMem_SetAllocator(domains[i], &h);
  }
}

static void disarm(void) {
  for (int i = 0; i < 3; i++) PyMem_SetAllocator(domains[i], &saved[i]);
  fail_at = -1;
}

static PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n < 2) {
    PyErr_SetString(PyExc_TypeError, "call(k, fn, *args, **kwargs)");
    return NULL;
  }
  Py_ssize_t k = PyLong_AsSsize_t(PyTuple_GET_ITEM(args, 0));
  if (k == -1 && PyErr_Occurred()) return NULL;
  PyObject* fn = PyTuple_GET_ITEM(args, 1);
  PyObject* rest = PyTuple_GetSlice(args, 2, n);
  if (!rest) return NULL;
  arm(k);
  PyObject* r = PyObject_Call(fn, rest, kwargs);
  Py_ssize_t made = count;
  disarm();
  Py_DECREF(rest);
  if (!r) return NULL;
  return Py_BuildValue("(Nn)", r, made);
}

static PyObject* last_count(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
  return PyLong_FromSsize_t(count);
}

static PyMethodDef methods[] = {
    {"call", (PyCFunction)(void (*)(void))call, METH_VARARGS | METH_KEYWORDS,
     "call(k, fn, *args, **kwargs): fn(*args, **kwargs) with its (k+1)-th allocation failing"},
    {"last_count", last_count, METH_NOARGS, "allocations made during the last call"},
    {NULL, NULL, 0, NULL},
};

static PyModuleDef_Slot slots[] = {
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, NULL},
};

static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "alloc_fail", NULL, 0, methods, slots, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_alloc_fail(void) { return PyModuleDef_Init(&def); }

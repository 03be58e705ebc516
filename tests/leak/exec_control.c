/* fq_control: the control module of tests/leak/leak_driver.py. Its exec
 * slot makes the interpreter calls of fernquartz's exec step, in the same
 * order and for functions of the same names and flags, so that the same
 * failed allocation lands in the same call in both. What the interpreter
 * leaves behind after repeated or failed execs of such a module (caches
 * that fill, bounded bursts) shows here as much as in fernquartz, and the
 * driver judges fernquartz's figures beside these, measured in the same run.
 *
 * Built with -DEXEC_CONTROL_LEAK (as fq_leaking), every exec that gets
 * the first function's __name__ (a new str each time) keeps one reference
 * to it: the smallest leak the check must catch, one reference and one
 * block per exec, with no allocation added or moved.
 * Built by scripts/leak-check; never part of the package. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* Names as long as "fernquartz": the interpreter's AttributeError for the
 * missing __all__ names the module, and a longer text may take one more
 * allocation to build. */
#ifdef EXEC_CONTROL_LEAK
#define MODULE_NAME "fq_leaking"
#define INIT_NAME PyInit_fq_leaking
#else
#define MODULE_NAME "fq_control"
#define INIT_NAME PyInit_fq_control
#endif

static PyObject* stub(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kwnames) {
  (void)self;
  (void)args;
  (void)n;
  (void)kwnames;
  Py_RETURN_NONE;
}

#define FLAGS (METH_FASTCALL | METH_KEYWORDS | METH_STATIC)
#define STUB ((PyCFunction)(void (*)(void))stub)

/* fernquartz's names and flags, in its registration order. */
static PyMethodDef methods[] = {
    {"ige256_encrypt", STUB, FLAGS, "ige256_encrypt(data, key, iv)\n--\n\n"},
    {"ige256_decrypt", STUB, FLAGS, "ige256_decrypt(data, key, iv)\n--\n\n"},
    {"ctr256_encrypt", STUB, FLAGS, "ctr256_encrypt(src, key, iv, state)\n--\n\n"},
    {"ctr256_decrypt", STUB, FLAGS, "ctr256_decrypt(src, key, iv, state)\n--\n\n"},
    {"ctr256_encrypt_inplace", STUB, FLAGS, "ctr256_encrypt_inplace(data, key, iv, state)\n--\n\n"},
    {"ctr256_decrypt_inplace", STUB, FLAGS, "ctr256_decrypt_inplace(data, key, iv, state)\n--\n\n"},
    {"ctr256_encrypt_batch", STUB, FLAGS, "ctr256_encrypt_batch(data_flat, sizes, key, ivs, states)\n--\n\n"},
    {"ctr256_decrypt_batch", STUB, FLAGS, "ctr256_decrypt_batch(data_flat, sizes, key, ivs, states)\n--\n\n"},
    {"kdf", STUB, FLAGS, "kdf(auth_key, msg_key, outgoing)\n--\n\n"},
    {"pack_message", STUB, FLAGS,
     "pack_message(msg_id, seq_no, body, salt, session_id, auth_key, auth_key_id)\n--\n\n"},
    {"unpack_message", STUB, FLAGS, "unpack_message(packed, session_id, auth_key, auth_key_id, incoming=True)\n--\n\n"},
};

/* The stand-in for InternalFault: a BaseException subclass made once, on
 * first need, with the thread detached around the wait as fernquartz's is. */
static PyObject* fault_type;

static PyObject* get_fault_type(void) {
  if (!fault_type) {
    PyThreadState* ts = PyEval_SaveThread();
    PyEval_RestoreThread(ts);
    fault_type = PyErr_NewExceptionWithDoc(MODULE_NAME ".Fault", "The control's internal fault.", PyExc_BaseException,
                                           NULL);
  }
  return fault_type;
}

static PyObject* take_raised(void) {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type = NULL, *value = NULL, *tb = NULL;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return NULL;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

static void put_raised(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  if (!exc) {
    PyErr_Clear();
    return;
  }
  PyObject* type = (PyObject*)Py_TYPE(exc);
  Py_INCREF(type);
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

/* An error fetched and raised again, as fernquartz hands one on. */
static int pass_on(void) {
  put_raised(take_raised());
  return -1;
}

/* fernquartz's fault: the text as a str in a one-tuple, the type called
 * with it, set as the raised exception. No failure is injected past the
 * one that led here, and the text goes to a C buffer (not the interpreter's
 * allocators), as fernquartz's does. */
static int raise_fault(const char* text) {
  PyObject* type = get_fault_type();
  if (!type) return -1;
  PyObject* s = PyUnicode_FromString(text);
  PyObject* arg = s ? PyTuple_Pack(1, s) : NULL;
  Py_XDECREF(s);
  if (!arg) {
    fprintf(stderr, MODULE_NAME ": could not create the text of an exception\n");
    fflush(stderr);
    abort();
  }
  Py_INCREF(type);
  PyErr_SetObject(type, arg);
  Py_DECREF(type);
  Py_DECREF(arg);
  return -1;
}

static void describe_current_error(char* out, size_t size) {
  snprintf(out, size, "no exception set");
  PyObject* exc = take_raised();
  if (!exc) return;
  PyObject* tb = PyException_GetTraceback(exc);
  PyObject* s = PyUnicode_FromFormat("%s: %S (traceback: %R)", Py_TYPE(exc)->tp_name, exc, tb ? tb : Py_None);
  Py_XDECREF(tb);
  Py_DECREF(exc);
  out[0] = '\0';
  if (s) {
    const char* u = PyUnicode_AsUTF8(s);
    if (u) snprintf(out, size, "%s", u);
    Py_DECREF(s);
  }
  PyErr_Clear();
}

/* As fernquartz's add_function: its references are dropped as its holders
 * go out of scope, before a fault is raised on the way out. */
static int add_function(PyObject* module, PyMethodDef* def, int first) {
  static char text[4096];
  const char* fault = NULL;
  int rc = -1;
  PyObject *func = NULL, *name = NULL, *all = NULL;
  PyObject* modname = PyModule_GetNameObject(module);
  if (!modname) return pass_on();
  func = PyCMethod_New(def, module, modname, NULL);
  if (!func) {
    pass_on();
    goto done;
  }
  name = PyObject_GetAttrString(func, "__name__");
  if (!name) {
    pass_on();
    goto done;
  }
#ifdef EXEC_CONTROL_LEAK
  if (first) Py_INCREF(name); /* the deliberate leak */
#else
  (void)first;
#endif
  all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      pass_on();
      goto done;
    }
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) {
      PyObject* exc = take_raised();
      if (exc) {
        put_raised(exc);
        PyErr_WriteUnraisable(NULL);
      }
      fault = "PyObject pointer is null";
      goto done;
    }
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      pass_on();
      goto done;
    }
  }
  if (PyList_Append(all, name) < 0) {
    char why[3900];
    describe_current_error(why, sizeof why);
    snprintf(text, sizeof text, "could not append __name__ to __all__: %s", why);
    fault = text;
    goto done;
  }
  if (PyObject_SetAttr(module, name, func) < 0) {
    pass_on();
    goto done;
  }
  rc = 0;
done:
  Py_XDECREF(all);
  Py_XDECREF(name);
  Py_XDECREF(func);
  Py_DECREF(modname);
  if (fault) raise_fault(fault);
  return rc;
}

static int exec_module(PyObject* module) {
  for (size_t i = 0; i < sizeof methods / sizeof methods[0]; i++) {
    if (add_function(module, &methods[i], i == 0) < 0) return -1;
  }
  return 0;
}

static PyModuleDef_Slot slots[] = {
    {Py_mod_exec, (void*)exec_module},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, NULL},
};

static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, MODULE_NAME, "", 0, NULL, slots, NULL, NULL, NULL};

PyMODINIT_FUNC INIT_NAME(void) { return PyModuleDef_Init(&def); }

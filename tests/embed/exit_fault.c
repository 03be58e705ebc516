/* Test-only embedding program: the interpreter's first fault comes from a
 * C thread just as the main thread goes into Py_FinalizeEx, whose teardown
 * of __main__ faults again. argv[1] is Python code run first in __main__;
 * it must define call, the function the C thread calls with args, a tuple
 * whose call faults.
 *
 * The C thread takes the GIL and spins in C for 50 ms, so that the main
 * thread, waiting for the GIL, asks for a switch; then it calls from C.
 * The main thread finalizes as soon as it has the GIL. If the call handed
 * the GIL over and then waited to attach again while it held a lock that
 * the main thread's own fault needs, the process would never end: from
 * 3.14 a thread that attaches during finalization is parked for good.
 * Prints what the C thread's call raised, then "finalized"; exits 0. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

static PyObject* g_call;
static PyObject* g_args;
static volatile int g_holding;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static void* faulting_thread(void* unused) {
  (void)unused;
  PyGILState_STATE g = PyGILState_Ensure();
  g_holding = 1;
  const double until = now_ms() + 50;
  while (now_ms() < until) {
  }
  PyObject* r = PyObject_Call(g_call, g_args, NULL);
  PyObject* t = r ? NULL : PyErr_Occurred();
  printf("thread: %s\n", t ? ((PyTypeObject*)t)->tp_name : "no error");
  fflush(stdout);
  Py_XDECREF(r);
  PyErr_Clear();
  Py_CLEAR(g_call);
  Py_CLEAR(g_args);
  PyGILState_Release(g);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s CODE\n", argv[0]);
    return 2;
  }
  Py_Initialize();
  if (PyRun_SimpleString(argv[1]) != 0) return 1;
  PyObject* main_dict = PyModule_GetDict(PyImport_AddModule("__main__"));
  g_call = PyDict_GetItemString(main_dict, "call");
  g_args = PyDict_GetItemString(main_dict, "args");
  if (!g_call || !g_args || !PyTuple_Check(g_args)) {
    fprintf(stderr, "the code must define call and args\n");
    return 1;
  }
  Py_INCREF(g_call);
  Py_INCREF(g_args);
  pthread_t th;
  PyThreadState* ts = PyEval_SaveThread();
  if (pthread_create(&th, NULL, faulting_thread, NULL) != 0) return 1;
  while (!g_holding) usleep(100);
  PyEval_RestoreThread(ts); /* waits for the GIL, asking for a switch */
  if (Py_FinalizeEx() < 0) return 1;
  printf("finalized\n");
  fflush(stdout);
  /* Not joined: a thread parked by the finalized interpreter never ends,
   * and the process must end all the same. */
  pthread_detach(th);
  return 0;
}

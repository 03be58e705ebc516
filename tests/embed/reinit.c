/* Test-only embedding program: initialises and finalises the interpreter
 * ROUNDS times in one process (argv[1], default 4), and runs the Python
 * code of argv[2] in each round. A round passes when that code raises
 * nothing; the program exits 0 when every round passes and every
 * Py_FinalizeEx succeeds. It prints "round N" on stdout after each. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s ROUNDS CODE\n", argv[0]);
    return 2;
  }
  const int rounds = atoi(argv[1]);
  for (int i = 1; i <= rounds; i++) {
    Py_Initialize();
    if (PyRun_SimpleString(argv[2]) != 0) {
      fprintf(stderr, "round %d: the code raised\n", i);
      return 1;
    }
    if (Py_FinalizeEx() < 0) {
      fprintf(stderr, "round %d: Py_FinalizeEx failed\n", i);
      return 1;
    }
    printf("round %d\n", i);
    fflush(stdout);
  }
  return 0;
}

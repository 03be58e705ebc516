/* Test-only preload library: makes the random sources fail the way a
 * container's system-call filter or a bare /dev can.
 *   FQ_SHIM_GETRANDOM=EPERM|ENOSYS|EIO  syscall(SYS_getrandom, ...) fails so
 *   FQ_SHIM_URANDOM=missing             opening /dev/urandom fails with ENOENT
 * Counters (read with ctypes) show that the shim was in the path. Only the
 * module's raw system call is caught: glibc's getrandom(), which the
 * interpreter uses, is left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>

static int getrandom_errno = -1; /* -1: not read yet */
static int urandom_missing = -1;
static long refused_getrandom, refused_opens, urandom_opens;

long fq_shim_refused_getrandom(void) { return __atomic_load_n(&refused_getrandom, __ATOMIC_RELAXED); }
long fq_shim_refused_opens(void) { return __atomic_load_n(&refused_opens, __ATOMIC_RELAXED); }
long fq_shim_urandom_opens(void) { return __atomic_load_n(&urandom_opens, __ATOMIC_RELAXED); }

static void read_settings(void) {
  if (__atomic_load_n(&getrandom_errno, __ATOMIC_ACQUIRE) >= 0) return;
  const char* g = getenv("FQ_SHIM_GETRANDOM");
  const char* u = getenv("FQ_SHIM_URANDOM");
  int err = 0;
  if (g && strcmp(g, "EPERM") == 0) err = EPERM;
  if (g && strcmp(g, "ENOSYS") == 0) err = ENOSYS;
  if (g && strcmp(g, "EIO") == 0) err = EIO;
  __atomic_store_n(&urandom_missing, u && strcmp(u, "missing") == 0, __ATOMIC_RELAXED);
  __atomic_store_n(&getrandom_errno, err, __ATOMIC_RELEASE);
}

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

long syscall(long nr, ...) {
  va_list ap;
  long a[6];
  va_start(ap, nr);
  for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
  va_end(ap);
  read_settings();
  if (nr == SYS_getrandom && getrandom_errno != 0) {
    __atomic_fetch_add(&refused_getrandom, 1, __ATOMIC_RELAXED);
    errno = getrandom_errno;
    return -1;
  }
  long (*real)(long, ...) = (long (*)(long, ...))next("syscall");
  return real(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
}

/* 1: the open must fail (errno set); 0: pass it on. */
static int refuse_open(const char* path) {
  if (!path || strcmp(path, "/dev/urandom") != 0) return 0;
  read_settings();
  __atomic_fetch_add(&urandom_opens, 1, __ATOMIC_RELAXED);
  if (!urandom_missing) return 0;
  __atomic_fetch_add(&refused_opens, 1, __ATOMIC_RELAXED);
  errno = ENOENT;
  return 1;
}

#define MODE_ARG(flags)                  \
  mode_t mode = 0;                       \
  if ((flags) & (O_CREAT | O_TMPFILE)) { \
    va_list ap;                          \
    va_start(ap, flags);                 \
    mode = (mode_t)va_arg(ap, int);      \
    va_end(ap);                          \
  }

int open(const char* path, int flags, ...) {
  MODE_ARG(flags)
  if (refuse_open(path)) return -1;
  return ((int (*)(const char*, int, ...))next("open"))(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  MODE_ARG(flags)
  if (refuse_open(path)) return -1;
  return ((int (*)(const char*, int, ...))next("open64"))(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  MODE_ARG(flags)
  if (refuse_open(path)) return -1;
  return ((int (*)(int, const char*, int, ...))next("openat"))(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  MODE_ARG(flags)
  if (refuse_open(path)) return -1;
  return ((int (*)(int, const char*, int, ...))next("openat64"))(dir, path, flags, mode);
}

/* The fortified entry points of open(path, flags) without a mode. */
int __open_2(const char* path, int flags) {
  if (refuse_open(path)) return -1;
  return ((int (*)(const char*, int))next("__open_2"))(path, flags);
}

int __open64_2(const char* path, int flags) {
  if (refuse_open(path)) return -1;
  return ((int (*)(const char*, int))next("__open64_2"))(path, flags);
}

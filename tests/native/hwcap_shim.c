/* Test-only preload library for AArch64: getauxval() with the crypto
 * extension bits of AT_HWCAP and AT_HWCAP2 cleared, so that the probe
 * picks the software engines on a CPU (or emulator) that has them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/auxv.h>

#define CRYPTO_HWCAP \
  (HWCAP_AES | HWCAP_PMULL | HWCAP_SHA1 | HWCAP_SHA2 | HWCAP_SHA3 | HWCAP_SM3 | HWCAP_SM4 | HWCAP_SHA512)
#define CRYPTO_HWCAP2 (HWCAP2_SVEAES | HWCAP2_SVEPMULL | HWCAP2_SVESHA3 | HWCAP2_SVESM4)

typedef unsigned long (*getauxval_fn)(unsigned long);

unsigned long getauxval(unsigned long type) {
  static getauxval_fn real;
  getauxval_fn f = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
  if (f == NULL) {
    /* POSIX lets a data pointer from dlsym become a function pointer. */
    void* sym = dlsym(RTLD_NEXT, "getauxval");
    if (sym == NULL) return 0;
    __builtin_memcpy(&f, &sym, sizeof f);
    __atomic_store_n(&real, f, __ATOMIC_RELEASE);
  }
  unsigned long v = f(type);
  if (type == AT_HWCAP) v &= ~(unsigned long)CRYPTO_HWCAP;
  if (type == AT_HWCAP2) v &= ~(unsigned long)CRYPTO_HWCAP2;
  return v;
}

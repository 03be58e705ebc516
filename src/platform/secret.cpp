// secure_wipe: explicit_bzero where libc has it, else volatile stores.
#include "platform/secret.h"

#include <string.h>

namespace fq {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (n == 0) return;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 25))
  explicit_bzero(p, n);
#else
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
#endif
  // Keep the wiped memory observable to the compiler as used.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace fq

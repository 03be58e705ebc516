// The module's own allocation: malloc, and the end of the process when it
// fails (the message is written with write(2): nothing here may allocate).
#include "runtime/alloc.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fq {

void allocation_failed(std::size_t size) noexcept {
  char msg[80];
  int len = std::snprintf(msg, sizeof msg, "memory allocation of %zu bytes failed\n", size);
  if (len > 0) {
    ssize_t ignored = ::write(2, msg, static_cast<std::size_t>(len));
    (void)ignored;
  }
  std::abort();
}

void allocation_failed_unsized() noexcept {
  static constexpr char kMsg[] = "memory allocation failed\n";
  ssize_t ignored = ::write(2, kMsg, sizeof kMsg - 1);
  (void)ignored;
  std::abort();
}

void* allocate(std::size_t size) noexcept {
  if (size == 0) return nullptr;
  void* p = std::malloc(size);
  if (!p) allocation_failed(size);
  return p;
}

void release(void* p) noexcept { std::free(p); }

}  // namespace fq

// The module's own allocation: malloc, and the end of the process when it
// fails (the message is written straight to the descriptor: nothing here
// may allocate).
#include "runtime/alloc.h"

#include <cstdio>
#include <cstdlib>

#include "platform/os/os.h"

namespace fq {

void allocation_failed(std::size_t size) noexcept {
  char msg[80];
  int len = std::snprintf(msg, sizeof msg, "memory allocation of %zu bytes failed\n", size);
  if (len > 0) os::write_stderr({{msg, static_cast<std::size_t>(len)}});
  std::abort();
}

void allocation_failed_unsized() noexcept {
  static constexpr char kMsg[] = "memory allocation failed\n";
  os::write_stderr({{kMsg, sizeof kMsg - 1}});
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

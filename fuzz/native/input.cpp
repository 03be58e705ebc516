// The one failure path of the native harnesses: print and abort, so that
// libFuzzer (or the replay driver) records the input as a crash.
#include "input.h"

#include <cstdio>
#include <cstdlib>

namespace fqfuzz {

void fail(const char* what, std::size_t detail) noexcept {
  std::fprintf(stderr, "fuzz check failed: %s (%zu)\n", what, detail);
  std::abort();
}

}  // namespace fqfuzz

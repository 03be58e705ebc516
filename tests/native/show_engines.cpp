// Test-only helper: prints the AES and SHA-256 backends this process
// selects, so that a run under emulation can show which engines it tested.
#include <cstdio>

#include "platform/aes/engine.h"
#include "platform/sha256/sha256.h"

int main() {
  std::printf("aes=%s sha256=%s\n", fq::aes::selected().name, fq::sha256::selected().name);
  return 0;
}

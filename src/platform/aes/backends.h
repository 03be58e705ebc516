// The backend tables defined one per file, and the few internals the native
// tests reach directly. Private to src/platform/aes and its tests.
#pragma once

#include <cstdint>

#include "platform/aes/engine.h"

namespace fq::aes {

extern const Backend kSoftBackend;
#if defined(FQ_HAVE_X86_BACKENDS) && FQ_HAVE_X86_BACKENDS
extern const Backend kAesniBackend;
extern const Backend kVaesBackend;
#endif
#if defined(FQ_HAVE_ARM_BACKENDS) && FQ_HAVE_ARM_BACKENDS
extern const Backend kArmCeBackend;
#endif

namespace soft_detail {
// Runs the bitsliced SubBytes (or InvSubBytes) over 64 bytes in place, the
// same circuit and packing the software cipher uses.
void sub_bytes_for_tests(std::uint8_t bytes[64], bool inverse) noexcept;
}  // namespace soft_detail

}  // namespace fq::aes

// The family's ordered list of backends, from which both the module's
// choice and the compiled list come (select.cpp), and the tables defined one
// per file. Private to src/platform and its tests.
#pragma once

#include <array>
#include <cstdint>

#include "platform/aes/engine.h"

namespace fq::aes {

extern const Backend kSoftBackend;  // soft.cpp
#if defined(FQ_HAVE_X86_BACKENDS) && FQ_HAVE_X86_BACKENDS
extern const Backend kAesniBackend;  // x86_aesni.cpp
extern const Backend kVaesBackend;   // x86_vaes.cpp
// Written by AES-NI and VAES alike, read by the x86 opening kernels.
extern const Layout kAesniLayout;  // x86_aesni.cpp
#endif
#if defined(FQ_HAVE_ARM_BACKENDS) && FQ_HAVE_ARM_BACKENDS
extern const Backend kArmCeBackend;  // arm_ce.cpp
extern const Layout kArmCeLayout;    // arm_ce.cpp
#endif

// Best first: the module runs the first one this CPU supports. VAES takes
// two blocks per instruction: bulk CTR measured about 1.9x AES-NI on a Zen 3
// core and no slower at any size; IGE is the same AES-NI code in both.
inline constexpr std::array kOrder = {
#if defined(FQ_HAVE_X86_BACKENDS) && FQ_HAVE_X86_BACKENDS
    &kVaesBackend,
    &kAesniBackend,
#endif
#if defined(FQ_HAVE_ARM_BACKENDS) && FQ_HAVE_ARM_BACKENDS
    &kArmCeBackend,
#endif
    &kSoftBackend,
};

}  // namespace fq::aes

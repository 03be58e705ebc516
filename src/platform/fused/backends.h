// Internal to the fused folder: the kernel tables that select.cpp chooses
// among, one per file; only those files hold AES or SHA instructions.
#pragma once

#include "platform/fused/fused.h"

namespace fq::fused {

#if defined(FQ_HAVE_X86_BACKENDS) && FQ_HAVE_X86_BACKENDS
extern const Kernel kAesniShaniKernel;   // x86_aesni_shani.cpp
extern const Kernel kAesniBmi2Kernel;   // x86_aesni_bmi2.cpp
#endif
#if defined(FQ_HAVE_ARM_BACKENDS) && FQ_HAVE_ARM_BACKENDS
extern const Kernel kArmCeSha2Kernel;  // arm_ce_sha2.cpp
#endif

}  // namespace fq::fused

// Internal to the fused folder and its tests: the kernel tables, one per
// file, and the list of those compiled in (select.cpp chooses among them).
#pragma once

#include <array>

#include "platform/fused/fused.h"

namespace fq::fused {

#if defined(FQ_HAVE_X86_BACKENDS) && FQ_HAVE_X86_BACKENDS
extern const Kernel kAesniShaniKernel;  // x86_aesni_shani.cpp
extern const Kernel kAesniBmi2Kernel;   // x86_aesni_bmi2.cpp
inline constexpr std::array<const Kernel*, 2> kKernels = {&kAesniShaniKernel, &kAesniBmi2Kernel};
#elif defined(FQ_HAVE_ARM_BACKENDS) && FQ_HAVE_ARM_BACKENDS
extern const Kernel kArmCeSha2Kernel;  // arm_ce_sha2.cpp
inline constexpr std::array<const Kernel*, 1> kKernels = {&kArmCeSha2Kernel};
#else
inline constexpr std::array<const Kernel*, 0> kKernels = {};
#endif

}  // namespace fq::fused

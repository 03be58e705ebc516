// The family's ordered list of backends, from which both the module's
// choice and the compiled list come (select.cpp), and the tables defined one
// per file. Private to src/platform and its tests.
//
// Adding a backend: each step, and the check that fails when it is left out.
//  1. Its file, src/platform/aes/x86_NAME.cpp or arm_NAME.cpp, the only one
//     with its target attribute (or, on AArch64, its -march flag), defining
//     `const Backend kNameBackend` whose name is NAME. Listed in
//     CMakeLists.txt's FQ_X86_SOURCES or FQ_ARM_SOURCES. Checks: the link
//     (the extern below); confinement.instructions (instructions outside an
//     x86_*/arm_* object); its positive control is made from that list
//     (tests/native/CMakeLists.txt), so it needs no entry of its own.
//  2. Its extern here and its place in kOrder, best first. Check:
//     AllEngines.EveryBackendFileIsInTheOrder (test_aes; the file list
//     comes from CMake).
//  3. Its W and K: powers of two, K a multiple of W, K <= kMaxInFlight
//     (static_assert in the file). A new widest K raises kMaxInFlight in
//     engine.h and IN_FLIGHT in tests/test_ctr.py (whose suite also runs
//     where the sources are not). Checks: the static_assert;
//     AllEngines.WidestInFlightIsTheBound (a bound above every backend's
//     K, or an IN_FLIGHT that differs);
//     PerBackend.InFlightBlocksInEverySlotAndAgainstSingleBlocks.
//  4. Its schedule layout within KeySchedule (static_assert in the file);
//     a layout read outside the backend (the fused kernels) is a Layout
//     here, shared by every backend that writes it. Checks: the
//     static_assert; test_fused runs every kernel over every backend of its
//     layout.
//  5. The CPU feature it needs: a member of cpu::Features and a row of
//     cpu::kFeatures (CPUID bits, XCR0 state, /proc/cpuinfo words), named
//     by the table's `needs`. The probe, CpuProbe.MatchesKernelFlags and the fq-cpu
//     log line come from that row. A backend that runs where it would be
//     slower than the next one says so in cpu_prefers. Checks:
//     CpuProbe.MatchesKernelFlags (the row against the kernel's words),
//     CpuProbe.EveryBackendNeedsARowOfTheTable (a member without a row).
//  6. Nothing for the emulated runs: their engines.expected holds
//     "all-run-probed" (every backend runs whose features the emulated CPU
//     reports, and those it lacks are named in the log).
//  7. The guarantees table at the top of engine.h names it. Check:
//     AllEngines.GuaranteesTableNamesEveryBackend.
//  8. bench/report.py: its native CTR goal in CTR_GOALS (and, where it can
//     be the module's choice, its row in BATCH_SMALL_GOALS). Check: the
//     goals table reports "no goal for backend NAME" as not met.
//  9. Nothing else: the native suites (test_aes, test_ctr, test_fused), the
//     constant-time check and bench/native/engines.cpp run every compiled
//     backend from compiled(), and skip, saying so, one this CPU lacks.
#pragma once

#include <array>
#include <cstdint>

#include "platform/aes/engine.h"

namespace fq::aes {

extern const Backend kSoftBackend;  // soft.cpp
#if defined(FQ_HAVE_X86_BACKENDS) && FQ_HAVE_X86_BACKENDS
extern const Backend kAesniBackend;    // x86_aesni.cpp
extern const Backend kVaesBackend;     // x86_vaes.cpp
extern const Backend kVaes512Backend;  // x86_vaes512.cpp
// Written by AES-NI and both VAES engines, read by the x86 opening kernels.
extern const Layout kAesniLayout;  // x86_aesni.cpp
#endif
#if defined(FQ_HAVE_ARM_BACKENDS) && FQ_HAVE_ARM_BACKENDS
extern const Backend kArmEor3Backend;  // arm_eor3.cpp
extern const Backend kArmCeBackend;    // arm_ce.cpp
// Written by both ARMv8 engines, read by the ARMv8 opening kernel.
extern const Layout kArmCeLayout;  // arm_ce.cpp
#endif

// Best first: the module runs the first one this CPU supports and prefers.
// VAES takes two blocks per instruction: bulk CTR measured about 1.9x
// AES-NI on a Zen 3 core and no slower at any size; IGE is the same AES-NI
// code in both. The 512-bit engine takes four (x86_vaes512.cpp says where it
// is preferred). On AArch64, arm_eor3 (the SHA3 extension's EOR3) is
// arm_ce with CTR and the batch's blocks at one vector instruction a block
// beyond the rounds, for cores with more AES pipes than one chain fills
// (bench/README.md, the AArch64 model); everything else is arm_ce's.
inline constexpr std::array kOrder = {
#if defined(FQ_HAVE_X86_BACKENDS) && FQ_HAVE_X86_BACKENDS
    &kVaes512Backend, &kVaesBackend,  &kAesniBackend,
#endif
#if defined(FQ_HAVE_ARM_BACKENDS) && FQ_HAVE_ARM_BACKENDS
    &kArmEor3Backend, &kArmCeBackend,
#endif
    &kSoftBackend,
};

}  // namespace fq::aes

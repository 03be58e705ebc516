// Backend choice: probed once on first use (a function-local static, so
// concurrent first calls agree), and the list of every compiled backend.
#include <array>

#include "platform/aes/backends.h"
#include "platform/cpu/probe.h"

namespace fq::aes {
namespace {

const Backend& choose() noexcept {
#if defined(FQ_HAVE_X86_BACKENDS) && FQ_HAVE_X86_BACKENDS
  const cpu::Features& f = cpu::features();
  // VAES takes two blocks per instruction: bulk CTR measured about 1.9x
  // AES-NI on a Zen 3 core and no slower at any size; IGE is the same
  // AES-NI code in both.
  if (f.aesni && f.vaes) return kVaesBackend;
  if (f.aesni) return kAesniBackend;
#elif defined(FQ_HAVE_ARM_BACKENDS) && FQ_HAVE_ARM_BACKENDS
  if (cpu::features().arm_aes) return kArmCeBackend;
#endif
  return kSoftBackend;
}

}  // namespace

const Backend& selected() noexcept {
  static const Backend& chosen = choose();
  return chosen;
}

std::span<const Available> compiled() noexcept {
  static const auto list = [] {
#if defined(FQ_HAVE_X86_BACKENDS) && FQ_HAVE_X86_BACKENDS
    const cpu::Features& f = cpu::features();
    return std::array<Available, 3>{{
        {&kSoftBackend, true},
        {&kAesniBackend, f.aesni},
        {&kVaesBackend, f.aesni && f.vaes},
    }};
#elif defined(FQ_HAVE_ARM_BACKENDS) && FQ_HAVE_ARM_BACKENDS
    return std::array<Available, 2>{{
        {&kSoftBackend, true},
        {&kArmCeBackend, cpu::features().arm_aes},
    }};
#else
    return std::array<Available, 1>{{{&kSoftBackend, true}}};
#endif
  }();
  return list;
}

}  // namespace fq::aes

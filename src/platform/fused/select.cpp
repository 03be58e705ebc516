// Lists the compiled fused kernels and picks the one made for the AES and
// SHA-256 backends that the module selected, once per process. A kernel runs
// where both of its backends run and the CPU has what its own code needs.
// Holds no AES or SHA instructions.
#include <array>

#include "platform/fused/backends.h"

namespace fq::fused {
namespace {

template <class List, class B>
bool runs(const List& list, const B* b) noexcept {
  for (const auto& a : list) {
    if (a.backend == b) return a.runs;
  }
  return false;
}

struct Table {
  std::array<Available, 2> items;
  std::size_t count;
};

Table build() noexcept {
  Table t{};
  auto add = [&t](const Kernel& k) {
    t.items[t.count++] = {&k, runs(aes::compiled(), k.aes[0]) && runs(sha256::compiled(), k.sha) &&
                                  (k.cpu_supports == nullptr || k.cpu_supports())};
  };
#if defined(FQ_HAVE_X86_BACKENDS) && FQ_HAVE_X86_BACKENDS
  add(kAesniShaniKernel);
  add(kAesniBmi2Kernel);
#endif
#if defined(FQ_HAVE_ARM_BACKENDS) && FQ_HAVE_ARM_BACKENDS
  add(kArmCeSha2Kernel);
#endif
  (void)add;
  return t;
}

const Kernel* pick() noexcept {
  const aes::Backend* a = &aes::selected();
  const sha256::Backend* s = &sha256::selected();
  for (const Available& k : compiled()) {
    if (k.runs && k.kernel->sha == s && (k.kernel->aes[0] == a || k.kernel->aes[1] == a)) return k.kernel;
  }
  return nullptr;
}

}  // namespace

std::span<const Available> compiled() noexcept {
  static const Table t = build();
  return {t.items.data(), t.count};
}

const Kernel* selected() noexcept {
  static const Kernel* const k = pick();
  return k;
}

}  // namespace fq::fused

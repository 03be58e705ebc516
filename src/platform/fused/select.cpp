// Lists the compiled fused kernels and picks the one for the AES layout and
// the SHA-256 backend that the module selected, once per process. Holds no
// AES or SHA instructions.
#include "platform/fused/backends.h"

namespace fq::fused {
namespace {

// Whether this CPU runs an AES backend that writes the layout.
bool layout_runs(const aes::Layout* layout) noexcept {
  for (const aes::Available& a : aes::compiled()) {
    if (a.runs && a.backend->layout == layout) return true;
  }
  return false;
}

bool sha_runs(const sha256::Backend* b) noexcept {
  for (const sha256::Available& a : sha256::compiled()) {
    if (a.backend == b) return a.runs;
  }
  return false;
}

std::array<Available, kKernels.size()> survey() noexcept {
  std::array<Available, kKernels.size()> list{};
  std::size_t i = 0;
  for (const Kernel* k : kKernels) {
    list[i++] = {k, layout_runs(k->layout) && sha_runs(k->sha) && (k->cpu_supports == nullptr || k->cpu_supports())};
  }
  return list;
}

const Kernel* pick() noexcept {
  const aes::Layout* layout = aes::selected().layout;
  const sha256::Backend* s = &sha256::selected();
  for (const Available& k : compiled()) {
    if (k.runs && k.kernel->sha == s && layout != nullptr && k.kernel->layout == layout) return k.kernel;
  }
  return nullptr;
}

}  // namespace

std::span<const Available> compiled() noexcept {
  static const auto list = survey();
  return list;
}

const Kernel* selected() noexcept {
  static const Kernel* const k = pick();
  return k;
}

}  // namespace fq::fused

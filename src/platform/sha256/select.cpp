// Chooses the SHA-256 backend once per process from the CPU probe and lists
// every backend compiled in. Holds no SHA instructions itself.
#include <array>

#include "platform/cpu/probe.h"
#include "platform/sha256/backends.h"

namespace fq::sha256 {
namespace {

struct Table {
  std::array<Available, 4> items;
  std::size_t count;
};

Table build() noexcept {
  [[maybe_unused]] const cpu::Features& f = cpu::features();
  Table t{};
  // Hardware first, so that the first runnable entry is the best choice.
#if defined(FQ_HAVE_X86_BACKENDS) && FQ_HAVE_X86_BACKENDS
  t.items[t.count++] = {&kShaniBackend, f.shani};
  t.items[t.count++] = {&kAvx2Bmi2Backend, f.avx2_bmi2};
#endif
#if defined(FQ_HAVE_ARM_BACKENDS) && FQ_HAVE_ARM_BACKENDS
  t.items[t.count++] = {&kArmSha2Backend, f.arm_sha2};
#endif
  t.items[t.count++] = {&kSoftBackend, true};
  return t;
}

const Table& table() noexcept {
  static const Table t = build();
  return t;
}

const Backend& pick() noexcept {
  for (const Available& a : compiled()) {
    if (a.runs) return *a.backend;
  }
  return kSoftBackend;
}

}  // namespace

std::span<const Available> compiled() noexcept {
  const Table& t = table();
  return {t.items.data(), t.count};
}

const Backend& selected() noexcept {
  static const Backend& b = pick();
  return b;
}

}  // namespace fq::sha256

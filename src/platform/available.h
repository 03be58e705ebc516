// A family's list of compiled backends (AES, SHA-256, fused opening
// kernels): each entry and whether this CPU runs it, made once from the
// family's ordered list, best first. The module takes the first entry that
// runs; tests and benchmarks reach every backend through the list.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace fq {

template <class Backend>
struct Available {
  const Backend* backend;
  bool runs;
};

// Each entry of order with whether it runs here: its table's cpu_supports,
// or always where that is null.
template <class Backend, std::size_t N>
std::array<Available<Backend>, N> survey(const std::array<const Backend*, N>& order) noexcept {
  std::array<Available<Backend>, N> list{};
  for (std::size_t i = 0; i < N; ++i) {
    list[i] = {order[i], order[i]->cpu_supports == nullptr || order[i]->cpu_supports()};
  }
  return list;
}

// The first entry that runs; the lists end with one that runs everywhere.
template <class Backend>
const Backend& first_that_runs(std::span<const Available<Backend>> list) noexcept {
  for (const Available<Backend>& a : list) {
    if (a.runs) return *a.backend;
  }
  return *list.back().backend;
}

}  // namespace fq

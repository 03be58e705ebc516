// A family's list of compiled backends (AES, SHA-256): each entry and
// whether this CPU runs it, made once from the family's ordered list, best
// first. The module takes the first entry that runs; tests and benchmarks
// reach every backend through the list.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <type_traits>

#include "platform/cpu/probe.h"

namespace fq {

template <class Backend>
struct Available {
  const Backend* backend;
  bool runs;
  // Runs, and the family would choose it here (its table's cpu_prefers,
  // where it has one).
  bool preferred;
};

// A backend table's cpu_prefers, where its family has the field and the
// table sets it; otherwise every backend that runs is preferred.
template <class Backend>
bool prefers(const Backend& b) noexcept {
  if constexpr (requires { b.cpu_prefers; }) {
    return b.cpu_prefers == nullptr || b.cpu_prefers();
  } else {
    return true;
  }
}

// The compiled list and the choice of the family whose ordered list is
// order (an array of table pointers, best first, ending with one that runs
// everywhere): each entry with whether it runs here (the CPU feature its
// table needs, or always where that is null), and the first that runs and
// is preferred here.
// Both are made once, on first use (function-local statics, so concurrent
// first calls agree).
template <const auto& order>
struct Registry {
  using Backend = std::remove_cvref_t<decltype(*order[0])>;

  static std::span<const Available<Backend>> compiled() noexcept {
    static const auto list = [] {
      std::array<Available<Backend>, order.size()> l{};
      for (std::size_t i = 0; i < order.size(); ++i) {
        const bool runs = order[i]->needs == nullptr || cpu::features().*(order[i]->needs);
        l[i] = {order[i], runs, runs && prefers(*order[i])};
      }
      return l;
    }();
    return list;
  }

  static const Backend& selected() noexcept {
    static const Backend& chosen = []() -> const Backend& {
      for (const Available<Backend>& a : compiled()) {
        if (a.preferred) return *a.backend;
      }
      return *order.back();
    }();
    return chosen;
  }
};

}  // namespace fq

// A family's list of compiled backends (AES, SHA-256): each entry and
// whether this CPU runs it, made once from the family's ordered list, best
// first. The module takes the first entry that runs; tests and benchmarks
// reach every backend through the list.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <type_traits>

namespace fq {

template <class Backend>
struct Available {
  const Backend* backend;
  bool runs;
};

// The compiled list and the choice of the family whose ordered list is
// order (an array of table pointers, best first, ending with one that runs
// everywhere): each entry with whether it runs here (its table's
// cpu_supports, or always where that is null), and the first that runs.
// Both are made once, on first use (function-local statics, so concurrent
// first calls agree).
template <const auto& order>
struct Registry {
  using Backend = std::remove_cvref_t<decltype(*order[0])>;

  static std::span<const Available<Backend>> compiled() noexcept {
    static const auto list = [] {
      std::array<Available<Backend>, order.size()> l{};
      for (std::size_t i = 0; i < order.size(); ++i) {
        l[i] = {order[i], order[i]->cpu_supports == nullptr || order[i]->cpu_supports()};
      }
      return l;
    }();
    return list;
  }

  static const Backend& selected() noexcept {
    static const Backend& chosen = []() -> const Backend& {
      for (const Available<Backend>& a : compiled()) {
        if (a.runs) return *a.backend;
      }
      return *order.back();
    }();
    return chosen;
  }
};

}  // namespace fq

// The compiled list and the module's choice, both from kOrder: the choice
// is made once on first use (a function-local static, so concurrent first
// calls agree).
#include "platform/aes/backends.h"

namespace fq::aes {

std::span<const Available> compiled() noexcept {
  static const auto list = survey(kOrder);
  return list;
}

const Backend& selected() noexcept {
  static const Backend& chosen = first_that_runs(compiled());
  return chosen;
}

}  // namespace fq::aes

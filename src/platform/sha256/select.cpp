// The compiled list and the module's choice, both from kOrder: the choice
// is made once on first use (a function-local static, so concurrent first
// calls agree). Holds no SHA instructions itself.
#include "platform/sha256/backends.h"

namespace fq::sha256 {

std::span<const Available> compiled() noexcept {
  static const auto list = survey(kOrder);
  return list;
}

const Backend& selected() noexcept {
  static const Backend& b = first_that_runs(compiled());
  return b;
}

}  // namespace fq::sha256

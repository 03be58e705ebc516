// The decimal digits of fault and binding texts.
#include "runtime/text.h"

#include <cstdio>

namespace fq {

Text decimal(std::size_t v) {
  char digits[24];
  int n = std::snprintf(digits, sizeof digits, "%zu", v);
  return Text(digits, static_cast<std::size_t>(n));
}

}  // namespace fq

// The AES backend list as a GoogleTest parameter, shared by the engine and
// CTR tests: one instance per compiled backend, one the CPU lacks skipped.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "platform/aes/engine.h"

namespace fq::aes {
// Names the backend in test output instead of dumping the struct's bytes.
inline void PrintTo(const Available& a, std::ostream* os) { *os << a.backend->name; }
}  // namespace fq::aes

namespace fq_test {

inline std::vector<fq::aes::Available> all_backends() {
  auto list = fq::aes::compiled();
  return {list.begin(), list.end()};
}

inline std::size_t widest() {
  std::size_t w = 0;
  for (const fq::aes::Available& a : fq::aes::compiled()) w = std::max(w, a.backend->width);
  return w;
}

class PerAesBackend : public ::testing::TestWithParam<fq::aes::Available> {
 protected:
  void SetUp() override {
    if (!GetParam().runs) GTEST_SKIP() << GetParam().backend->name << " is not supported by this CPU";
  }
  const fq::aes::Backend& backend() const { return *GetParam().backend; }
};

inline std::string backend_name(const ::testing::TestParamInfo<fq::aes::Available>& p) {
  return p.param.backend->name;
}

}  // namespace fq_test

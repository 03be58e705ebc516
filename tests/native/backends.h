// The compiled backends of a family (AES, SHA-256) as a GoogleTest
// parameter: one instance per compiled backend, named after it; one the CPU
// lacks is skipped.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "platform/aes/engine.h"
#include "platform/available.h"
#include "platform/sha256/sha256.h"

namespace fq {
// Names the backend in test output instead of dumping the struct's bytes.
template <class Backend>
void PrintTo(const Available<Backend>& a, std::ostream* os) {
  *os << a.backend->name;
}
}  // namespace fq

namespace fq_test {

template <class Backend>
std::vector<fq::Available<Backend>> listed(std::span<const fq::Available<Backend>> list) {
  return {list.begin(), list.end()};
}

inline std::vector<fq::aes::Available> all_backends() { return listed(fq::aes::compiled()); }
inline std::vector<fq::sha256::Available> all_sha256_backends() { return listed(fq::sha256::compiled()); }

inline std::size_t largest_group() {
  std::size_t w = 0;
  for (const fq::aes::Available& a : fq::aes::compiled()) w = std::max(w, a.backend->group_blocks);
  return w;
}

template <class Backend>
class PerBackendOf : public ::testing::TestWithParam<fq::Available<Backend>> {
 protected:
  void SetUp() override {
    if (!this->GetParam().runs) GTEST_SKIP() << this->GetParam().backend->name << " is not supported by this CPU";
  }
  const Backend& backend() const { return *this->GetParam().backend; }
};

using PerAesBackend = PerBackendOf<fq::aes::Backend>;
using PerSha256Backend = PerBackendOf<fq::sha256::Backend>;

// The backend's name as a test name: anything but letters and digits as _.
template <class Backend>
std::string backend_name(const ::testing::TestParamInfo<fq::Available<Backend>>& p) {
  std::string s = p.param.backend->name;
  for (char& c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

}  // namespace fq_test

// The module's own copy of a C++ runtime function that the oldest libstdc++
// of the wheels lacks (src/module/cxx_runtime.cpp, linked into this test as
// into the module): a failed string position check still throws
// std::out_of_range, through the local copy.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(CxxRuntime, StringPositionCheckThrowsOutOfRange) {
  std::string s = "ab";
  try {
    s.insert(3, "x");
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    // The local copy passes the check's text on unformatted; the
    // library's would have filled in the numbers.
    EXPECT_NE(std::string(e.what()).find("(which is %zu)"), std::string::npos) << e.what();
  }
  EXPECT_EQ(s, "ab");
}

}  // namespace

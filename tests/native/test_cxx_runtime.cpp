// The module's own copies of the C++ runtime functions that the oldest
// libstdc++ of the wheels lacks (src/module/cxx_runtime.cpp, linked into
// this test as into the module): an exception_ptr still frees its exception
// exactly once, and a failed string position check still throws.
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace {

struct Counted {
  static inline int live = 0;
  Counted() { ++live; }
  Counted(const Counted&) { ++live; }
  ~Counted() { --live; }
};

TEST(CxxRuntime, ExceptionPtrFreesItsExceptionOnce) {
  {
    std::exception_ptr kept;
    try {
      throw Counted{};
    } catch (...) {
      kept = std::current_exception();
    }
    EXPECT_EQ(Counted::live, 1);
    std::exception_ptr copy = kept;
    kept = nullptr;  // drops one of two references
    EXPECT_EQ(Counted::live, 1);
    std::exception_ptr moved = std::move(copy);
    bool caught = false;
    try {
      std::rethrow_exception(moved);
    } catch (const Counted&) {
      caught = true;
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(Counted::live, 1);
  }
  EXPECT_EQ(Counted::live, 0);
}

TEST(CxxRuntime, StringPositionCheckThrowsOutOfRange) {
  std::string s = "ab";
  try {
    s.insert(3, "x");
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    // The local copy passes the check's text on unformatted.
    EXPECT_NE(std::string(e.what()).find("__pos"), std::string::npos) << e.what();
  }
  EXPECT_EQ(s, "ab");
}

}  // namespace

// Text: the string type of fault texts and binding messages. Its storage
// comes from allocate(), so that running out of memory while an error text
// is being built ends like every other allocation failure of the module
// (the size, then the abort) rather than as an exception that nothing
// between the body and the interpreter may catch.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "runtime/alloc.h"

namespace fq {

template <class T>
struct NoFailAllocator {
  using value_type = T;
  NoFailAllocator() noexcept = default;
  template <class U>
  NoFailAllocator(const NoFailAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) noexcept {
    // A request this large cannot be satisfied; report the size it stands for.
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
      allocation_failed(std::numeric_limits<std::size_t>::max());
    return static_cast<T*>(fq::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { release(p); }
  template <class U>
  bool operator==(const NoFailAllocator<U>&) const noexcept {
    return true;
  }
};

using Text = std::basic_string<char, std::char_traits<char>, NoFailAllocator<char>>;

// The decimal digits of v (std::to_string gives a std::string).
Text decimal(std::size_t v);

}  // namespace fq

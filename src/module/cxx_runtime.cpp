// The one C++ runtime function newer than the oldest libstdc++ our wheels
// run with (GLIBCXX_3.4.19 and CXXABI_1.3.7, as on manylinux2014 systems)
// that GCC 12's headers inline calls to into our code: std::string's
// position checks (an insert or replace at a position past the end) call
// it, and C++20 instantiates std::string in our own objects. A local copy
// keeps the extension loadable there. The checks never fail in this
// module, so the unformatted text is enough.
#include <stdexcept>

#if defined(__GLIBCXX__)

namespace std {

void __throw_out_of_range_fmt(const char* fmt, ...) { __throw_out_of_range(fmt); }

}  // namespace std

// Hidden by the assembler (namespace std is declared with default
// visibility, which a C++ attribute cannot override), so that it never
// stands in for the library's own, in the module or in a test program.
__asm__(".hidden _ZSt24__throw_out_of_range_fmtPKcz");

#endif

// The one C++ runtime function newer than the oldest libstdc++ our wheels
// run with (GLIBCXX_3.4.19, as on manylinux2014 systems): std::string's
// position checks call it, and C++20 instantiates std::string in our own
// objects. A local copy keeps the extension loadable there; the version
// script keeps it out of the dynamic symbol table. The checks that reach it
// (an insert or replace at a position past the end) never fail in this
// module, so the unformatted text is enough.
#include <stdexcept>

#if defined(__GLIBCXX__)

namespace std {

void __throw_out_of_range_fmt(const char* fmt, ...) { __throw_out_of_range(fmt); }

}  // namespace std
#endif

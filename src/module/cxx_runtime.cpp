// C++ runtime functions newer than the oldest libstdc++ our wheels run
// with (GLIBCXX_3.4.19 and CXXABI_1.3.7, as on manylinux2014 systems), each
// called from code that GCC 12's headers inline into ours. Local copies keep
// the extension loadable there. They are hidden, so that they never stand in
// for the library's own: libstdc++'s destructor below calls its _M_release,
// and reaching ours from there would loop.
#include <exception>
#include <stdexcept>

#if defined(__GLIBCXX__)

// std::exception_ptr's library destructor (CXXABI_1.3.3, in every
// libstdc++): it drops one reference, as _M_release does.
void fq_library_exception_ptr_destructor(void* p) noexcept __asm__("_ZNSt15__exception_ptr13exception_ptrD1Ev");

namespace std {

// std::string's position checks (an insert or replace at a position past
// the end) call this (GLIBCXX_3.4.20). They never fail in this module, so
// the unformatted text is enough.
void __throw_out_of_range_fmt(const char* fmt, ...) { __throw_out_of_range(fmt); }

// exception_ptr's inline destructor and assignments call this to drop a
// reference (exported only from CXXABI_1.3.13, GCC 11).
void __exception_ptr::exception_ptr::_M_release() noexcept { fq_library_exception_ptr_destructor(this); }

}  // namespace std

// Hidden by the assembler: namespace std is declared with default
// visibility, which a C++ attribute cannot override.
__asm__(".hidden _ZSt24__throw_out_of_range_fmtPKcz");
__asm__(".hidden _ZNSt15__exception_ptr13exception_ptr10_M_releaseEv");

#endif

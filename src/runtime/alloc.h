// The module's own memory. An allocation never fails towards the caller and
// never throws: a failure ends the process after saying how much was asked
// for, so no MemoryError and no std::bad_alloc ever leave the module.
#pragma once

#include <cstddef>

namespace fq {

[[noreturn, gnu::cold]] void allocation_failed(std::size_t size) noexcept;
// The same end for a failure whose size is not known (std::bad_alloc from
// the C++ runtime).
[[noreturn, gnu::cold]] void allocation_failed_unsized() noexcept;
void* allocate(std::size_t size) noexcept;  // never returns null for size > 0
void release(void* p) noexcept;

}  // namespace fq

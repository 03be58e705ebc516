// Internal faults: broken invariants inside the module. A fault writes a
// diagnostic to standard error and unwinds as InternalFaultError to the
// call boundary, which raises it in Python as InternalFault.
#pragma once

#include <cstddef>
#include <exception>
#include <source_location>

#include "runtime/alloc.h"
#include "runtime/text.h"

namespace fq {

struct InternalFaultError {
  Text text;
};

[[noreturn, gnu::cold]] void fault(Text text, std::source_location where = std::source_location::current());

// A std::exception that escaped a body, as the fault it stands for (its
// diagnostic written). Our own allocations end the process before they
// could throw, so a std::bad_alloc comes from the C++ runtime: it ends the
// process as ours do. Anything else is a broken invariant.
[[gnu::cold]] InternalFaultError escaped_as_fault(const std::exception& e,
                                                  std::source_location where = std::source_location::current());

// A fault where none may unwind (while an error is being raised, or when
// the fault type itself cannot be made): the same diagnostic, then abort.
[[noreturn, gnu::cold]] void fault_outside_catch(const char* text,
                                                 std::source_location where = std::source_location::current()) noexcept;

// The texts of the module's bounds and length checks.
[[noreturn, gnu::cold]] void fault_index(std::size_t index, std::size_t len,
                                         std::source_location where = std::source_location::current());
[[noreturn, gnu::cold]] void fault_len_mismatch(std::size_t src_len, std::size_t dst_len,
                                                std::source_location where = std::source_location::current());
[[noreturn, gnu::cold]] void fault_range_start(std::size_t start, std::size_t len,
                                               std::source_location where = std::source_location::current());
[[noreturn, gnu::cold]] void fault_range_end(std::size_t end, std::size_t len,
                                             std::source_location where = std::source_location::current());
[[noreturn, gnu::cold]] void fault_range_order(std::size_t start, std::size_t end,
                                               std::source_location where = std::source_location::current());

// Copies n bytes into dst at offset off, faulting unless it fits.
void checked_copy(unsigned char* dst, std::size_t dst_len, std::size_t off, const void* src, std::size_t n,
                  std::source_location where = std::source_location::current());

}  // namespace fq

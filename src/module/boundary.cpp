// The cold ends of the call boundary: raising a fault that reached it, and
// whatever else escaped a body.
#include "module/boundary.h"

#include <new>

namespace fq {

void raise_fault_text(Text&& text) { PendingError::fault(std::move(text)).raise(); }

// Called only from a handler of std::exception, with it current.
// Our own allocations end the process before they could throw, so an
// allocation failure here comes from the C++ runtime: it ends as ours do.
// Anything else is a broken invariant, reported as a fault.
void raise_escaped_exception() {
  Text text = "unexpected C++ exception: ";
  try {
    throw;
  } catch (const std::bad_alloc&) {
    allocation_failed_unsized();
  } catch (const std::exception& e) {
    text += e.what();  // while e lives
  }
  write_fault_diagnostic(text.c_str());
  raise_fault_text(std::move(text));
}

}  // namespace fq

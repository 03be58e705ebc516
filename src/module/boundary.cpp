// The cold ends of the call boundary: raising a fault that reached it, and
// whatever else escaped a body.
#include "module/boundary.h"

namespace fq {

void raise_fault_text(Text&& text) { PendingError::fault(std::move(text)).raise(); }

void raise_escaped_exception(const std::exception& e) { raise_fault_text(escaped_as_fault(e).text); }

}  // namespace fq

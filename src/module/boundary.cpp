// Raising a fault that reached the call boundary.
#include "module/boundary.h"

namespace fq {

void raise_fault_text(std::string&& text) { PendingError::fault(std::move(text)).raise(); }

}  // namespace fq

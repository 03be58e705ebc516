// The compiled list and the module's choice, both from kOrder.
#include "platform/aes/backends.h"

namespace fq::aes {

std::span<const Available> compiled() noexcept { return Registry<kOrder>::compiled(); }

const Backend& selected() noexcept { return Registry<kOrder>::selected(); }

}  // namespace fq::aes

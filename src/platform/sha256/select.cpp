// The compiled list and the module's choice, both from kOrder. Holds no SHA
// instructions itself.
#include "platform/sha256/backends.h"

namespace fq::sha256 {

std::span<const Available> compiled() noexcept { return Registry<kOrder>::compiled(); }

const Backend& selected() noexcept { return Registry<kOrder>::selected(); }

}  // namespace fq::sha256

// Operating-system cryptographic random bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fq {

// Fills [p, p+n) from the kernel's CSPRNG: getrandom, and /dev/urandom for
// whatever getrandom did not fill because it failed other than by EINTR.
// Interrupted and short requests are retried on both; when both sources
// fail, the filling stops silently and leaves the rest of the range as it
// was.
void fill_random(std::uint8_t* p, std::size_t n) noexcept;

}  // namespace fq

// Operating-system cryptographic random bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fq {

// Fills [p, p+n) from the kernel's CSPRNG (getrandom, else /dev/urandom).
// Interrupted and short reads are retried; any other failure stops the
// filling silently and leaves the rest of the range as it was.
void fill_random(std::uint8_t* p, std::size_t n) noexcept;

}  // namespace fq

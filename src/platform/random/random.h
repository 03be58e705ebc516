// Operating-system cryptographic random bytes: single fills from the
// kernel, and small draws from a per-thread reserve filled the same way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fq {

// Fills [p, p+n) from the kernel's CSPRNG: getrandom, and /dev/urandom for
// whatever getrandom did not fill because it failed other than by EINTR.
// Interrupted and short requests are retried on both; when both sources
// fail, the filling stops silently and leaves the rest of the range as it
// was. Returns the number of bytes filled (n unless both failed).
std::size_t fill_random(std::uint8_t* p, std::size_t n) noexcept;

// Fills [p, p+n) as fill_random does, taking draws of up to
// kLargestReserveDraw bytes from the calling thread's reserve: random bytes
// from fill_random, each handed out once and wiped in the reserve as it
// goes. The reserve is refilled whole when it runs short; when that refill
// fails, the draw is a single fill_random (so both sources failing still
// leaves the range as it was). A thread's reserve is wiped when the thread
// ends, dropped in the child of fork(), and lives in memory the kernel
// empties in any child process (MADV_WIPEONFORK; where the kernel lacks it,
// the reserve is tied to the process that filled it).
void draw_random(std::uint8_t* p, std::size_t n) noexcept;

inline constexpr std::size_t kRandomReserveBytes = 512;
inline constexpr std::size_t kLargestReserveDraw = 64;

}  // namespace fq

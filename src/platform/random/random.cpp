// Operating-system random bytes: getrandom(2), else /dev/urandom whenever
// getrandom fails for a reason other than an interruption (no such call, a
// system-call filter refusing it, ...). No user-space generator and no state
// beyond a flag remembering that getrandom will not work. The system call is
// made directly: glibc's getrandom wrapper needs glibc 2.25, newer than the
// wheels' baseline.
#include "platform/random/random.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace fq {
namespace {

// Set once getrandom has answered ENOSYS (no such call) or EPERM (refused by
// a filter): neither goes away later in the process, so later fills go
// straight to the device.
std::atomic<bool> getrandom_unusable{false};

ssize_t sys_getrandom(void* p, std::size_t n) noexcept {
  return static_cast<ssize_t>(::syscall(SYS_getrandom, p, n, 0u));
}

// getrandom returns at most this much per call (32 MiB - 1 on Linux); reads
// of the device are cut the same way.
constexpr std::size_t kMaxRequest = 32u * 1024u * 1024u - 1u;

// Fills what getrandom can; returns the number of bytes it did not fill.
std::size_t fill_from_getrandom(std::uint8_t* p, std::size_t n) noexcept {
  while (n != 0) {
    const ssize_t r = sys_getrandom(p, n < kMaxRequest ? n : kMaxRequest);
    if (r > 0) {
      p += r;
      n -= static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == ENOSYS || errno == EPERM)) getrandom_unusable.store(true, std::memory_order_relaxed);
    break;
  }
  return n;
}

// Opened for each fill rather than kept: a kept descriptor can be closed or
// replaced behind the module's back (closerange in a child, dup2 onto it).
// Returns the number of bytes it did not fill.
std::size_t fill_from_device(std::uint8_t* p, std::size_t n) noexcept {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return n;
  while (n != 0) {
    const ssize_t r = ::read(fd, p, n < kMaxRequest ? n : kMaxRequest);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  ::close(fd);
  return n;
}

}  // namespace

std::size_t fill_random(std::uint8_t* p, std::size_t n) noexcept {
  std::size_t left = n;
  if (left != 0 && !getrandom_unusable.load(std::memory_order_relaxed)) {
    left = fill_from_getrandom(p, n);
  }
  if (left != 0) left = fill_from_device(p + (n - left), left);
  return n - left;
}

}  // namespace fq

// Operating-system random bytes: getrandom(2), else /dev/urandom when the
// kernel has no getrandom. No user-space generator and no state beyond a
// flag remembering that getrandom is missing. The system call is made
// directly: glibc's getrandom wrapper needs glibc 2.25, newer than the
// wheels' baseline.
#include "platform/random/random.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace fq {
namespace {

// Set once getrandom has answered ENOSYS; it will not appear later.
std::atomic<bool> no_getrandom{false};

ssize_t sys_getrandom(void* p, std::size_t n) noexcept {
  return static_cast<ssize_t>(::syscall(SYS_getrandom, p, n, 0u));
}

// getrandom returns at most this much per call (32 MiB - 1 on Linux).
constexpr std::size_t kMaxRequest = 32u * 1024u * 1024u - 1u;

void fill_from_device(std::uint8_t* p, std::size_t n) noexcept {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  while (n != 0) {
    const ssize_t r = ::read(fd, p, n < kMaxRequest ? n : kMaxRequest);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  ::close(fd);
}

}  // namespace

void fill_random(std::uint8_t* p, std::size_t n) noexcept {
  if (!no_getrandom.load(std::memory_order_relaxed)) {
    while (n != 0) {
      const ssize_t r = sys_getrandom(p, n < kMaxRequest ? n : kMaxRequest);
      if (r > 0) {
        p += r;
        n -= static_cast<std::size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == ENOSYS) {
        no_getrandom.store(true, std::memory_order_relaxed);
        break;
      }
      return;
    }
    if (n == 0) return;
  }
  fill_from_device(p, n);
}

}  // namespace fq

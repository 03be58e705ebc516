// The operating-system interface on Linux. The getrandom system call is made
// directly: glibc's wrapper needs glibc 2.25, newer than the wheels'
// baseline; so is the thread's name read with prctl rather than
// pthread_getname_np (glibc 2.34 in libc proper).
#include "platform/os/os.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#ifndef MADV_WIPEONFORK
#define MADV_WIPEONFORK 18  // Linux 4.14; older headers lack the name
#endif
#ifndef MADV_DONTDUMP
#define MADV_DONTDUMP 16
#endif

namespace fq::os {
namespace {

// Set once getrandom has answered ENOSYS (no such call) or EPERM (refused by
// a filter): neither goes away later in the process, so later fills go
// straight to the device.
std::atomic<bool> getrandom_unusable{false};

// getrandom returns at most this much per call (32 MiB - 1 on Linux); reads
// of the device are cut the same way.
constexpr std::size_t kMaxRequest = 32u * 1024u * 1024u - 1u;

// Fills what getrandom can; returns the number of bytes it did not fill.
std::size_t fill_from_getrandom(std::uint8_t* p, std::size_t n) noexcept {
  while (n != 0) {
    const auto r = static_cast<ssize_t>(::syscall(SYS_getrandom, p, n < kMaxRequest ? n : kMaxRequest, 0u));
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

std::size_t kernel_random(std::uint8_t* p, std::size_t n) noexcept {
  std::size_t left = n;
  if (left != 0 && !getrandom_unusable.load(std::memory_order_relaxed)) left = fill_from_getrandom(p, n);
  if (left != 0) left = fill_from_device(p + (n - left), left);
  return n - left;
}

void* map_private(std::size_t n) noexcept {
  void* m = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  (void)::madvise(m, n, MADV_DONTDUMP);
  return m;
}

bool zero_in_children(void* p, std::size_t n) noexcept { return ::madvise(p, n, MADV_WIPEONFORK) == 0; }

void unmap(void* p, std::size_t n) noexcept { (void)::munmap(p, n); }

int process_id() noexcept { return static_cast<int>(::getpid()); }

bool on_fork_child(void (*fn)()) noexcept { return ::pthread_atfork(nullptr, nullptr, fn) == 0; }

void thread_name(char (&out)[16]) noexcept {
  char name[32] = {0};  // PR_GET_NAME writes up to 16 bytes
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0) name[0] = '\0';
  name[15] = '\0';
  std::memcpy(out, name, sizeof out);
}

long thread_id() noexcept { return ::syscall(SYS_gettid); }

void write_stderr(std::initializer_list<std::string_view> parts) noexcept {
  iovec iov[8];
  int count = 0;
  for (std::string_view s : parts) {
    if (count == 8) break;
    iov[count++] = {const_cast<char*>(s.data()), s.size()};
  }
  iovec* at = iov;
  while (count != 0) {
    const ssize_t r = ::writev(2, at, count);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    auto done = static_cast<std::size_t>(r);
    while (count != 0 && done >= at->iov_len) {
      done -= at->iov_len;
      ++at;
      --count;
    }
    if (count != 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + done;
      at->iov_len -= done;
    }
  }
}

}  // namespace fq::os

// The OS random source: fills exactly the range asked for, across the
// kernel's per-call limit and signal interruptions; falls back to
// /dev/urandom without getrandom; stops silently on any other failure.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/random/random.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// True when every 4 KiB piece of p holds a non-zero byte: a piece left
// unfilled stays all zeros (a filled one is so with probability 2^-32768).
bool every_page_touched(const std::uint8_t* p, std::size_t n) {
  for (std::size_t off = 0; off < n; off += 4096) {
    const std::size_t len = std::min<std::size_t>(4096, n - off);
    if (std::all_of(p + off, p + off + len, [](std::uint8_t b) { return b == 0; })) return false;
  }
  return true;
}

TEST(Random, FillsExactlyTheRange) {
  constexpr std::size_t kGuard = 32;
  for (std::size_t n : {1u, 15u, 16u, 17u, 255u, 256u, 257u, 4096u, 65536u}) {
    SCOPED_TRACE(n);
    Bytes a(n + 2 * kGuard, 0xA5), b(n + 2 * kGuard, 0xA5);
    fq::fill_random(a.data() + kGuard, n);
    fq::fill_random(b.data() + kGuard, n);
    for (std::size_t i = 0; i < kGuard; ++i) {
      ASSERT_EQ(a[i], 0xA5);
      ASSERT_EQ(a[kGuard + n + i], 0xA5);
    }
    // Two draws of 8 or more bytes agree only by a broken source.
    if (n >= 8) {
      EXPECT_FALSE(std::equal(a.begin(), a.end(), b.begin()));
    }
  }
}

TEST(Random, ZeroLengthWritesNothing) {
  std::uint8_t byte = 0x5A;
  fq::fill_random(&byte, 0);
  EXPECT_EQ(byte, 0x5A);
  fq::fill_random(nullptr, 0);
}

TEST(Random, AllByteValuesAppear) {
  Bytes m(65536, 0);
  fq::fill_random(m.data(), m.size());
  bool seen[256] = {};
  for (std::uint8_t b : m) seen[b] = true;
  EXPECT_EQ(std::count(seen, seen + 256, true), 256);
}

// getrandom hands out at most 32 MiB - 1 per call; the rest needs more calls.
TEST(Random, FillsBeyondOneKernelCall) {
  Bytes m((32u << 20) + 8192, 0);
  fq::fill_random(m.data(), m.size());
  EXPECT_TRUE(every_page_touched(m.data(), m.size()));
}

std::atomic<int> alarms{0};
void count_alarm(int) { alarms.fetch_add(1, std::memory_order_relaxed); }

// A timer firing every 20 us interrupts large requests (EINTR or a short
// count, as the kernel sees fit); the whole range must still be filled.
TEST(Random, SurvivesSignalInterruptions) {
  struct sigaction sa = {};
  sa.sa_handler = count_alarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: interrupted calls return to us
  struct sigaction old = {};
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  itimerval tick = {{0, 20}, {0, 20}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &tick, nullptr), 0);
  Bytes m(8u << 20);
  bool ok = true;
  for (int round = 0; round < 4 && ok; ++round) {
    std::fill(m.begin(), m.end(), 0);
    fq::fill_random(m.data(), m.size());
    ok = every_page_touched(m.data(), m.size());
  }
  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_TRUE(ok);
  std::printf("%d timer signals during the fills\n", alarms.load());
}

// ---------------------------------------------------------------------------
// Failure paths, forced with a seccomp filter on getrandom in a child
// process: either a fixed errno, or a trap whose handler plays the kernel.

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

constexpr int kChildPass = 0, kChildFail = 1, kChildUnsupported = 77;

bool filter_getrandom(std::uint32_t action) {
  const sock_filter prog[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(offsetof(seccomp_data, arch))},
      {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, kAuditArch},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(offsetof(seccomp_data, nr))},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, static_cast<std::uint32_t>(SYS_getrandom)},
      {BPF_RET | BPF_K, 0, 0, action},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  sock_fprog fprog = {static_cast<unsigned short>(sizeof prog / sizeof prog[0]), const_cast<sock_filter*>(prog)};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

// Runs check() in a child once setup() has armed the filter; skips where
// seccomp is missing or, under an emulator, does not reach the guest.
template <class Setup, class Check>
void in_child(Setup setup, Check check) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!setup()) _exit(kChildUnsupported);
    _exit(check() ? kChildPass : kChildFail);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kChildUnsupported) GTEST_SKIP() << "seccomp filters do not apply here";
  EXPECT_EQ(WEXITSTATUS(status), kChildPass);
}

bool getrandom_fails_with(int err) {
  if (!filter_getrandom(SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA))) return false;
  char probe;
  errno = 0;
  return syscall(SYS_getrandom, &probe, 1, 0) == -1 && errno == err;
}

TEST(RandomFailure, WithoutGetrandomReadsDevice) {
  in_child([] { return getrandom_fails_with(ENOSYS); },
           [] {
             Bytes a(4096, 0), b(4096, 0);
             fq::fill_random(a.data(), a.size());
             fq::fill_random(b.data(), b.size());
             return every_page_touched(a.data(), a.size()) && a != b;
           });
}

TEST(RandomFailure, OtherErrorsLeaveRangeUntouched) {
  for (int err : {EIO, EFAULT, EPERM, EAGAIN}) {
    SCOPED_TRACE(err);
    in_child([err] { return getrandom_fails_with(err); },
             [] {
               Bytes a(4096, 0x3C);
               fq::fill_random(a.data(), a.size());
               return std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0x3C; });
             });
  }
}

// The trap handler answers every odd call with EINTR and every even one
// with at most 100 bytes of 0xEE, so a fill needs both kinds of retry.
volatile sig_atomic_t traps = 0;
volatile sig_atomic_t interrupts = 0;

void play_getrandom(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  auto* buf = reinterpret_cast<std::uint8_t*>(uc->uc_mcontext.gregs[REG_RDI]);
  const auto len = static_cast<std::size_t>(uc->uc_mcontext.gregs[REG_RSI]);
#elif defined(__aarch64__)
  auto* buf = reinterpret_cast<std::uint8_t*>(uc->uc_mcontext.regs[0]);
  const auto len = static_cast<std::size_t>(uc->uc_mcontext.regs[1]);
#endif
  long result;
  traps = traps + 1;
  if (traps % 2 == 1) {
    interrupts = interrupts + 1;
    result = -EINTR;
  } else {
    const std::size_t n = std::min<std::size_t>(len, 100);
    std::memset(buf, 0xEE, n);
    result = static_cast<long>(n);
  }
#if defined(__x86_64__)
  uc->uc_mcontext.gregs[REG_RAX] = result;
#elif defined(__aarch64__)
  uc->uc_mcontext.regs[0] = static_cast<unsigned long long>(result);
#endif
}

TEST(RandomFailure, RetriesInterruptedAndShortCalls) {
  in_child(
      [] {
        struct sigaction sa = {};
        sa.sa_sigaction = play_getrandom;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGSYS, &sa, nullptr) != 0 || !filter_getrandom(SECCOMP_RET_TRAP)) return false;
        char probe[2];
        const long first = syscall(SYS_getrandom, probe, sizeof probe, 0);  // EINTR from the handler
        const long second = syscall(SYS_getrandom, probe, sizeof probe, 0);
        traps = 0;
        interrupts = 0;
        return first == -1 && second == 2;
      },
      [] {
        Bytes a(1000, 0);
        fq::fill_random(a.data(), a.size());
        return interrupts >= 10 && std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0xEE; });
      });
}

}  // namespace

// The OS random source: fills exactly the range asked for, across the
// kernel's per-call limit and signal interruptions; falls back to
// /dev/urandom when getrandom fails; stops silently when both fail. The
// per-thread reserve: each byte handed out once and wiped, wiped at thread
// exit, never seen by a child process.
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

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/random/random.h"
#include "support.h"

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
// Failure paths, forced with a seccomp filter in a child process: getrandom,
// and for the device the calls that open and read it, either fail with a
// fixed errno or trap to a handler that plays the kernel.

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

constexpr int kChildPass = 0, kChildFail = 1, kChildUnsupported = 77;

struct Rule {
  long nr;
  std::uint32_t action;
};

std::uint32_t fails_with(int err) { return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA); }

// One jump-and-return pair per rule; every other call is allowed.
bool filter_syscalls(std::initializer_list<Rule> rules) {
  std::vector<sock_filter> prog = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(offsetof(seccomp_data, arch))},
      {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, kAuditArch},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(offsetof(seccomp_data, nr))},
  };
  for (const Rule& r : rules) {
    prog.push_back({BPF_JMP | BPF_JEQ | BPF_K, 0, 1, static_cast<std::uint32_t>(r.nr)});
    prog.push_back({BPF_RET | BPF_K, 0, 0, r.action});
  }
  prog.push_back({BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW});
  sock_fprog fprog = {static_cast<unsigned short>(prog.size()), prog.data()};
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

// The filter is in force when getrandom answers with its errno.
bool getrandom_answers(int err) {
  char probe;
  errno = 0;
  return syscall(SYS_getrandom, &probe, 1, 0) == -1 && errno == err;
}

// getrandom fails with err, and every way of opening a file with open_err
// (0: opening is left alone).
bool refuse(int err, int open_err = 0) {
  bool armed;
  if (open_err == 0) {
    armed = filter_syscalls({{SYS_getrandom, fails_with(err)}});
  } else {
    armed = filter_syscalls({{SYS_getrandom, fails_with(err)},
#ifdef SYS_open
                             {SYS_open, fails_with(open_err)},
#endif
                             {SYS_openat, fails_with(open_err)}});
  }
  return armed && getrandom_answers(err);
}

bool fills_from_device() {
  Bytes a(4096, 0), b(4096, 0), c(27, 0), d(27, 0);
  const std::size_t filled = fq::fill_random(a.data(), a.size());
  fq::fill_random(b.data(), b.size());
  fq::draw_random(c.data(), c.size());
  fq::draw_random(d.data(), d.size());
  return filled == a.size() && every_page_touched(a.data(), a.size()) && a != b && c != d && c != Bytes(27, 0);
}

// Both a fill and a small draw (whose reserve cannot be filled either).
bool leaves_range_untouched() {
  Bytes a(4096, 0x3C), b(27, 0x3C);
  const std::size_t filled = fq::fill_random(a.data(), a.size());
  fq::draw_random(b.data(), b.size());
  const auto untouched = [](const Bytes& x) {
    return std::all_of(x.begin(), x.end(), [](std::uint8_t v) { return v == 0x3C; });
  };
  return filled == 0 && untouched(a) && untouched(b) && fq_test::random_reserve_of_this_thread().left == 0;
}

// Any failure of getrandom but an interruption sends the fill to the
// device: no such call, a filter's refusal, and errors it should never give.
TEST(RandomFailure, GetrandomFailingReadsDevice) {
  for (int err : {ENOSYS, EPERM, EACCES, EIO, EFAULT, EAGAIN, EINVAL}) {
    SCOPED_TRACE(err);
    in_child([err] { return refuse(err); }, fills_from_device);
  }
}

// Both sources failing leaves the range as it was, with no error to anyone.
TEST(RandomFailure, DeviceUnopenableLeavesRangeUntouched) {
  for (int open_err : {ENOENT, EACCES, EMFILE}) {
    SCOPED_TRACE(open_err);
    in_child([open_err] { return refuse(EPERM, open_err); }, leaves_range_untouched);
  }
}

TEST(RandomFailure, DeviceReadFailingLeavesRangeUntouched) {
  in_child(
      [] {
        return filter_syscalls({{SYS_getrandom, fails_with(EPERM)}, {SYS_read, fails_with(EIO)}}) &&
               getrandom_answers(EPERM);
      },
      leaves_range_untouched);
}

// The trap handler plays both sources: each answers every odd call with
// EINTR and every even one with at most 100 bytes (getrandom 0xEE, read
// 0xDD), so a fill needs both kinds of retry on each; getrandom fails with
// EPERM once it has given `getrandom_grants` answers (negative: never).
volatile sig_atomic_t traps = 0;
volatile sig_atomic_t interrupts = 0;
volatile sig_atomic_t getrandom_grants = -1;

void play_kernel(int, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  const auto a0 = static_cast<unsigned long>(uc->uc_mcontext.gregs[REG_RDI]);
  const auto a1 = static_cast<unsigned long>(uc->uc_mcontext.gregs[REG_RSI]);
  const auto a2 = static_cast<unsigned long>(uc->uc_mcontext.gregs[REG_RDX]);
#elif defined(__aarch64__)
  const auto a0 = static_cast<unsigned long>(uc->uc_mcontext.regs[0]);
  const auto a1 = static_cast<unsigned long>(uc->uc_mcontext.regs[1]);
  const auto a2 = static_cast<unsigned long>(uc->uc_mcontext.regs[2]);
#endif
  const bool is_read = info->si_syscall == SYS_read;
  auto* buf = reinterpret_cast<std::uint8_t*>(is_read ? a1 : a0);
  const std::size_t len = is_read ? a2 : a1;
  long result;
  if (!is_read && getrandom_grants == 0) {
    result = -EPERM;
  } else if (traps = traps + 1, traps % 2 == 1) {
    interrupts = interrupts + 1;
    result = -EINTR;
  } else {
    const std::size_t n = std::min<std::size_t>(len, 100);
    std::memset(buf, is_read ? 0xDD : 0xEE, n);
    result = static_cast<long>(n);
    if (!is_read && getrandom_grants > 0) getrandom_grants = getrandom_grants - 1;
  }
#if defined(__x86_64__)
  uc->uc_mcontext.gregs[REG_RAX] = result;
#elif defined(__aarch64__)
  uc->uc_mcontext.regs[0] = static_cast<unsigned long long>(result);
#endif
}

bool trap_sources() {
  struct sigaction sa = {};
  sa.sa_sigaction = play_kernel;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGSYS, &sa, nullptr) != 0 ||
      !filter_syscalls({{SYS_getrandom, SECCOMP_RET_TRAP}, {SYS_read, SECCOMP_RET_TRAP}}))
    return false;
  char probe[2];
  const long first = syscall(SYS_getrandom, probe, sizeof probe, 0);  // EINTR from the handler
  const long second = syscall(SYS_getrandom, probe, sizeof probe, 0);
  traps = 0;
  interrupts = 0;
  return first == -1 && second == 2;
}

bool all_equal(const std::uint8_t* p, std::size_t n, std::uint8_t v) {
  return std::all_of(p, p + n, [v](std::uint8_t b) { return b == v; });
}

// getrandom: 1000 bytes in ten short answers, each after an EINTR.
// Device: getrandom refused from the start. Both: getrandom gives three
// answers, then refuses, and the device fills the rest after them.
TEST(RandomFailure, RetriesInterruptedAndShortCallsOnBothSources) {
  for (int grants : {-1, 0, 3}) {
    SCOPED_TRACE(grants);
    in_child(trap_sources, [grants] {
      getrandom_grants = grants;
      Bytes a(1000, 0);
      fq::fill_random(a.data(), a.size());
      const std::size_t from_getrandom = grants < 0 ? a.size() : 100u * static_cast<std::size_t>(grants);
      return interrupts >= 10 && all_equal(a.data(), from_getrandom, 0xEE) &&
             all_equal(a.data() + from_getrandom, a.size() - from_getrandom, 0xDD);
    });
  }
}

// ---------------------------------------------------------------------------
// The per-thread reserve behind small draws.

#ifndef MADV_WIPEONFORK
#define MADV_WIPEONFORK 18  // Linux 4.14
#define MADV_KEEPONFORK 19
#endif

bool all_zero(std::span<const std::uint8_t> s) {
  return std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; });
}

// A draw takes the next unused bytes of the reserve, and leaves zeros where
// they were; the reserve refills whole when it runs short.
TEST(RandomReserve, HandsOutEachByteOnceAndWipesIt) {
  std::thread([] {
    std::uint8_t first[16];
    fq::draw_random(first, sizeof first);
    fq_test::ReserveView v = fq_test::random_reserve_of_this_thread();
    ASSERT_EQ(v.bytes.size(), fq::kRandomReserveBytes);
    for (int round = 0; round < 3 * static_cast<int>(fq::kRandomReserveBytes / 27); ++round) {
      v = fq_test::random_reserve_of_this_thread();
      const std::size_t used = v.bytes.size() - v.left;
      EXPECT_TRUE(all_zero(v.bytes.first(used))) << round;
      std::uint8_t expected[27] = {}, got[27] = {};
      const bool fits = v.left >= sizeof got;
      if (fits) std::memcpy(expected, v.bytes.data() + used, sizeof expected);
      fq::draw_random(got, sizeof got);
      v = fq_test::random_reserve_of_this_thread();
      if (fits) {
        EXPECT_EQ(std::memcmp(got, expected, sizeof got), 0) << round;
        EXPECT_EQ(v.left, v.bytes.size() - used - sizeof got);
      } else {
        EXPECT_EQ(v.left, v.bytes.size() - sizeof got) << "refilled whole";
      }
      EXPECT_TRUE(all_zero(v.bytes.first(v.bytes.size() - v.left))) << round;
      EXPECT_FALSE(all_zero(v.bytes.last(v.left)));
    }
  }).join();
}

// Consecutive draws never share bytes, across refills too.
TEST(RandomReserve, DrawsNeverRepeat) {
  std::thread([] {
    std::vector<Bytes> draws;
    for (int i = 0; i < 400; ++i) {
      Bytes d(12 + i % 16, 0);
      fq::draw_random(d.data(), d.size());
      draws.push_back(d);
    }
    // Every 8-byte window of every draw once: a byte handed out twice would
    // repeat a window (by chance: about 2^-40 here).
    std::vector<std::uint64_t> windows;
    for (const Bytes& d : draws) {
      for (std::size_t i = 0; i + 8 <= d.size(); ++i) {
        std::uint64_t w;
        std::memcpy(&w, d.data() + i, 8);
        windows.push_back(w);
      }
    }
    std::sort(windows.begin(), windows.end());
    EXPECT_EQ(std::adjacent_find(windows.begin(), windows.end()), windows.end());
  }).join();
}

TEST(RandomReserve, LargeDrawsBypassIt) {
  std::thread([] {
    std::uint8_t small[16], large[fq::kLargestReserveDraw + 1];
    fq::draw_random(small, sizeof small);
    const std::size_t left = fq_test::random_reserve_of_this_thread().left;
    fq::draw_random(large, sizeof large);
    EXPECT_EQ(fq_test::random_reserve_of_this_thread().left, left);
    EXPECT_FALSE(all_zero(large));
  }).join();
}

// munmap as the test program's own: the reserve's mapping, when it goes,
// must hold nothing but zeros.
std::atomic<const void*> watched_mapping{nullptr};
std::atomic<int> watched_unmaps{0};
std::atomic<bool> watched_was_wiped{false};

}  // namespace

extern "C" int munmap(void* addr, std::size_t len) noexcept {
  if (addr != nullptr && addr == watched_mapping.load()) {
    const auto* p = static_cast<const std::uint8_t*>(addr);
    watched_was_wiped = std::all_of(p, p + sizeof(std::size_t) + sizeof(pid_t) + fq::kRandomReserveBytes,
                                    [](std::uint8_t b) { return b == 0; });
    watched_unmaps.fetch_add(1);
  }
  return static_cast<int>(syscall(SYS_munmap, addr, len));
}

namespace {

TEST(RandomReserve, WipedAtThreadExit) {
  bool was_full = false;
  std::thread([&] {
    std::uint8_t d[16];
    fq::draw_random(d, sizeof d);
    const fq_test::ReserveView v = fq_test::random_reserve_of_this_thread();
    was_full = v.left == fq::kRandomReserveBytes - sizeof d && !all_zero(v.bytes.last(v.left));
    watched_mapping = v.mapping;
  }).join();
  EXPECT_TRUE(was_full);
  EXPECT_EQ(watched_unmaps.load(), 1) << "the mapping goes with its thread";
  EXPECT_TRUE(watched_was_wiped.load());
  watched_mapping = nullptr;
}

// The parent's reserve holds its next bytes; a child must neither find them
// in its own reserve nor draw them. `spawn` makes the child and returns its
// pid; in the child it runs `child` and ends with its status.
template <class Spawn>
void child_does_not_reuse_reserve(Spawn spawn) {
  std::uint8_t d[16];
  fq::draw_random(d, sizeof d);
  fq_test::ReserveView v = fq_test::random_reserve_of_this_thread();
  ASSERT_GE(v.left, 32u);
  std::uint8_t parent_next[16];
  std::memcpy(parent_next, v.bytes.data() + (v.bytes.size() - v.left), sizeof parent_next);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(nullptr);
  const pid_t pid = spawn([&] {
    std::uint8_t out[1 + 16];
    fq::draw_random(out + 1, 16);
    // After a draw the child's reserve holds none of the parent's next bytes
    // (emptied by the kernel or the atfork handler, or, where the pid check
    // stands in, refilled over them).
    const fq_test::ReserveView cv = fq_test::random_reserve_of_this_thread();
    out[0] = std::search(cv.bytes.begin(), cv.bytes.end(), parent_next, parent_next + 16) == cv.bytes.end();
    return write(fds[1], out, sizeof out) == static_cast<ssize_t>(sizeof out) ? 0 : 1;
  });
  ASSERT_GT(pid, 0);
  close(fds[1]);
  std::uint8_t got[1 + 16] = {};
  const ssize_t n = read(fds[0], got, sizeof got);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got[0], 1) << "the child's reserve still held the parent's bytes";
  EXPECT_NE(std::memcmp(got + 1, parent_next, 16), 0) << "the child drew the parent's next bytes";
  std::uint8_t mine[16];
  fq::draw_random(mine, sizeof mine);
  EXPECT_EQ(std::memcmp(mine, parent_next, 16), 0) << "the parent's reserve goes on as it was";
}

// The kernel's wipe is turned off for this reserve, so that only the atfork
// handler stands between the child and the parent's bytes.
TEST(RandomReserve, ForkChildDropsIt) {
  std::thread([] {
    std::uint8_t d[1];
    fq::draw_random(d, sizeof d);
    void* mapping = const_cast<void*>(fq_test::random_reserve_of_this_thread().mapping);
    const bool kept = madvise(mapping, sizeof d, MADV_KEEPONFORK) == 0;
    child_does_not_reuse_reserve([](auto child) {
      const pid_t pid = fork();
      if (pid == 0) _exit(child());
      return pid;
    });
    if (kept) madvise(mapping, sizeof d, MADV_WIPEONFORK);
  }).join();
}

// A child made by the clone system call itself, without the C library's
// fork and so without atfork handlers.
long raw_clone() {
#if defined(__x86_64__)
  return syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0);
#else
  return syscall(SYS_clone, SIGCHLD, nullptr, nullptr, 0, nullptr);
#endif
}

// True when MADV_WIPEONFORK is accepted but a child still sees the page's
// contents: qemu's user-mode emulation takes the advice and ignores it.
bool wipe_on_fork_ignored() {
  void* m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return false;
  *static_cast<volatile std::uint8_t*>(m) = 0xAB;
  bool ignored = false;
  if (madvise(m, 4096, MADV_WIPEONFORK) == 0) {
    const long pid = raw_clone();
    if (pid == 0) syscall(SYS_exit_group, *static_cast<volatile std::uint8_t*>(m) == 0 ? 0 : 1);
    int status = 0;
    ignored = pid > 0 && waitpid(static_cast<pid_t>(pid), &status, 0) == pid && WIFEXITED(status) &&
              WEXITSTATUS(status) == 1;
  }
  munmap(m, 4096);
  return ignored;
}

// No atfork handler runs in this child: only the kernel's wipe of the
// reserve's page (or, without it, the pid check) protects it.
TEST(RandomReserve, RawCloneChildDoesNotReuseIt) {
  if (wipe_on_fork_ignored()) GTEST_SKIP() << "MADV_WIPEONFORK is accepted but not applied here (an emulator)";
  std::thread([] {
    child_does_not_reuse_reserve([](auto child) {
      const long pid = raw_clone();
      if (pid == 0) syscall(SYS_exit_group, child());
      return static_cast<pid_t>(pid);
    });
  }).join();
}

}  // namespace

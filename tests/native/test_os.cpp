// The operating-system interface: standard-error writes whole and in order
// across short writes, and the calling thread's name as the kernel has it.
// (The random source and the reserve's pages are tested in test_random.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "platform/os/os.h"

namespace {

std::atomic<int> alarms{0};
void count_alarm(int) { alarms.fetch_add(1, std::memory_order_relaxed); }

// Standard error through a one-page pipe drained by another thread, while a
// timer without SA_RESTART interrupts the writer: a write interrupted after
// some bytes went through comes back short and must be continued, one
// interrupted before any must be retried.
TEST(Os, WriteStderrWritesEveryPartInOrder) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  (void)fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string got;
  std::thread reader([&] {
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);  // the timer interrupts the writer only
    char buf[1000];
    ssize_t r;
    while ((r = read(fds[0], buf, sizeof buf)) != 0) {
      if (r > 0)
        got.append(buf, static_cast<std::size_t>(r));
      else if (errno != EINTR)
        break;
    }
  });
  struct sigaction sa = {};
  sa.sa_handler = count_alarm;
  sigemptyset(&sa.sa_mask);
  struct sigaction old = {};
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fds[1], 2), 2);
  close(fds[1]);
  std::string big(8u << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  itimerval tick = {{0, 50}, {0, 50}};
  setitimer(ITIMER_REAL, &tick, nullptr);
  fq::os::write_stderr({"ab", "", "cde", big, "\n"});
  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  dup2(saved, 2);
  close(saved);
  reader.join();
  close(fds[0]);
  EXPECT_GT(alarms.load(), 0);
  EXPECT_TRUE(got == "abcde" + big + "\n") << got.size() << " bytes arrived of " << big.size() + 6;
}

TEST(Os, ThreadNameIsTheKernels) {
  std::thread([] {
    ASSERT_EQ(pthread_setname_np(pthread_self(), "fq-fifteen-byte"), 0);
    char name[16];
    fq::os::thread_name(name);
    EXPECT_STREQ(name, "fq-fifteen-byte");
  }).join();
}

TEST(Os, ThreadIdsDifferBetweenThreads) {
  long other = 0;
  std::thread([&] { other = fq::os::thread_id(); }).join();
  EXPECT_GT(other, 0);
  EXPECT_NE(other, fq::os::thread_id());
  EXPECT_EQ(fq::os::thread_id(), static_cast<long>(getpid())) << "the main thread's id is the process's";
}

}  // namespace

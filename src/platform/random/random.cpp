// OS random bytes: single fills straight from the kernel, and the
// per-thread reserve behind small draws (an envelope's 12 to 27 bytes of
// padding), which one system call fills for many draws. Each reserve byte
// is handed out once and wiped as it goes; the reserve is wiped when its
// thread ends and never reaches a child process.
#include "platform/random/random.h"
#include "platform/random/reserve.h"

#include <cstring>

#include "platform/os/os.h"
#include "platform/secret.h"

namespace fq {

namespace random_detail {
constinit thread_local Reserve* t_reserve = nullptr;
constinit thread_local State t_state = State::none;
}  // namespace random_detail

namespace {

using random_detail::Reserve;
using random_detail::State;
using random_detail::t_reserve;
using random_detail::t_state;

constinit thread_local bool t_pid_checked = false;

struct ExitAction {
  ~ExitAction() {
    if (t_reserve) {
      secure_wipe(t_reserve, sizeof(Reserve));
      os::unmap(t_reserve, sizeof(Reserve));
    }
    t_reserve = nullptr;
    t_state = State::destroyed;
  }
};

Reserve* map_reserve() noexcept {
  void* m = os::map_private(sizeof(Reserve));
  if (!m) return nullptr;
  t_pid_checked = !os::zero_in_children(m, sizeof(Reserve));
  return static_cast<Reserve*>(m);
}

// The thread's reserve, mapped on its first draw; null when it cannot be
// had (no memory for it, or the thread is ending).
Reserve* this_threads_reserve() noexcept {
  if (t_state == State::live) [[likely]]
    return t_reserve;
  if (t_state != State::none) return nullptr;
  t_reserve = map_reserve();
  if (!t_reserve) {
    t_state = State::unavailable;
    return nullptr;
  }
  static thread_local ExitAction exit_action;
  (void)exit_action;
  t_state = State::live;
  return t_reserve;
}

// fork() keeps only the forking thread: its reserve is the one the child
// could reach, so the child starts it empty. The other threads' pages are
// never used again there.
void drop_reserve_in_child() noexcept {
  if (t_reserve) secure_wipe(t_reserve, sizeof(Reserve));
}

[[maybe_unused]] const bool g_atfork_registered = os::on_fork_child(&drop_reserve_in_child);

[[gnu::noinline]] bool refill(Reserve* r) noexcept {
  secure_wipe(r, sizeof(Reserve));
  if (fill_random(r->bytes, kRandomReserveBytes) != kRandomReserveBytes) {
    secure_wipe(r, sizeof(Reserve));
    return false;
  }
  r->left = kRandomReserveBytes;
  r->owner = t_pid_checked ? os::process_id() : 0;
  return true;
}

}  // namespace

std::size_t fill_random(std::uint8_t* p, std::size_t n) noexcept { return os::kernel_random(p, n); }

void draw_random(std::uint8_t* p, std::size_t n) noexcept {
  Reserve* r = n <= kLargestReserveDraw ? this_threads_reserve() : nullptr;
  if (!r) {
    (void)fill_random(p, n);
    return;
  }
  if (t_pid_checked && r->owner != os::process_id()) r->left = 0;
  if (r->left < n && !refill(r)) {
    (void)fill_random(p, n);
    return;
  }
  std::uint8_t* from = r->bytes + (kRandomReserveBytes - r->left);
  std::memcpy(p, from, n);
  secure_wipe(from, n);
  r->left -= n;
}

}  // namespace fq

// Per-thread scratch cache. The slot is plain thread-local data; a second
// thread-local object, made on first use, is the thread-exit action that
// frees the cached storage and marks the slot destroyed.
#include "runtime/scratch.h"
#include "runtime/scratch_slot.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "runtime/fault.h"
#include "runtime/copy.h"

namespace fq {

namespace scratch_detail {
// Moves one heap block between a thread's slot and the ScratchBuffer a caller holds. take_scratch
// empties the slot, so a nested take allocates its own block; give_back_scratch stores the block
// again. Both reach the slot through usable_slot, which faults once the thread's exit action has
// run.
constinit thread_local Slot t_slot{SlotState::unregistered, 0, nullptr, 0};
}  // namespace scratch_detail

namespace {

using scratch_detail::Slot;
using scratch_detail::SlotState;
using scratch_detail::t_slot;

struct ExitAction {
  ExitAction() noexcept { t_slot.state = SlotState::live; }
  ~ExitAction() {
    t_slot.state = SlotState::destroyed;
    release(t_slot.storage);
    t_slot.storage = nullptr;
    t_slot.capacity = 0;
  }
};

[[noreturn, gnu::cold]] void slot_destroyed() {
  fault("cannot access a Thread Local Storage value during or after destruction");
}

Slot& usable_slot() {
  Slot& s = t_slot;
  if (s.state == SlotState::live) [[likely]]
    return s;
  if (s.state == SlotState::destroyed) slot_destroyed();
  // Constructed when control first passes here, which makes the slot live and registers the
  // destructor for thread exit.
  static thread_local ExitAction exit_action;
  (void)exit_action;
  return s;
}

}  // namespace

ScratchBuffer::~ScratchBuffer() { release(storage_); }

void ScratchBuffer::set_length(std::size_t n) {
  if (n > capacity_) fault_range_end(n, capacity_);
  length_ = n;
}

void ScratchBuffer::reserve_fresh(std::size_t n) {
  if (n <= capacity_) return;
  if (n > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max())) fault("capacity overflow");
  // Doubling would wrap above half the size_t range, so n stands in there. From capacity 100, a
  // request for 150 gives 200 and one for 300 gives 300; from 0, 3 gives 8.
  std::size_t grown = capacity_ > std::numeric_limits<std::size_t>::max() / 2 ? n : capacity_ * 2;
  std::size_t cap = n;
  if (grown > cap) cap = grown;
  if (cap < 8) cap = 8;
  auto* fresh = static_cast<std::uint8_t*>(allocate(cap));
  release(storage_);
  storage_ = fresh;
  capacity_ = cap;
  length_ = 0;
  if (t_slot.state != SlotState::destroyed) ++t_slot.allocations;
}

void ScratchBuffer::append(const void* src, std::size_t n) {
  // length_ never exceeds capacity_, so this subtraction cannot wrap, while length_ + n could.
  if (n > capacity_ - length_) {
    if (length_ != 0) fault("scratch buffer can only grow while empty");
    reserve_fresh(n);
  }
  copy_bytes(storage_ + length_, src, n);
  length_ += n;
}

ScratchBuffer take_scratch(std::size_t needed) {
  Slot& s = usable_slot();
  ScratchBuffer b;
  b.capacity_ = s.capacity;
  b.storage_ = s.storage;
  b.length_ = 0;
  s.capacity = 0;
  s.storage = nullptr;
  b.reserve_fresh(needed);
  return b;
}

void give_back_scratch(ScratchBuffer&& buffer) {
  ScratchBuffer b(std::move(buffer));
  if (b.capacity_ > kScratchKeepLimit) return;  // freed by b's destructor
  Slot& s = usable_slot();
  // A nested take may have given its block back first; overwriting the pointer would leak it.
  release(s.storage);
  s.capacity = b.capacity_;
  s.storage = b.storage_;
  // The slot owns the block now; left set, b's destructor would free it.
  b.capacity_ = 0;
  b.storage_ = nullptr;
  b.length_ = 0;
}

}  // namespace fq

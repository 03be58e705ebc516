// The per-thread slot behind the scratch cache (scratch.cpp), declared
// here so that the native tests can see what a thread holds. Private to
// src/runtime and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fq::scratch_detail {

enum class SlotState : std::uint8_t { unregistered, live, destroyed };

struct Slot {
  SlotState state;
  std::size_t capacity;  // of the cached storage; 0 when none is cached
  std::uint8_t* storage;
  std::size_t allocations;  // storage allocations by this thread's buffers
};

extern constinit thread_local Slot t_slot;

}  // namespace fq::scratch_detail

// The per-thread reserve behind draw_random (random.cpp), declared here so
// that the native tests can see what a thread holds. Private to
// src/platform/random and its tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/random/random.h"

namespace fq::random_detail {

// Pages of its own, so that the kernel can empty them in a child: a page it
// zeroes reads as left == 0 and owner == 0, an empty reserve. Where the
// kernel cannot do that, owner holds the process that filled it, checked on
// each draw.
struct Reserve {
  std::size_t left;  // the unused bytes are the last `left` of bytes[]
  int owner;         // 0 where the kernel zeroes the page in a child
  std::uint8_t bytes[kRandomReserveBytes];
};

enum class State : std::uint8_t { none, live, unavailable, destroyed };

// The thread's reserve (mapped on its first draw) and where it stands.
extern constinit thread_local Reserve* t_reserve;
extern constinit thread_local State t_state;

}  // namespace fq::random_detail

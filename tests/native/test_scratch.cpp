// The per-thread scratch buffer: capacities after sequences of takes and
// give-backs, the keep limit, and the thread-exit state. Each case runs on a
// fresh std::thread, so it starts from an unregistered, empty slot.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/fault.h"
#include "runtime/scratch.h"
#include "support.h"

namespace {

using fq::give_back_scratch;
using fq::ScratchBuffer;
using fq::take_scratch;
namespace st = fq_test::scratch;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// gtest assertions are thread-safe on Linux; run the case on its own thread.
void on_fresh_thread(const std::function<void()>& body) {
  std::thread t(body);
  t.join();
}

struct Taken {
  std::size_t capacity;
  std::size_t new_allocations;
  std::uint8_t* storage;
};

// Takes `needed`, fills it (as a user would), gives it back, and reports
// what the take did.
Taken cycle(std::size_t needed) {
  const std::size_t before = st::allocations();
  ScratchBuffer b = take_scratch(needed);
  EXPECT_EQ(b.length(), 0u);
  EXPECT_GE(b.capacity(), needed);
  EXPECT_EQ(st::cached_capacity(), 0u) << "the slot must be empty while the buffer is taken";
  b.set_length(needed);
  for (std::size_t i = 0; i < needed; i += 4096) b.data()[i] = 0xA5;
  Taken t{b.capacity(), st::allocations() - before, b.data()};
  give_back_scratch(std::move(b));
  return t;
}

// A sequence of needed sizes on one thread; after each step the capacity
// the take returned, whether it allocated, and what stays cached.
struct Step {
  std::size_t needed;
  std::size_t capacity;
  bool allocates;
  std::size_t cached_after;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
};

const Sequence kSequences[] = {
    {"first_100_then_50_reuses", {{100, 100, true, 100}, {50, 100, false, 100}, {100, 100, false, 100}}},
    {"small_request_gets_8", {{5, 8, true, 8}, {8, 8, false, 8}, {1, 8, false, 8}}},
    {"needed_0_allocates_nothing", {{0, 0, false, 0}, {0, 0, false, 0}, {3, 8, true, 8}}},
    {"doubling_beats_needed", {{100, 100, true, 100}, {150, 200, true, 200}, {201, 400, true, 400}}},
    {"needed_beats_doubling", {{100, 100, true, 100}, {1000, 1000, true, 1000}}},
    {"three_mib_is_freed", {{3 * kMiB, 3 * kMiB, true, 0}, {100, 100, true, 100}}},
    {"growth_past_the_limit_is_freed",
     {{3 * kMiB / 2, 3 * kMiB / 2, true, 3 * kMiB / 2}, {16 * kMiB / 10, 3 * kMiB, true, 0}, {10, 10, true, 10}}},
    {"exactly_the_limit_is_kept",
     {{fq::kScratchKeepLimit, fq::kScratchKeepLimit, true, fq::kScratchKeepLimit},
      {fq::kScratchKeepLimit, fq::kScratchKeepLimit, false, fq::kScratchKeepLimit}}},
    {"one_above_the_limit_is_freed", {{fq::kScratchKeepLimit + 1, fq::kScratchKeepLimit + 1, true, 0}}},
    // 1 MiB + 1 doubles to just above the limit: the limit is on capacity.
    {"limit_is_on_capacity_not_length", {{kMiB + 1, kMiB + 1, true, kMiB + 1}, {kMiB + 2, 2 * kMiB + 2, true, 0}}},
};

class ScratchSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(ScratchSequence, CapacitiesAndAllocations) {
  on_fresh_thread([] {
    EXPECT_EQ(st::cached_capacity(), 0u);
    EXPECT_EQ(st::allocations(), 0u);
    std::uint8_t* kept = nullptr;
    for (const Step& s : GetParam().steps) {
      SCOPED_TRACE("needed " + std::to_string(s.needed));
      const Taken t = cycle(s.needed);
      EXPECT_EQ(t.capacity, s.capacity);
      EXPECT_EQ(t.new_allocations, s.allocates ? 1u : 0u);
      if (!s.allocates && s.capacity != 0) {
        EXPECT_EQ(t.storage, kept) << "the cached storage must be reused";
      }
      EXPECT_EQ(st::cached_capacity(), s.cached_after);
      kept = t.storage;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Scratch, ScratchSequence, ::testing::ValuesIn(kSequences),
                         [](const ::testing::TestParamInfo<Sequence>& p) { return std::string(p.param.name); });

TEST(Scratch, BufferNotGivenBackLeavesCacheEmpty) {
  on_fresh_thread([] {
    (void)cycle(100);
    ASSERT_EQ(st::cached_capacity(), 100u);
    {
      ScratchBuffer b = take_scratch(40);
      EXPECT_EQ(b.capacity(), 100u);
      // dropped here, as a failing user would: freed, not cached
    }
    EXPECT_EQ(st::cached_capacity(), 0u);
    const Taken t = cycle(40);
    EXPECT_EQ(t.new_allocations, 1u);
    EXPECT_EQ(t.capacity, 40u);
  });
}

TEST(Scratch, SecondTakeWhileTakenGetsItsOwnBuffer) {
  on_fresh_thread([] {
    (void)cycle(64);
    ScratchBuffer a = take_scratch(64);
    ScratchBuffer b = take_scratch(32);
    EXPECT_NE(a.data(), b.data());
    EXPECT_EQ(a.capacity(), 64u);
    EXPECT_EQ(b.capacity(), 32u);
    give_back_scratch(std::move(b));
    EXPECT_EQ(st::cached_capacity(), 32u);
    // The later give-back replaces (and frees) the one cached before.
    give_back_scratch(std::move(a));
    EXPECT_EQ(st::cached_capacity(), 64u);
  });
}

TEST(Scratch, GivenBackLengthIsResetByTheNextTake) {
  on_fresh_thread([] {
    ScratchBuffer b = take_scratch(16);
    b.set_length(16);
    give_back_scratch(std::move(b));
    ScratchBuffer again = take_scratch(4);
    EXPECT_EQ(again.length(), 0u);
    EXPECT_EQ(again.capacity(), 16u);
    give_back_scratch(std::move(again));
  });
}

TEST(Scratch, SetLengthBeyondCapacityFaults) {
  on_fresh_thread([] {
    ScratchBuffer b = take_scratch(10);
    EXPECT_THROW(b.set_length(11), fq::InternalFaultError);
    EXPECT_EQ(b.length(), 0u);
    give_back_scratch(std::move(b));
  });
}

TEST(Scratch, AppendFillsWithoutGrowingWhenTaken) {
  on_fresh_thread([] {
    const std::uint8_t src[5] = {1, 2, 3, 4, 5};
    ScratchBuffer b = take_scratch(5);
    const std::size_t before = st::allocations();
    b.append(src, 5);
    EXPECT_EQ(st::allocations(), before);
    ASSERT_EQ(b.length(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(b.data()[i], src[i]);
    give_back_scratch(std::move(b));
  });
}

TEST(Scratch, TwoThreadsUseDifferentBuffers) {
  // Both threads hold their buffer at the same moment.
  std::barrier both_taken(2);
  std::uint8_t* seen[2] = {nullptr, nullptr};
  std::size_t cached_after[2] = {0, 0};
  auto worker = [&](int i) {
    (void)cycle(100);
    ScratchBuffer b = take_scratch(100);
    seen[i] = b.data();
    both_taken.arrive_and_wait();
    give_back_scratch(std::move(b));
    both_taken.arrive_and_wait();
    cached_after[i] = st::cached_capacity();
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_NE(seen[0], nullptr);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(cached_after[0], 100u);
  EXPECT_EQ(cached_after[1], 100u);
}

TEST(Scratch, CacheIsPerThread) {
  on_fresh_thread([] {
    (void)cycle(500);
    ASSERT_EQ(st::cached_capacity(), 500u);
    on_fresh_thread([] {
      EXPECT_EQ(st::cached_capacity(), 0u);
      const Taken t = cycle(10);
      EXPECT_EQ(t.capacity, 10u);
      EXPECT_EQ(t.new_allocations, 1u);
    });
    EXPECT_EQ(st::cached_capacity(), 500u);
  });
}

// A thread-local made before the slot's exit action is destroyed after it,
// so its destructor sees the slot in the destroyed state.
struct LateUser {
  std::atomic<int>* take_faults;
  std::atomic<int>* give_back_faults;
  ~LateUser() {
    try {
      ScratchBuffer b = take_scratch(10);
    } catch (const fq::InternalFaultError& e) {
      if (e.text.find("destruction") != std::string::npos) take_faults->fetch_add(1);
    }
    try {
      give_back_scratch(ScratchBuffer{});
    } catch (const fq::InternalFaultError& e) {
      if (e.text.find("destruction") != std::string::npos) give_back_faults->fetch_add(1);
    }
  }
};

TEST(Scratch, DestroyedSlotFaultsInsteadOfReviving) {
  std::atomic<int> take_faults{0}, give_back_faults{0};
  std::thread t([&] {
    thread_local LateUser late{&take_faults, &give_back_faults};
    (void)late;
    (void)cycle(100);  // registers the exit action after `late`
  });
  t.join();
  EXPECT_EQ(take_faults.load(), 1);
  EXPECT_EQ(give_back_faults.load(), 1);
}

// The exit action frees what is cached; the leak-checking builds catch it
// if not. Also a thread that only ever needed 0 registers cleanly.
TEST(Scratch, ThreadExitWithCachedBuffer) {
  for (std::size_t needed : {std::size_t{0}, std::size_t{100}, fq::kScratchKeepLimit}) {
    on_fresh_thread([needed] {
      (void)cycle(needed);
      EXPECT_EQ(st::cached_capacity(), needed);
    });
  }
}

}  // namespace

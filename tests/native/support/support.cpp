/*
 * Adapts the core's internals to shapes that tests can drive directly. The batch helpers turn item
 * bounds and position records into the packed arrays the core batch takes, then copy the advanced
 * positions back. The rest pin an opening job to a given kernel, run the S-box circuit alone, or
 * read this thread's scratch and reserve state.
 */
#include "support.h"

#include <cstring>
#include <vector>

#include "platform/aes/soft_circuit.h"
#include "platform/endian.h"
#include "platform/random/reserve.h"
#include "runtime/scratch_slot.h"

namespace fq_test {

void ctr_apply_batch(const fq::aes::Engine& engine, const std::uint8_t* in, std::uint8_t* out,
                     const std::uint64_t* bounds, fq::modes::CtrPosition* positions, std::size_t n) {
  // sizes (4 n), counters (16 n), offsets (n), as the batch call keeps them.
  std::vector<std::uint8_t> mem(21 * n + 1);
  // For n = 2 the sizes start at byte 0, the counters at 8 and the offsets at 40, ending at 42;
  // the spare byte keeps the buffer non-empty when n is 0.
  fq::modes::BatchItems items{mem.data(), mem.data() + 4 * n, mem.data() + 20 * n, n};
  for (std::size_t i = 0; i < n; ++i) {
    // Needs n + 1 bounds in ascending order: 0, 5, 21 gives sizes 5 and 16. Each size must fit in
    // 32 bits.
    fq::store_le(mem.data() + 4 * i, static_cast<std::uint32_t>(bounds[i + 1] - bounds[i]));
    std::memcpy(items.counters + 16 * i, positions[i].counter, 16);
    items.offsets[i] = static_cast<std::uint8_t>(positions[i].offset);
  }
  fq::modes::ctr_apply_batch(engine, in, out, items);
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(positions[i].counter, items.counters + 16 * i, 16);
    positions[i].offset = items.offsets[i];
  }
}

void run_ctr_batch(std::span<const std::uint8_t, 32> key, std::uint8_t* out, const std::uint64_t* bounds,
                   fq::modes::CtrPosition* positions, std::size_t n) {
  const fq::aes::Engine engine(key);
  ctr_apply_batch(engine, out, bounds, positions, n);
}

fq::envelope::OpenResult run_open_job(fq::envelope::OpenJob& job, const fq::fused::Kernel* kernel) noexcept {
  // The choice stays in the caller's job after this returns.
  job.kernel = kernel;
  return fq::envelope::run_open_job(job);
}

void sub_bytes(std::uint8_t bytes[64], bool inverse) noexcept {
  fq::aes::Planes s;
  fq::aes::pack(bytes, s);
  if (inverse) {
    fq::aes::inv_sbox(s.q);
  } else {
    fq::aes::sbox(s.q);
  }
  fq::aes::unpack(s, bytes);
}

namespace scratch {
std::size_t cached_capacity() noexcept { return fq::scratch_detail::t_slot.capacity; }
std::size_t allocations() noexcept { return fq::scratch_detail::t_slot.allocations; }
}  // namespace scratch

ReserveView random_reserve_of_this_thread() noexcept {
  using fq::random_detail::t_reserve;
  // Tested first so that t_reserve is dereferenced only in the live state.
  if (fq::random_detail::t_state != fq::random_detail::State::live) return {{}, 0, nullptr};
  // The span points into the reserve itself, while left is a copy taken now.
  return {std::span<const std::uint8_t>(t_reserve->bytes, fq::kRandomReserveBytes), t_reserve->left, t_reserve};
}

}  // namespace fq_test

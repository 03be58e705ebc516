// The test side's reach into the core beyond its interface, for the native
// tests, the fuzz targets, the constant-time check and the engine
// benchmark: the batch over item bounds, the opening job on a named kernel,
// the software S-box circuit alone, and what the scratch cache and the
// random reserve hold on this thread. Nothing in src/ includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "envelope/envelope.h"
#include "modes/ctr.h"
#include "platform/aes/engine.h"
#include "platform/fused/fused.h"

namespace fq_test {

// The batch with item i spanning [bounds[i], bounds[i+1]) of out and the
// positions as CtrPosition records: modes::ctr_apply_batch on the item
// arrays the call would make of them, the positions read back after it.
void ctr_apply_batch(const fq::aes::Engine& engine, const std::uint8_t* in, std::uint8_t* out,
                     const std::uint64_t* bounds, fq::modes::CtrPosition* positions, std::size_t n);
inline void ctr_apply_batch(const fq::aes::Engine& engine, std::uint8_t* out, const std::uint64_t* bounds,
                            fq::modes::CtrPosition* positions, std::size_t n) {
  ctr_apply_batch(engine, out, out, bounds, positions, n);
}
// The same in place on an engine of its own for key, as a batch call runs.
void run_ctr_batch(std::span<const std::uint8_t, 32> key, std::uint8_t* out, const std::uint64_t* bounds,
                   fq::modes::CtrPosition* positions, std::size_t n);

// The opening job on the named kernel (null: in chunks) instead of the
// selected one.
fq::envelope::OpenResult run_open_job(fq::envelope::OpenJob& job, const fq::fused::Kernel* kernel) noexcept;

// The software cipher's bitsliced SubBytes (or InvSubBytes) over 64 bytes in
// place: the same packing and circuit.
void sub_bytes(std::uint8_t bytes[64], bool inverse) noexcept;

namespace scratch {
// Capacity of the buffer cached on this thread (0 when the cache is empty).
std::size_t cached_capacity() noexcept;
// Number of storage allocations made by scratch buffers on this thread.
std::size_t allocations() noexcept;
}  // namespace scratch

// The calling thread's random reserve as it is now (its bytes not yet
// handed out are the last `left`), or an empty span before its first draw.
struct ReserveView {
  std::span<const std::uint8_t> bytes;
  std::size_t left;
  const void* mapping;  // the start of the memory unmapped at thread exit
};
ReserveView random_reserve_of_this_thread() noexcept;

}  // namespace fq_test

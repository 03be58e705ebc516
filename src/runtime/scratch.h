// The per-thread scratch buffer: one reusable output buffer per thread,
// taken for the length of a call and given back at its end. Buffers above
// the keep limit are freed instead of cached. Contents are not cleared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fq {

inline constexpr std::size_t kScratchKeepLimit = 2097152;

class ScratchBuffer {
 public:
  ScratchBuffer() noexcept = default;
  ScratchBuffer(ScratchBuffer&& o) noexcept : capacity_(o.capacity_), storage_(o.storage_), length_(o.length_) {
    o.capacity_ = 0;
    o.storage_ = nullptr;
    o.length_ = 0;
  }
  ScratchBuffer& operator=(ScratchBuffer&&) = delete;
  ScratchBuffer(const ScratchBuffer&) = delete;
  // A buffer that is not given back (an error or fault on the way) is freed.
  ~ScratchBuffer();

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t length() const noexcept { return length_; }
  std::uint8_t* data() noexcept { return storage_; }
  const std::uint8_t* data() const noexcept { return storage_; }

  // Sets the length; faults if it exceeds the capacity.
  void set_length(std::size_t n);
  // Appends n bytes; grows (by the take rule) if the capacity is too small.
  void append(const void* src, std::size_t n);
  // Makes room for at least n bytes: the largest of n, twice the old
  // capacity and 8. Old contents are dropped (callers hold length 0).
  void reserve_fresh(std::size_t n);

 private:
  friend ScratchBuffer take_scratch(std::size_t needed);
  friend void give_back_scratch(ScratchBuffer&& buffer);
  std::size_t capacity_ = 0;
  std::uint8_t* storage_ = nullptr;
  std::size_t length_ = 0;
};

// The calling thread's cached buffer, length 0, capacity >= needed.
ScratchBuffer take_scratch(std::size_t needed);
// Keeps the buffer in the calling thread's cache, or frees it.
void give_back_scratch(ScratchBuffer&& buffer);

}  // namespace fq

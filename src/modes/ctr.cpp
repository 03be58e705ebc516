// The CTR keystream engine. Bulk keystream goes W counter blocks per
// engine step, the rest after it (under W blocks) in one more W-wide step;
// a partly used first block goes alone. A batch gathers the counter blocks
// of its short items, and the ends of its long ones, K to an engine call.
// Keystream temporaries are wiped.
#include "modes/ctr.h"

#include <bit>
#include <cstring>

#include "platform/aes/counter.h"
#include "platform/endian.h"
#include "platform/secret.h"
#include "runtime/copy.h"

namespace fq::modes {

namespace {

using U64x2 = std::uint64_t __attribute__((vector_size(16)));

using U8x16 = std::uint8_t __attribute__((vector_size(16)));

// Writes the b counter blocks c, c + 1, ... from slot on.
inline void put_counters(std::uint8_t* slot, aes::Counter128 c, std::size_t b) noexcept {
  for (std::size_t j = 0; j < b; ++j) {
    c.store(slot + 16 * j);
    c.add(1);
  }
}

// out = in ^ ks over n bytes (in and out the same or apart).
inline void xor_stream_from(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* ks, std::size_t n) noexcept {
  std::size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    U64x2 a, k;
    std::memcpy(&a, in + j, 16);
    std::memcpy(&k, ks + j, 16);
    a ^= k;
    std::memcpy(out + j, &a, 16);
  }
  if (j + 8 <= n) {
    std::uint64_t a, k;
    std::memcpy(&a, in + j, 8);
    std::memcpy(&k, ks + j, 8);
    a ^= k;
    std::memcpy(out + j, &a, 8);
    j += 8;
  }
  for (; j < n; ++j) out[j] = static_cast<std::uint8_t>(in[j] ^ ks[j]);
}

// data ^= ks over n bytes.
inline void xor_stream(std::uint8_t* data, const std::uint8_t* ks, std::size_t n) noexcept {
  xor_stream_from(data, data, ks, n);
}

}  // namespace

void generic_ctr_xor(const aes::Backend& b, const aes::KeySchedule& ks, std::uint8_t counter[aes::kBlock],
                     const std::uint8_t* in, std::uint8_t* out, std::size_t ngroups) noexcept {
  const std::size_t w = b.group_blocks;
  alignas(64) std::uint8_t stream[aes::kMaxInFlight * aes::kBlock];
  aes::Counter128 c = aes::Counter128::load(counter);
  for (std::size_t g = 0; g < ngroups; ++g) {
    put_counters(stream, c, w);
    c.add(w);
    b.encrypt_group(ks, stream, stream);
    xor_stream_from(out, in, stream, w * aes::kBlock);
    in += w * aes::kBlock;
    out += w * aes::kBlock;
  }
  c.store(counter);
  secure_wipe(stream, sizeof stream);
}

void generic_ctr_xor_tail(const aes::Backend& b, const aes::KeySchedule& ks, const std::uint8_t counter[aes::kBlock],
                          std::size_t skip, const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept {
  // The spare counters of the group are encrypted and dropped: one W-wide
  // call costs about one block's latency, not one latency a block.
  const std::size_t w = b.group_blocks;
  alignas(64) std::uint8_t ks_[16 * aes::kMaxInFlight];
  put_counters(ks_, aes::Counter128::load(counter), w);
  b.encrypt_group(ks, ks_, ks_);
  xor_stream_from(out, in, ks_ + skip, n);
  secure_wipe(ks_, 16 * w);
}

void ctr_apply_from(const aes::Engine& engine, const std::uint8_t* in, std::uint8_t* out, std::size_t n,
                    CtrPosition& pos) noexcept {
  if (n == 0) return;
  const std::size_t group = 16 * engine.group_blocks();
  std::size_t o = static_cast<std::size_t>(pos.offset);
  if (o + n <= group) {
    // A short call, partly used first block and all, is one W-wide step.
    ctr_xor_tail(engine, pos.counter, o, in, out, n);
    ctr_advance(pos, n);
    return;
  }
  if (o != 0) {
    Secret<16> k;
    engine.encrypt_block(pos.counter, k.data());
    const std::size_t r = 16 - o;
    xor_stream_from(out, in, k.data() + o, r);
    aes::counter_add(pos.counter, 1);
    in += r;
    out += r;
    n -= r;
    o = 0;
  }
  const std::size_t groups = n / group;
  if (groups) {
    ctr_xor(engine, pos.counter, in, out, groups);
    in += groups * group;
    out += groups * group;
    n -= groups * group;
  }
  pos.offset = 0;
  if (n) {
    // Fewer than W whole blocks and a tail are left: one more W-wide step.
    ctr_xor_tail(engine, pos.counter, 0, in, out, n);
    ctr_advance(pos, n);
  }
}

void ctr_advance(CtrPosition& pos, std::size_t n) noexcept {
  if (n == 0) return;  // as ctr_apply: the offset stays where it is
  const std::size_t end = static_cast<std::size_t>(pos.offset) + n;
  aes::counter_add(pos.counter, end / 16);
  pos.offset = end % 16;
}

void run_ctr_job(CtrJob& job) noexcept {
  const aes::Engine engine(aes::Engine::EncryptOnly{}, job.key.span());
  job.key.wipe();  // the engine has it now
  ctr_apply(engine, job.data, job.size, job.position);
}

void run_ctr_job_copy(CtrJob& job, const std::uint8_t* src) noexcept {
  const aes::Engine engine(aes::Engine::EncryptOnly{}, job.key.span());
  job.key.wipe();
  ctr_apply_from(engine, src, job.data, job.size, job.position);
}

namespace {

// The keystream queue of one batch call. Items ask for counter blocks; they
// are encrypted K to an engine call (what is left at the end in one W-wide
// call when it fits), and each piece, a run of one item's bytes, is XORed
// with its part of the source into its part of the result. Which blocks
// share a call is invisible: each byte still meets the keystream byte of
// its own item's position.
//
// The batch's item loop fills the queue itself on its fast path, keeping
// the fill counts in its own variables: as members they went through
// memory on every item. It hands them over for a flush and for add().
class Queue {
 public:
  struct Piece {
    std::uint8_t* data;
    std::uint64_t at_len;  // where its keystream starts in the slots, | its length << 32
  };
  static std::uint64_t at_len(std::size_t at, std::size_t len) noexcept {
    return static_cast<std::uint64_t>(at) | static_cast<std::uint64_t>(len) << 32;
  }

  // Each piece's source lies delta bytes from its place in the result (0 in
  // place).
  Queue(const aes::Engine& e, std::ptrdiff_t delta) noexcept
      : e_(e), w_(e.group_blocks()), k_(e.in_flight()), delta_(delta) {}
  ~Queue() { secure_wipe(ks_, sizeof ks_); }  // what the engine calls wrote
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // The counter slots (K and 3 spare, 16 bytes each) and the pieces (K).
  std::uint8_t* slots() noexcept { return ks_; }
  Piece* pieces() noexcept { return pieces_; }

  // Encrypts the used slots and applies the np pieces; the queue is empty
  // after it.
  [[gnu::noinline]] void flush(std::size_t used, std::size_t np) noexcept {
    if (used <= w_) {
      e_.encrypt_group(ks_, ks_);
    } else {
      e_.encrypt_in_flight(ks_, ks_);
    }
    for (std::size_t p = 0; p < np; ++p) {
      const std::uint64_t al = pieces_[p].at_len;
      xor_stream_from(pieces_[p].data, pieces_[p].data + delta_, ks_ + (al & 0xFFFFFFFFu), al >> 32);
    }
  }

  // How full the queue is, as one word: used slots | pieces << 32. Passed
  // and returned by value, so that the item loop keeps it in a register.
  static std::uint64_t fill(std::size_t used, std::size_t np) noexcept {
    return static_cast<std::uint64_t>(used) | static_cast<std::uint64_t>(np) << 32;
  }

  // len bytes (any length) against the keystream from byte skip (< 16) of
  // E(c) on, after the queue's fill, split over as many engine calls as it
  // takes; returns the new fill.
  [[gnu::noinline]] std::uint64_t add(std::uint64_t fill_now, aes::Counter128 c, std::uint8_t* data, std::size_t skip,
                                      std::size_t len) noexcept {
    std::size_t used = fill_now & 0xFFFFFFFFu, np = fill_now >> 32;
    while (len) {
      const std::size_t room = k_ - used;
      const std::size_t need = (skip + len + 15) / 16;
      const std::size_t b = need < room ? need : room;
      put_counters(ks_ + 16 * used, c, b);
      c.add(b);
      const std::size_t take = len < 16 * b - skip ? len : 16 * b - skip;
      pieces_[np++] = {data, at_len(16 * used + skip, take)};
      used += b;
      data += take;
      len -= take;
      skip = 0;
      if (used == k_) {
        flush(used, np);
        used = np = 0;
      }
    }
    return fill(used, np);
  }

 private:
  const aes::Engine& e_;
  const std::size_t w_, k_;
  const std::ptrdiff_t delta_;
  alignas(64) std::uint8_t ks_[16 * (aes::kMaxInFlight + 3)];
  Piece pieces_[aes::kMaxInFlight];
};

// W and K as shifts (both are powers of two): a division by a count read
// from the engine costs more than a short item's whole keystream.
struct Widths {
  explicit Widths(const aes::Engine& e) noexcept
      : k(e.in_flight()), log_w(std::countr_zero(e.group_blocks())), log_k(std::countr_zero(e.in_flight())) {}
  std::size_t k;
  int log_w, log_k;
};

// An item that does not fit the queue's fast path, in the steps of
// ctr_apply: the partly used first block is queued, whole runs of K blocks
// go straight through the engine's counter kernel from the item's source
// (delta bytes from its place in the result) into the result, advancing
// the counter, and what is left after the runs is queued. Takes the queue's
// fill and returns the new one.
[[gnu::noinline]] std::uint64_t apply_item(const aes::Engine& engine, const Widths& wd, Queue& queue,
                                           std::uint64_t fill, std::ptrdiff_t delta, std::uint8_t* data,
                                           std::size_t len, CtrPosition& pos) noexcept {
  if (const auto o = static_cast<std::size_t>(pos.offset); o != 0) {
    const std::size_t r = 16 - o;
    const std::size_t first = len < r ? len : r;
    fill = queue.add(fill, aes::Counter128::load(pos.counter), data, o, first);
    if (len < r) {
      pos.offset = o + len;
      return fill;
    }
    aes::counter_add(pos.counter, 1);
    data += r;
    len -= r;
  }
  if (len >= 16 * wd.k) {
    const std::size_t direct = len >> (4 + wd.log_k) << wd.log_k;  // blocks
    ctr_xor(engine, pos.counter, data + delta, data, direct >> wd.log_w);
    data += 16 * direct;
    len -= 16 * direct;
  }
  if (len) {
    fill = queue.add(fill, aes::Counter128::load(pos.counter), data, 0, len);
    aes::counter_add(pos.counter, len / 16);
  }
  pos.offset = len % 16;
  return fill;
}

}  // namespace

void ctr_apply_batch(const aes::Engine& engine, const std::uint8_t* in, std::uint8_t* out, BatchItems items) noexcept {
  const Widths widths(engine);
  const std::ptrdiff_t delta = in - out;
  Queue queue(engine, delta);
  std::uint8_t* const slots = queue.slots();
  Queue::Piece* const pieces = queue.pieces();
  const std::size_t k = widths.k;
  const U8x16 one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::size_t used = 0, np = 0;  // the queue's fill
  std::uint8_t* data = out;
  for (std::size_t i = 0; i < items.n; ++i) {
    const std::size_t len = load_le<std::uint32_t>(items.sizes + 4 * i);
    std::uint8_t* const counter = items.counters + 16 * i;
    // A stored offset above 15 means the start of the block.
    const std::size_t o = items.offsets[i] <= 15 ? items.offsets[i] : 0;
    std::uint8_t* const item = data;
    data += len;
    const std::size_t end = o + len;
    const std::size_t blocks = (end + 15) / 16;
    const unsigned last = counter[15];
    // The fast path: a non-empty item shorter than K blocks (one of exactly
    // K whole blocks goes through the counter kernel, which is faster for
    // it) that spans at most K blocks, none of them carrying out of the
    // last counter byte. Its blocks are the counter with 0, 1, ... added to
    // byte 15, straight from the caller's big-endian bytes.
    if (len - 1 < 16 * k - 1 && blocks <= k && last + blocks <= 0xFF) [[likely]] {
      if (used + blocks > k) {
        // Not room for all of it: the queue goes now, part full. Splitting
        // the item over two engine calls, as the slow path does, cost more
        // than the spare slots' AES work (items at random offsets).
        queue.flush(used, np);
        used = np = 0;
      }
      U8x16 v;
      std::memcpy(&v, counter, 16);
      std::uint8_t* slot = slots + 16 * used;
      if (blocks <= 4) [[likely]] {
        // Four whatever the count: spare slots lie past the queued ones,
        // where the next item overwrites them or the engine call encrypts
        // and drops them, and four stores cost less than a loop.
        const U8x16 v1 = v + one, v2 = v1 + one, v3 = v2 + one;
        std::memcpy(slot, &v, 16);
        std::memcpy(slot + 16, &v1, 16);
        std::memcpy(slot + 32, &v2, 16);
        std::memcpy(slot + 48, &v3, 16);
      } else {
        std::uint8_t* const stop = slot + 16 * blocks;
        do {
          std::memcpy(slot, &v, 16);
          v += one;
          slot += 16;
        } while (slot != stop);
      }
      pieces[np] = {item, Queue::at_len(16 * used + o, len)};
      ++np;
      used += blocks;
      // No carry: the advance touches byte 15 alone.
      counter[15] = static_cast<std::uint8_t>(last + end / 16);
      items.offsets[i] = static_cast<std::uint8_t>(end % 16);
      if (used == k) {
        queue.flush(used, np);
        used = np = 0;
      }
    } else if (len == 0) {
      items.offsets[i] = static_cast<std::uint8_t>(o);
    } else {
      CtrPosition pos;
      std::memcpy(pos.counter, counter, 16);
      pos.offset = o;
      const std::uint64_t f = apply_item(engine, widths, queue, Queue::fill(used, np), delta, item, len, pos);
      used = f & 0xFFFFFFFFu;
      np = f >> 32;
      std::memcpy(counter, pos.counter, 16);
      items.offsets[i] = static_cast<std::uint8_t>(pos.offset);
    }
  }
  if (used) queue.flush(used, np);
}

void run_ctr_batch_copy(std::span<const std::uint8_t, 32> key, const std::uint8_t* in, std::uint8_t* out,
                        std::size_t len, std::size_t total, BatchItems items) noexcept {
  const aes::Engine engine(aes::Engine::EncryptOnly{}, key);
  ctr_apply_batch(engine, in, out, items);
  // Past the last item the bytes pass unchanged.
  if (len > total) copy_bytes(out + total, in + total, len - total);
}

void ctr_advance_batch(BatchItems items) noexcept {
  for (std::size_t i = 0; i < items.n; ++i) {
    const std::uint32_t len32 = load_le<std::uint32_t>(items.sizes + 4 * i);
    CtrPosition pos;
    std::memcpy(pos.counter, items.counters + 16 * i, 16);
    pos.offset = items.offsets[i] <= 15 ? items.offsets[i] : 0;
    ctr_advance(pos, len32);
    std::memcpy(items.counters + 16 * i, pos.counter, 16);
    items.offsets[i] = static_cast<std::uint8_t>(pos.offset);
  }
}

void run_ctr_keystream(CtrJob& job) noexcept {
  const aes::Engine engine(aes::Engine::EncryptOnly{}, job.key.span());
  job.key.wipe();
  // The keystream is the transform of zeros: a chunk at a time from one
  // chunk of them, which stays in L1, so the output is written once and
  // nothing is zeroed first.
  constexpr std::size_t kChunk = 8192;
  static constexpr std::uint8_t kZeros[kChunk] = {};
  std::uint8_t* out = job.data;
  std::size_t n = job.size;
  std::size_t m = job.position.offset != 0 ? 16 - static_cast<std::size_t>(job.position.offset) : kChunk;
  while (n) {
    if (m > n) m = n;
    ctr_apply_from(engine, kZeros, out, m, job.position);
    out += m;
    n -= m;
    m = kChunk;
  }
}

void xor_and_wipe(std::uint8_t* data, std::uint8_t* ks, std::size_t n) noexcept {
  // One pass: each keystream vector is XORed in and overwritten with zeros
  // (the stores go to memory the caller goes on owning, so they stay).
  const U64x2 zero = {0, 0};
  std::size_t j = 0;
  for (; j + 32 <= n; j += 32) {
    U64x2 a0, a1, k0, k1;
    std::memcpy(&a0, data + j, 16);
    std::memcpy(&a1, data + j + 16, 16);
    std::memcpy(&k0, ks + j, 16);
    std::memcpy(&k1, ks + j + 16, 16);
    a0 ^= k0;
    a1 ^= k1;
    std::memcpy(data + j, &a0, 16);
    std::memcpy(data + j + 16, &a1, 16);
    std::memcpy(ks + j, &zero, 16);
    std::memcpy(ks + j + 16, &zero, 16);
  }
  xor_stream(data + j, ks + j, n - j);
  secure_wipe(ks + j, n - j);
}

}  // namespace fq::modes

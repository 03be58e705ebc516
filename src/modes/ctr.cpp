// The CTR keystream engine. Bulk keystream goes W counter blocks per
// engine step, the rest after it (under W blocks) in one more W-wide step;
// a partly used first block goes alone, or with the rest in that one step
// when the whole call fits it. A batch hands rows of equal whole-block
// items to the backend's item kernel and gathers the counter blocks of its
// other short items, and the ends of its long ones, K to an engine call.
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

namespace {

// A job that fits one tail step, run by the selected backend straight from
// the key (no engine: its key setup, schedule and wipe were most of such a
// call's native time); false where it does not fit or the backend has no
// such kernel.
bool short_job(CtrJob& job, const std::uint8_t* src) noexcept {
  const aes::Backend& b = aes::selected();
  const auto o = static_cast<std::size_t>(job.position.offset);
  if (b.ctr_short_job == nullptr || job.size == 0 || o + job.size > 16 * b.group_blocks) return false;
  b.ctr_short_job(job.key.data(), job.position.counter, o, src, job.data, job.size);
  job.key.wipe();
  ctr_advance(job.position, job.size);
  return true;
}

}  // namespace

void run_ctr_job(CtrJob& job) noexcept {
  if (short_job(job, job.data)) return;
  const aes::Engine engine(aes::Engine::EncryptOnly{}, job.key.span());
  job.key.wipe();  // the engine has it now
  ctr_apply(engine, job.data, job.size, job.position);
}

void run_ctr_job_copy(CtrJob& job, const std::uint8_t* src) noexcept {
  if (short_job(job, src)) return;
  const aes::Engine engine(aes::Engine::EncryptOnly{}, job.key.span());
  job.key.wipe();
  ctr_apply_from(engine, src, job.data, job.size, job.position);
}

namespace {

// out = in ^ ks over n bytes (in and out the same or apart), for one piece
// of a batch: whole vectors, the last one overlapping the one before it,
// loaded before anything is stored, so that in place it still meets the
// source's bytes (and the overlap is written twice with the same value).
inline void xor_piece(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* ks, std::size_t n) noexcept {
  if (n >= 16) {
    U64x2 t, k;
    std::memcpy(&t, in + n - 16, 16);
    std::memcpy(&k, ks + n - 16, 16);
    t ^= k;
    for (std::size_t j = 0; j + 16 < n; j += 16) {
      U64x2 a, b;
      std::memcpy(&a, in + j, 16);
      std::memcpy(&b, ks + j, 16);
      a ^= b;
      std::memcpy(out + j, &a, 16);
    }
    std::memcpy(out + n - 16, &t, 16);
  } else if (n >= 8) {
    std::uint64_t a, b, ka, kb;
    std::memcpy(&a, in, 8);
    std::memcpy(&b, in + n - 8, 8);
    std::memcpy(&ka, ks, 8);
    std::memcpy(&kb, ks + n - 8, 8);
    a ^= ka;
    b ^= kb;
    std::memcpy(out, &a, 8);
    std::memcpy(out + n - 8, &b, 8);
  } else {
    for (std::size_t j = 0; j < n; ++j) out[j] = static_cast<std::uint8_t>(in[j] ^ ks[j]);
  }
}

// The counter blocks of one batch call's short items, gathered K to an
// engine call, and what the items take of their keystream. Items lie back
// to back in the data, so while every item of a gather starts and ends on
// a block (whole blocks from offset 0, the usual case) its blocks key one
// run of data with no gap, which ends where the next item starts: nothing
// is recorded for such an item, and a full gather of them goes through the
// backend's xor_in_flight, the keystream never leaving its registers. From
// the first item that does not, each item is a piece: its place in the
// result, where its keystream starts in the slots, its length; the run
// before it ends where it starts. Which blocks share a call is invisible:
// each byte still meets the keystream byte of its own item's position.
//
// The item loop keeps the fill (used slots | pieces << 32) in one
// variable of its own, as members they went through memory on every item,
// and hands it over for a flush and for the slow path.
class Gather {
 public:
  struct Piece {
    std::uint8_t* data;
    std::uint32_t at;  // where its keystream starts in the slots
    std::uint32_t len;
  };

  // Each piece's source lies delta bytes from its place in the result (0 in
  // place).
  Gather(const aes::Engine& e, std::ptrdiff_t delta) noexcept
      : e_(e), xor_full_(e.backend().xor_in_flight), w_(e.group_blocks()), k_(e.in_flight()), delta_(delta) {}
  ~Gather() { secure_wipe(ks_, sizeof ks_); }  // what the engine calls wrote
  Gather(const Gather&) = delete;
  Gather& operator=(const Gather&) = delete;

  const aes::Engine& engine() const noexcept { return e_; }
  std::ptrdiff_t delta() const noexcept { return delta_; }
  // The counter slots (K and 3 spare, 16 bytes each) and the pieces (K).
  std::uint8_t* slots() noexcept { return ks_; }
  Piece* pieces() noexcept { return pieces_; }

  static std::uint64_t fill(std::size_t used, std::size_t np) noexcept {
    return static_cast<std::uint64_t>(used) | static_cast<std::uint64_t>(np) << 32;
  }
  static std::size_t used_of(std::uint64_t fill) noexcept { return fill & 0xFFFFFFFFu; }
  static std::size_t pieces_of(std::uint64_t fill) noexcept { return fill >> 32; }

  // Encrypts the used slots and applies them: first to the run of whole
  // blocks (the items before the first piece, or all of them, ending at
  // next: where the item after the last gathered one starts), then to the
  // pieces; the gather is empty after it.
  [[gnu::noinline]] void flush(std::uint8_t* next, std::uint64_t fill_now) noexcept {
    const std::size_t used = used_of(fill_now), np = pieces_of(fill_now);
    if (np == 0 && used == k_ && xor_full_) {
      std::uint8_t* const run = next - 16 * used;
      xor_full_(e_.schedule(), ks_, run + delta_, run);
      return;
    }
    if (used <= w_) {
      e_.encrypt_group(ks_, ks_);
    } else {
      e_.encrypt_in_flight(ks_, ks_);
    }
    const std::size_t run_bytes = np ? (pieces_[0].at & ~std::uint32_t{15}) : 16 * used;
    if (run_bytes) {
      std::uint8_t* const run = (np ? pieces_[0].data : next) - run_bytes;
      xor_piece(run, run + delta_, ks_, run_bytes);
    }
    for (std::size_t p = 0; p < np; ++p) {
      xor_piece(pieces_[p].data, pieces_[p].data + delta_, ks_ + pieces_[p].at, pieces_[p].len);
    }
  }

  // len bytes (any length) at data against the keystream from byte skip
  // (< 16) of E(c) on, as pieces after the gather's fill (a run it has
  // must end at data), split over as many engine calls as it takes;
  // returns the new fill.
  [[gnu::noinline]] std::uint64_t add(std::uint64_t fill_now, aes::Counter128 c, std::uint8_t* data, std::size_t skip,
                                      std::size_t len) noexcept {
    std::size_t used = used_of(fill_now), np = pieces_of(fill_now);
    while (len) {
      if (used == k_) {  // the item loop leaves a full gather to its next item
        flush(data, fill(used, np));
        used = np = 0;
      }
      const std::size_t room = k_ - used;
      const std::size_t need = (skip + len + 15) / 16;
      const std::size_t b = need < room ? need : room;
      put_counters(ks_ + 16 * used, c, b);
      c.add(b);
      const std::size_t take = len < 16 * b - skip ? len : 16 * b - skip;
      pieces_[np++] = {data, static_cast<std::uint32_t>(16 * used + skip), static_cast<std::uint32_t>(take)};
      used += b;
      data += take;
      len -= take;
      skip = 0;
    }
    return fill(used, np);
  }

 private:
  const aes::Engine& e_;
  void (*const xor_full_)(const aes::KeySchedule&, const std::uint8_t*, const std::uint8_t*, std::uint8_t*) noexcept;
  const std::size_t w_, k_;
  const std::ptrdiff_t delta_;
  alignas(64) std::uint8_t ks_[16 * (aes::kMaxInFlight + 3)];
  Piece pieces_[aes::kMaxInFlight];
};

// An item that does not fit the gather's fast path, in the steps of
// ctr_apply: the partly used first block is gathered, whole runs of K
// blocks go straight through the engine's counter kernel from the item's
// source into the result, advancing the counter, and what is left after
// the runs is gathered. Takes the gather's fill (whose blocks, if any, are
// pieces already) and returns the new one.
[[gnu::noinline]] std::uint64_t apply_item(Gather& gather, std::uint64_t fill, std::uint8_t* data, std::size_t len,
                                           CtrPosition& pos) noexcept {
  const aes::Engine& engine = gather.engine();
  if (const auto o = static_cast<std::size_t>(pos.offset); o != 0) {
    const std::size_t r = 16 - o;
    const std::size_t first = len < r ? len : r;
    fill = gather.add(fill, aes::Counter128::load(pos.counter), data, o, first);
    if (len < r) {
      pos.offset = o + len;
      return fill;
    }
    aes::counter_add(pos.counter, 1);
    data += r;
    len -= r;
  }
  // W and K are powers of two.
  const std::size_t k = engine.in_flight();
  if (len >= 16 * k) {
    const std::size_t direct = len / (16 * k) * k;  // blocks
    ctr_xor(engine, pos.counter, data + gather.delta(), data, direct / engine.group_blocks());
    data += 16 * direct;
    len -= 16 * direct;
  }
  if (len) {
    fill = gather.add(fill, aes::Counter128::load(pos.counter), data, 0, len);
    aes::counter_add(pos.counter, len / 16);
  }
  pos.offset = len % 16;
  return fill;
}

// Where the item loop stands: the next item's size, counter block and
// offset, where its bytes start in the result, and the gather's fill.
struct Cursor {
  const std::uint8_t* size_at;
  std::uint8_t* counter;
  std::uint8_t* offset_at;
  std::uint8_t* data;
  std::uint64_t fill;
};

// What an item is to the fast path.
struct Shape {
  std::size_t len, o, end, blocks;
  unsigned last;
  // A non-empty item that spans fewer than K blocks' bytes (one of K whole
  // blocks goes through the counter kernel, which is faster for it), none
  // of them carrying out of the last counter byte.
  bool fast(std::size_t k) const noexcept { return len - 1 < 16 * k - 1 && end < 16 * k && last + blocks <= 0xFF; }
};

inline Shape shape_of(const Cursor& c) noexcept {
  Shape sh;
  sh.len = load_le<std::uint32_t>(c.size_at);
  // A stored offset above 15 means the start of the block.
  sh.o = *c.offset_at <= 15 ? *c.offset_at : 0;
  sh.end = sh.o + sh.len;
  sh.blocks = (sh.end + 15) / 16;
  sh.last = c.counter[15];
  return sh;
}

// The fast path, over the items from c on while each is fast and fits the
// gather; stops before the first that is not or does not (or at stop). It
// calls nothing, so that its state stays in registers. Each item's blocks
// are the counter with 0, 1, ... added to byte 15, straight from the
// caller's big-endian bytes; the advance touches byte 15 alone.
template <std::size_t K>
[[gnu::noinline]] void fast_items(Cursor& c, const std::uint8_t* stop, std::size_t k_runtime, std::uint8_t* slots,
                                  Gather::Piece* pieces) noexcept {
  const std::size_t k = K ? K : k_runtime;
  const U8x16 one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::uint8_t* size_at = c.size_at;
  std::uint8_t* counter = c.counter;
  std::uint8_t* offset_at = c.offset_at;
  std::uint8_t* data = c.data;
  std::size_t used = Gather::used_of(c.fill), np = Gather::pieces_of(c.fill);
  for (; offset_at != stop; ++offset_at, size_at += 4, counter += 16) {
    const std::size_t len = load_le<std::uint32_t>(size_at);
    const std::size_t o = *offset_at <= 15 ? *offset_at : 0;
    const std::size_t end = o + len;
    const std::size_t blocks = (end + 15) / 16;
    const unsigned last = counter[15];
    if (!(len - 1 < 16 * k - 1 && end < 16 * k && last + blocks <= 0xFF) || used + blocks > k) break;
    U8x16 v;
    std::memcpy(&v, counter, 16);
    std::uint8_t* slot = slots + 16 * used;
    if (blocks <= 4) [[likely]] {
      // Four whatever the count: spare slots lie past the used ones, where
      // the next item overwrites them or the engine call encrypts and drops
      // them, and four stores cost less than a loop.
      const U8x16 v1 = v + one, v2 = v1 + one, v3 = v2 + one;
      std::memcpy(slot, &v, 16);
      std::memcpy(slot + 16, &v1, 16);
      std::memcpy(slot + 32, &v2, 16);
      std::memcpy(slot + 48, &v3, 16);
    } else {
      std::uint8_t* const slots_end = slot + 16 * blocks;
      do {
        std::memcpy(slot, &v, 16);
        v += one;
        slot += 16;
      } while (slot != slots_end);
    }
    // Whole blocks from offset 0 extend the run while there is no piece.
    if (((o | len) & 15) != 0 || np != 0) {
      pieces[np] = {data, static_cast<std::uint32_t>(16 * used + o), static_cast<std::uint32_t>(len)};
      ++np;
    }
    used += blocks;
    data += len;
    counter[15] = static_cast<std::uint8_t>(last + end / 16);
    *offset_at = static_cast<std::uint8_t>(end % 16);
  }
  c = {size_at, counter, offset_at, data, Gather::fill(used, np)};
}

// The fast path while the gather has no piece and each item is whole
// blocks from offset 0 (fewer than K of them, none carrying out of the
// last counter byte) that fit: the run grows, and nothing but the counter
// blocks is written for an item; it stops before the first item that is
// not such (or at stop).
template <std::size_t K>
[[gnu::noinline]] void run_items(Cursor& c, const std::uint8_t* stop, std::size_t k_runtime,
                                 std::uint8_t* slots) noexcept {
  const std::size_t k = K ? K : k_runtime;
  const U8x16 one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const U8x16 two = one + one, three = two + one;
  const std::uint8_t* size_at = c.size_at;
  std::uint8_t* counter = c.counter;
  std::uint8_t* offset_at = c.offset_at;
  const std::size_t used_before = Gather::used_of(c.fill);
  std::size_t used = used_before;
  for (; offset_at != stop; ++offset_at, size_at += 4, counter += 16) {
    const std::size_t len = load_le<std::uint32_t>(size_at);
    const unsigned ob = *offset_at;
    const std::size_t o = ob <= 15 ? ob : 0;
    const std::size_t blocks = len / 16;
    const unsigned last = counter[15];
    if (((o | len) & 15) != 0 || len - 16 > 16 * k - 32 || last + blocks > 0xFF || used + blocks > k) break;
    U8x16 v;
    std::memcpy(&v, counter, 16);
    std::uint8_t* slot = slots + 16 * used;
    std::memcpy(slot, &v, 16);
    if (blocks > 1) {
      // Four up to four blocks: spare slots lie past the used ones, where
      // the next item overwrites them or the engine call encrypts and
      // drops them.
      const U8x16 v1 = v + one, v2 = v + two, v3 = v + three;
      std::memcpy(slot + 16, &v1, 16);
      std::memcpy(slot + 32, &v2, 16);
      std::memcpy(slot + 48, &v3, 16);
      if (blocks > 4) {
        std::uint8_t* const slots_end = slot + 16 * blocks;
        v += three;
        for (slot += 64; slot != slots_end; slot += 16) {
          v += one;
          std::memcpy(slot, &v, 16);
        }
      }
    }
    used += blocks;
    counter[15] = static_cast<std::uint8_t>(last + blocks);
    *offset_at = 0;
  }
  c = {size_at, counter, offset_at, c.data + 16 * (used - used_before), Gather::fill(used, 0)};
}

// Whether the 16 items from size_at, counter and offset_at all pass
// kernel_items' test, none of them carrying (len's bytes repeated in
// size_row): as vectors, a scalar scan was a sixth of a call of short
// items.
inline bool row_of_16(const std::uint8_t* size_at, const std::uint8_t* counter, const std::uint8_t* offset_at,
                      U8x16 size_row, std::uint8_t limit) noexcept {
  const U8x16 one = U8x16{} + 1, fifteen = U8x16{} + 15;
  U8x16 o, bad = U8x16{};
  for (std::size_t i = 0; i < 4; ++i) {
    U8x16 s;
    std::memcpy(&s, size_at + 16 * i, 16);
    bad |= reinterpret_cast<U8x16>(s != size_row);
  }
  std::memcpy(&o, offset_at, 16);
  bad |= reinterpret_cast<U8x16>(o - one < fifteen);  // 1..15: a partly used block
  U8x16 top;
  std::memcpy(&top, counter, 16);
  for (std::size_t i = 1; i < 16; ++i) {
    U8x16 v;
    std::memcpy(&v, counter + 16 * i, 16);
    top = v > top ? v : top;
  }
  std::uint64_t half[2];
  std::memcpy(half, &bad, 16);
  return (half[0] | half[1]) == 0 && top[15] <= limit;
}

// The items the kernel ran with a carry out of their last counter byte
// (at + 16 b i for each i in carries, their counters at counter + 16 i):
// their blocks and advance were made in that byte alone, so each holds
// the data ^ the keystream of those blocks. Each gets the XOR of theirs
// and the right ones', all encrypted in K-wide steps (each step one
// latency, not one an item), so it holds the data ^ the right keystream,
// and its counter its right advance.
constexpr std::size_t kCarries = 32;
[[gnu::noinline]] void mend_carries(const aes::Engine& engine, std::uint8_t* counter, std::size_t b, std::uint8_t* at,
                                    const std::uint32_t* carries, std::size_t nc) noexcept {
  alignas(64) std::uint8_t ks[16 * (8 * kCarries + aes::kMaxInFlight)];
  std::uint8_t* slot = ks;
  for (std::size_t j = 0; j < nc; ++j) {
    std::uint8_t start[16];
    std::memcpy(start, counter + 16 * carries[j], 16);
    start[15] = static_cast<std::uint8_t>(start[15] - b);
    for (std::size_t m = 0; m < b; ++m) {
      std::memcpy(slot + 16 * m, start, 15);
      slot[16 * m + 15] = static_cast<std::uint8_t>(start[15] + m);
    }
    put_counters(slot + 16 * b, aes::Counter128::load(start), b);
    slot += 32 * b;
  }
  const std::size_t k = engine.in_flight();
  const auto used = static_cast<std::size_t>(slot - ks) / 16;
  const std::size_t steps = (used + k - 1) / k;
  std::memset(slot, 0, 16 * (steps * k - used));  // spare blocks, encrypted and dropped
  for (std::size_t i = 0; i < steps; ++i) engine.encrypt_in_flight(ks + 16 * k * i, ks + 16 * k * i);
  slot = ks;
  for (std::size_t j = 0; j < nc; ++j) {
    std::uint8_t* const out = at + 16 * b * carries[j];
    for (std::size_t m = 0; m < 16 * b; ++m) out[m] = static_cast<std::uint8_t>(out[m] ^ slot[m] ^ slot[16 * b + m]);
    std::uint8_t* const c = counter + 16 * carries[j];
    c[15] = static_cast<std::uint8_t>(c[15] - b);
    aes::counter_add(c, b);
    slot += 32 * b;
  }
  secure_wipe(ks, 16 * steps * k);
}

// Items of b whole blocks each (b = 1, 2 or 4) from offset 0, from c on,
// for the backend's item kernel: the longest row of them is found, and as
// many whole chunks of W blocks as it holds go to the kernel; returns
// whether any did. A row item's stored offset is 0 whether it is taken or
// not (a byte above 15 means 0), so it is written as 0 on the way. Items
// whose blocks carry out of the last counter byte (about one in 256 / b
// at random counters) stay in the row, up to kCarries of them, and are
// mended after the kernel: ending the row there cost a kernel call and a
// gathered remainder each.
[[gnu::noinline]] bool kernel_items(Cursor& c, const std::uint8_t* stop, std::size_t b, const aes::Engine& engine,
                                    std::ptrdiff_t delta) noexcept {
  const std::uint32_t len = static_cast<std::uint32_t>(16 * b);
  const std::size_t per = engine.group_blocks() / b;  // items a chunk
  std::uint8_t size_bytes[16];
  for (std::size_t i = 0; i < 4; ++i) store_le<std::uint32_t>(size_bytes + 4 * i, len);
  U8x16 size_row;
  std::memcpy(&size_row, size_bytes, 16);
  const auto limit = static_cast<std::uint8_t>(0xFF - b);
  std::uint32_t carries[kCarries];
  std::size_t nc = 0;
  const auto avail = static_cast<std::size_t>(stop - c.offset_at);
  std::size_t i = 0;
  for (bool more = true; more && i < avail;) {
    if (avail - i >= 16 && row_of_16(c.size_at + 4 * i, c.counter + 16 * i, c.offset_at + i, size_row, limit)) {
      std::memset(c.offset_at + i, 0, 16);
      i += 16;
      continue;
    }
    // One at a time through these 16 (or to the end).
    for (const std::size_t end = avail - i >= 16 ? i + 16 : avail; i < end; ++i) {
      const unsigned ob = c.offset_at[i];
      if (load_le<std::uint32_t>(c.size_at + 4 * i) != len || ob - 1 < 15) {
        more = false;
        break;
      }
      if (c.counter[16 * i + 15] > limit) {
        if (nc == kCarries) {
          more = false;
          break;
        }
        carries[nc++] = static_cast<std::uint32_t>(i);
      }
      c.offset_at[i] = 0;
    }
  }
  const std::size_t chunks = i / per;
  if (chunks == 0) return false;
  const std::size_t n = chunks * per;
  engine.backend().ctr_xor_items(engine.schedule(), c.counter, b, c.data + delta, c.data, chunks);
  while (nc != 0 && carries[nc - 1] >= n) --nc;  // in the row, not in its chunks: not run
  if (nc != 0) mend_carries(engine, c.counter, b, c.data, carries, nc);
  c.size_at += 4 * n;
  c.counter += 16 * n;
  c.offset_at += n;
  c.data += 16 * b * n;
  return true;
}

// The item loop, for K known when it is compiled (0: read from the engine):
// each item is looked at here and handed to the path that takes it, which
// goes on over the items after it while it can: rows of equal whole-block
// items to the backend's kernel (when nothing is gathered), the run of
// whole-block items, the general fast path, or the slow path.
template <std::size_t K>
void batch_items(const aes::Engine& engine, std::ptrdiff_t delta, std::uint8_t* out, BatchItems items) noexcept {
  Gather gather(engine, delta);
  const std::size_t k = K ? K : engine.in_flight();
  const bool item_kernel = engine.backend().ctr_xor_items != nullptr;
  Gather::Piece* const pieces = gather.pieces();
  Cursor c{items.sizes, items.counters, items.offsets, out, 0};
  const std::uint8_t* const stop = items.offsets + items.n;
  while (c.offset_at != stop) {
    const Shape sh = shape_of(c);
    const std::size_t used = Gather::used_of(c.fill);
    const bool whole = ((sh.o | sh.len) & 15) == 0 && sh.len - 16 <= 16 * k - 32;
    if (whole && Gather::pieces_of(c.fill) == 0) {
      if (c.fill == 0 && item_kernel && (sh.blocks & (sh.blocks - 1)) == 0 && sh.blocks <= 4 &&
          kernel_items(c, stop, sh.blocks, engine, delta)) {
        continue;
      }
      if (used + sh.blocks > k) {
        gather.flush(c.data, c.fill);  // a full run goes whole
        c.fill = 0;
        continue;
      }
      if (sh.last + sh.blocks > 0xFF && c.fill == 0 && sh.len <= 16 * engine.group_blocks()) {
        // Nothing gathered: the item alone in one tail step, so that the
        // row after it goes on through the item kernel.
        ctr_xor_tail(engine, c.counter, 0, c.data + delta, c.data, sh.len);
        aes::counter_add(c.counter, sh.blocks);
        *c.offset_at = 0;
        c.data += sh.len;
        ++c.offset_at;
        c.size_at += 4;
        c.counter += 16;
        continue;
      }
      if (sh.last + sh.blocks > 0xFF) {
        // Whole blocks still, so the run goes on: the blocks and the advance
        // with the carry through all 16 bytes.
        const aes::Counter128 start = aes::Counter128::load(c.counter);
        put_counters(gather.slots() + 16 * used, start, sh.blocks);
        start.plus(sh.blocks).store(c.counter);
        *c.offset_at = 0;
        c.fill += sh.blocks;
        c.data += sh.len;
        ++c.offset_at;
        c.size_at += 4;
        c.counter += 16;
        continue;
      }
      run_items<K>(c, stop, k, gather.slots());
      continue;
    }
    if (sh.fast(k)) {
      if (used + sh.blocks > k) {
        // Not room for all of it: the gather goes now, part full. Splitting
        // the item over two engine calls, as the slow path does, cost more
        // than the spare slots' AES work (items at random offsets).
        gather.flush(c.data, c.fill);
        c.fill = 0;
        continue;
      }
      fast_items<K>(c, stop, k, gather.slots(), pieces);
      continue;
    }
    if (sh.len == 0) {
      *c.offset_at = static_cast<std::uint8_t>(sh.o);
    } else {
      CtrPosition pos;
      std::memcpy(pos.counter, c.counter, 16);
      pos.offset = sh.o;
      // Blocks gathered before it key a run that this item's own bytes,
      // some of them not gathered, now interrupt: the run becomes a piece.
      if (used != 0 && Gather::pieces_of(c.fill) == 0) {
        pieces[0] = {c.data - 16 * used, 0, static_cast<std::uint32_t>(16 * used)};
        c.fill += std::uint64_t{1} << 32;
      }
      c.fill = apply_item(gather, c.fill, c.data, sh.len, pos);
      std::memcpy(c.counter, pos.counter, 16);
      *c.offset_at = static_cast<std::uint8_t>(pos.offset);
      c.data += sh.len;
    }
    ++c.offset_at;
    c.size_at += 4;
    c.counter += 16;
  }
  if (c.fill) gather.flush(c.data, c.fill);
}

}  // namespace

void ctr_apply_batch(const aes::Engine& engine, const std::uint8_t* in, std::uint8_t* out, BatchItems items) noexcept {
  const std::ptrdiff_t delta = in - out;
  switch (engine.in_flight()) {
    case 8:
      return batch_items<8>(engine, delta, out, items);
    case 16:
      return batch_items<16>(engine, delta, out, items);
    case 32:
      return batch_items<32>(engine, delta, out, items);
    default:
      return batch_items<0>(engine, delta, out, items);
  }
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

std::size_t CtrInPlace::head(std::size_t n, const aes::Backend& b) noexcept {
  // The rest in whole cache lines, so the pass's vectors keep their
  // alignment to the data.
  return b.inplace_tail_shift ? n - ((n >> b.inplace_tail_shift) & ~std::size_t{63}) : n;
}

CtrInPlace::CtrInPlace(CtrJob& job, std::uint8_t* ks, const aes::Backend& b) noexcept
    : job_(job), ks_(ks), backend_(b), head_(head(job.size, b)) {}

void CtrInPlace::keystream() noexcept {
  const aes::Engine& engine = engine_.emplace(aes::Engine::EncryptOnly{}, job_.key.span(), backend_);
  job_.key.wipe();
  // The keystream is the transform of zeros: a chunk at a time from one
  // chunk of them, which stays in L1, so the output is written once and
  // nothing is zeroed first.
  constexpr std::size_t kChunk = 8192;
  static constexpr std::uint8_t kZeros[kChunk] = {};
  std::uint8_t* out = ks_;
  std::size_t n = head_;
  std::size_t m = job_.position.offset != 0 ? 16 - static_cast<std::size_t>(job_.position.offset) : kChunk;
  while (n) {
    if (m > n) m = n;
    ctr_apply_from(engine, kZeros, out, m, job_.position);
    out += m;
    n -= m;
    m = kChunk;
  }
}

void CtrInPlace::finish(std::uint8_t* data) noexcept {
  if (head_ == 0) {
    // Nothing was made (and an empty buffer may have no address).
  } else if (const auto wide = backend_.xor_and_wipe) {
    wide(data, ks_, head_);
  } else {
    generic_xor_and_wipe(data, ks_, head_);
  }
  if (head_ < job_.size) ctr_apply(*engine_, data + head_, job_.size - head_, job_.position);
}

void generic_xor_and_wipe(std::uint8_t* data, std::uint8_t* ks, std::size_t n) noexcept {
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

// The CTR calls. The stream position lives in the caller's iv (counter)
// and state (byte 0: offset) bytearrays: copied in before the work, and
// written back after it, each access under a Hold of the object,
// with the lengths checked again: other threads may have resized them
// while the call was detached, or, without a GIL, at any moment.
#include <cstring>

#include "module/functions.h"
#include "runtime/scratch.h"
#include "modes/ctr.h"
#include "runtime/copy.h"
#include "platform/endian.h"
#include "platform/secret.h"
#include "module/compat.h"

namespace fq {

namespace {

// A bytearray's storage as a Hold gives it at one moment.
struct Span {
  std::uint8_t* data;
  std::size_t size;
};

template <class H>
Span span(const H& h, std::size_t i) noexcept {
  return {h.data(i), h.size(i)};
}

// A stored offset above 15 means the start of the block.
inline std::uint64_t read_offset(std::uint8_t b) noexcept { return b <= 15 ? b : 0; }

// The position read in from iv (its length checked first) and state
// (faults when empty).
Result<bool> load_position(Span iv, Span state, modes::CtrPosition& pos) {
  if (iv.size != 16) return value_error("IV must be 16 bytes");
  std::memcpy(pos.counter, iv.data, 16);
  if (state.size == 0) fault_index(0, 0);
  pos.offset = read_offset(state.data[0]);
  return true;
}

// Writes the position back: the counter into iv, then the offset into
// state[0], each length-checked first (a fault stops it there).
void store_position(Span iv, Span state, const modes::CtrPosition& pos) {
  if (iv.size != 16) fault_len_mismatch(16, iv.size);
  std::memcpy(iv.data, pos.counter, 16);
  if (state.size == 0) fault_index(0, state.size);
  state.data[0] = static_cast<std::uint8_t>(pos.offset);
}

// When the result cannot be made up front, the call ends as one whose
// result failed after the work: the position written back (with its own
// faults first), then the failed creation reported. The output would be
// dropped, so the work itself is skipped and only its advance is made.
template <class H>
[[gnu::cold, gnu::noinline]] Result<PyObject*> ctr_result_failed(const H& h, modes::CtrJob& job) {
  Ref held(compat::get_raised_exception());  // dropped if a write-back faults
  modes::ctr_advance(job.position, job.size);
  store_position(span(h, 0), span(h, 1), job.position);
  compat::set_raised_exception(held.release());
  object_creation_failed();
}

}  // namespace

// The job reads src where it lies and writes straight into the result,
// made before the work (attached) with room for n bytes, in one pass. A
// bytes object cannot change, and the caller's reference keeps src
// alive while the job runs detached; the result is ours alone until it is
// returned, and a fault on the way drops it.
Result<PyObject*> body_ctr(BytesArg src, BytesArg key, ByteArrayArg iv, ByteArrayArg state) {
  if (key.size != 32) return value_error("Key must be 32 bytes");

  const std::size_t n = src.size;
  modes::CtrJob job{nullptr, n, {}, {}};
  Hold h(iv, state);
  if (auto ok = load_position(span(h, 0), span(h, 1), job.position); !ok) return ok.take_error();
  std::memcpy(job.key.data(), key.data, 32);
  PyObject* fresh = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
  if (!fresh) [[unlikely]]
    return ctr_result_failed(h, job);
  job.data = reinterpret_cast<std::uint8_t*>(compat::bytes_data(fresh));
  run_into(fresh, n, [&] { modes::run_ctr_job_copy(job, src.data); });
  Ref result(fresh);  // attached again: a fault in the write-back drops it
  store_position(span(h, 0), span(h, 1), job.position);
  return result.release();
}

// Short data is transformed where it lies, held. Long data is not touched
// while detached: the keystream is made there, in the thread's scratch
// buffer, and XORed into the data once attached again (after the length
// check), the keystream wiped as it is used; on a backend that says so,
// the keystream covers only the first part and the rest is transformed
// where it lies in the same attached pass. Attached, that is one pass over
// the data instead of a copy in and a copy out.
Result<PyObject*> body_ctr_inplace(ByteArrayArg data, BytesArg key, ByteArrayArg iv, ByteArrayArg state) {
  if (key.size != 32) return value_error("Key must be 32 bytes");

  modes::CtrJob job{nullptr, 0, {}, {}};
  Hold h(iv, state, data);
  if (auto ok = load_position(span(h, 0), span(h, 1), job.position); !ok) return ok.take_error();
  std::memcpy(job.key.data(), key.data, 32);
  const std::size_t n = h.size(2);
  job.size = n;
  if (n < kDetachThreshold) {
    job.data = h.data(2);
    modes::run_ctr_job(job);
  } else {
    const std::size_t head = modes::CtrInPlace::head(n);
    ScratchBuffer ks = take_scratch(head);
    ks.set_length(head);
    modes::CtrInPlace work(job, ks.data());
    detached_run([&] { work.keystream(); });
    const std::size_t now = h.size(2);
    if (now != n) {
      secure_wipe(ks.data(), head);
      fault_len_mismatch(n, now);
    }
    work.finish(h.data(2));
    give_back_scratch(std::move(ks));
  }
  store_position(span(h, 0), span(h, 1), job.position);
  return compat::new_none();
}

namespace {

// The batch's private copies of sizes, ivs and states, in one block.
struct BatchWork {
  std::uint8_t* mem = nullptr;
  modes::BatchItems items{};
  explicit BatchWork(std::size_t n) {
    mem = static_cast<std::uint8_t*>(allocate(21 * n));
    items = {mem, mem + 4 * n, mem + 20 * n, n};
  }
  ~BatchWork() { release(mem); }
  BatchWork(const BatchWork&) = delete;
  BatchWork& operator=(const BatchWork&) = delete;
};

// Item i's counter into ivs[16i..16i+16) and its offset into states[i], in
// item order, each length-checked first (a fault stops it there). The two
// are held, so their lengths cannot change on the way: when they are long
// enough for every item, the checks are made once and each array goes back
// in one copy.
void store_positions(Span ivs, Span states, const modes::BatchItems& items) {
  const std::size_t n = items.n;
  if (ivs.size >= 16 * n && states.size >= n) [[likely]] {
    copy_bytes(ivs.data, items.counters, 16 * n);
    copy_bytes(states.data, items.offsets, n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (ivs.size < 16 * i) fault_range_start(16 * i, ivs.size);
    if (ivs.size - 16 * i < 16) fault_range_end(16, ivs.size - 16 * i);
    std::memcpy(ivs.data + 16 * i, items.counters + 16 * i, 16);
    if (states.size <= i) fault_index(i, states.size);
    states.data[i] = items.offsets[i];
  }
}

// The sum of n little-endian 32-bit sizes into total; false when it does
// not fit in 64 bits.
bool sum_sizes(const std::uint8_t* s, std::size_t n, std::uint64_t& total) noexcept {
  total = 0;
  // Fewer than 2^32 sizes of under 2^32 each cannot overflow 64 bits: a
  // plain sum, which the compiler vectorises.
  if (n <= 0xFFFFFFFFu) {
    for (std::size_t i = 0; i < n; ++i) total += load_le<std::uint32_t>(s + 4 * i);
    return true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (__builtin_add_overflow(total, std::uint64_t{load_le<std::uint32_t>(s + 4 * i)}, &total)) return false;
  }
  return true;
}

// As ctr_result_failed for the batch: every position advanced over its
// item and written back, then the failed creation reported.
[[gnu::cold, gnu::noinline]] Result<PyObject*> batch_result_failed(Span ivs, Span states, BatchWork& w) {
  Ref held(compat::get_raised_exception());
  modes::ctr_advance_batch(w.items);
  store_positions(ivs, states, w.items);
  compat::set_raised_exception(held.release());
  object_creation_failed();
}

}  // namespace

// data_flat is a bytes object: read where it lies (the caller's reference
// keeps it alive while the work runs detached), into the result made
// before the work. sizes, ivs and states are checked and copied, each in
// one piece, under one hold, and written back under it after the work.
Result<PyObject*> body_ctr_batch(BytesArg data_flat, ByteArrayArg sizes, BytesArg key, ByteArrayArg ivs,
                                 ByteArrayArg states) {
  if (key.size != 32) return value_error("Key must be 32 bytes");
  Hold h(sizes, ivs, states);
  const std::size_t n = h.size(2);
  if (n == 0) return new_bytes(nullptr, 0);
  if (h.size(1) != 16 * n) return value_error("ivs must be 16*n bytes");
  if (h.size(0) != 4 * n) return value_error("sizes must be 4*n bytes");
  // Read once for the sum and the copy: nothing between them can run
  // other code, and a hold keeps the storage where it is.
  const std::uint8_t* sizes_data = h.data(0);
  std::uint64_t total;
  if (!sum_sizes(sizes_data, n, total)) return value_error("total data size overflow");
  if (total > data_flat.size) return value_error("data_flat too short for given sizes");

  Secret<32> k;
  std::memcpy(k.data(), key.data, 32);
  const std::size_t len = data_flat.size;
  BatchWork w(n);
  copy_bytes(w.mem, sizes_data, 4 * n);
  copy_bytes(w.items.counters, h.data(1), 16 * n);
  copy_bytes(w.items.offsets, h.data(2), n);
#if FQ_MAY_RUN_FREE_THREADED
  // The export stops resizes, not item stores: another thread may have
  // changed a size between the checks above and the copy, and the work
  // trusts the copy. So the copy is checked as the sizes were (with a GIL
  // nothing runs in between and the two agree).
  if (compat::runs_free_threaded()) {
    std::uint64_t copied;
    if (!sum_sizes(w.mem, n, copied)) return value_error("total data size overflow");
    if (copied > data_flat.size) return value_error("data_flat too short for given sizes");
    total = copied;
  }
#endif
  PyObject* fresh = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len));
  if (!fresh) [[unlikely]]
    return batch_result_failed(span(h, 1), span(h, 2), w);
  auto* out = reinterpret_cast<std::uint8_t*>(compat::bytes_data(fresh));
  run_into(fresh, kDetachThreshold, [&] {
    modes::run_ctr_batch_copy(k.span(), data_flat.data, out, len, static_cast<std::size_t>(total), w.items);
  });
  Ref result(fresh);
  store_positions(span(h, 1), span(h, 2), w.items);
  return result.release();
}

}  // namespace fq

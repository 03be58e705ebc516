// The CTR calls. The stream position lives in the caller's iv (counter)
// and state (byte 0: offset) bytearrays: copied in before the work, and
// written back after it, each access under a hold of the object (Held),
// with the lengths checked again: other threads may have resized them
// while the call was detached, or, without a GIL, at any moment.
#include <bit>
#include <cstring>

#include "module/functions.h"
#include "runtime/scratch.h"
#include "modes/ctr.h"
#include "runtime/copy.h"
#include "platform/secret.h"
#include "module/compat.h"

namespace fq {

namespace {

struct CtrArgs {
  ByteArrayArg iv;
  ByteArrayArg state;
};

// A stored offset above 15 means the start of the block.
inline std::uint64_t read_offset(std::uint8_t b) noexcept { return b <= 15 ? b : 0; }

// Writes the position back: the counter into iv, then the offset into
// state[0], each length-checked first (a fault stops it there).
void store_position(const CtrArgs& a, const modes::CtrPosition& pos) {
  const HeldPair h(a.iv, a.state);
  const std::size_t len = h.first_size();
  if (len != 16) fault_len_mismatch(16, len);
  std::memcpy(h.first(), pos.counter, 16);
  const std::size_t slen = h.second_size();
  if (slen == 0) fault_index(0, slen);
  h.second()[0] = static_cast<std::uint8_t>(pos.offset);
}

// The checks after the first argument, shared by the four single calls,
// and the position read in: the IV's length is checked under the same hold
// as its counter is copied, so that no resize comes between. Faults on an
// empty state.
Result<CtrArgs> convert_key_iv_state(PyObject* const* slots, BytesArg& key_out, modes::CtrPosition& pos) {
  auto key = to_bytes(slots[1], "key");
  if (!key) return key.take_error();
  auto iv = to_bytearray(slots[2], "iv");
  if (!iv) return iv.take_error();
  auto state = to_bytearray(slots[3], "state");
  if (!state) return state.take_error();
  if (key->size != 32) return value_error("Key must be 32 bytes");
  {
    const HeldPair h(*iv, *state);
    if (h.first_size() != 16) return value_error("IV must be 16 bytes");
    std::memcpy(pos.counter, h.first(), 16);
    if (h.second_size() == 0) fault_index(0, 0);
    pos.offset = read_offset(h.second()[0]);
  }
  key_out = *key;
  return CtrArgs{*iv, *state};
}

// When the result cannot be made up front, the call ends as one whose
// result failed after the work: the position written back (with its own
// faults first), then the failed creation reported. The output would be
// dropped, so the work itself is skipped and only its advance is made.
[[gnu::cold, gnu::noinline]] Result<PyObject*> ctr_result_failed(const CtrArgs& a, modes::CtrJob& job) {
  Ref held(compat::get_raised_exception());  // dropped if a write-back faults
  modes::ctr_advance(job.position, job.size);
  store_position(a, job.position);
  compat::set_raised_exception(held.release());
  object_creation_failed();
}

}  // namespace

// The job reads src where it lies and writes straight into the result,
// made before the work (attached) with room for n bytes; the only copy
// left is the work's own, a chunk at a time into the result while it is in
// L1. A bytes object cannot change, and the caller's reference keeps src
// alive while the job runs detached; the result is ours alone until it is
// returned, and a fault on the way drops it.
Result<PyObject*> body_ctr(PyObject* const* slots) {
  auto src = to_bytes(slots[0], "src");
  if (!src) return src.take_error();
  BytesArg key{};
  modes::CtrJob job{nullptr, src->size, {}, {}};
  auto args = convert_key_iv_state(slots, key, job.position);
  if (!args) return args.take_error();

  const std::size_t n = src->size;
  std::memcpy(job.key.data(), key.data, 32);
  PyObject* fresh = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
  if (!fresh) [[unlikely]]
    return ctr_result_failed(*args, job);
  job.data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(fresh));
  run_into(fresh, n, [&] { modes::run_ctr_job_copy(job, src->data); });
  Ref result(fresh);  // attached again: a fault in the write-back drops it
  store_position(*args, job.position);
  return result.release();
}

// Short data is transformed where it lies, under its hold. Long data is
// not touched while detached: the keystream is made there, in the thread's
// scratch buffer, and XORed into the data once attached again (after the
// length check), the keystream wiped as it is used. Attached, that is one
// pass over the data instead of a copy in and a copy out.
Result<PyObject*> body_ctr_inplace(PyObject* const* slots) {
  auto data = to_bytearray(slots[0], "data");
  if (!data) return data.take_error();
  BytesArg key{};
  modes::CtrJob job{nullptr, 0, {}, {}};
  auto args = convert_key_iv_state(slots, key, job.position);
  if (!args) return args.take_error();
  std::memcpy(job.key.data(), key.data, 32);

  std::size_t n;
  {
    const Held d(*data);
    n = d.size();
    if (n < kDetachThreshold) {
      job.data = d.data();
      job.size = n;
      modes::run_ctr_job(job);
    }
  }
  if (n >= kDetachThreshold) {
    ScratchBuffer ks = take_scratch(n);
    ks.set_length(n);
    job.data = ks.data();
    job.size = n;
    detached_run([&] { modes::run_ctr_keystream(job); });
    {
      const Held d(*data);
      const std::size_t now = d.size();
      if (now != n) {
        secure_wipe(ks.data(), n);
        fault_len_mismatch(n, now);
      }
      modes::xor_and_wipe(d.data(), ks.data(), n);
    }
    give_back_scratch(std::move(ks));
  }
  store_position(*args, job.position);
  Py_INCREF(Py_None);
  return Py_None;
}

namespace {

struct BatchWork {
  std::uint64_t* bounds = nullptr;
  modes::CtrPosition* positions = nullptr;
  ~BatchWork() {
    release(bounds);
    release(positions);
  }
};

// Item i's counter into ivs[16i..16i+16) and its offset into states[i], in
// item order, each length-checked first (a fault stops it there). Both
// stay held, so their lengths cannot change inside: when they are long
// enough for every item, the checks are made once.
void store_positions(const ByteArrayArg& ivs, const ByteArrayArg& states, const modes::CtrPosition* positions,
                     std::size_t n) {
  const HeldPair h(ivs, states);
  if (h.first_size() >= 16 * n && h.second_size() >= n) [[likely]] {
    std::uint8_t* iv = h.first();
    std::uint8_t* st = h.second();
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(iv + 16 * i, positions[i].counter, 16);
      st[i] = static_cast<std::uint8_t>(positions[i].offset);
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t iv_len = h.first_size();
    if (iv_len < 16 * i) fault_range_start(16 * i, iv_len);
    if (iv_len - 16 * i < 16) fault_range_end(16, iv_len - 16 * i);
    std::memcpy(h.first() + 16 * i, positions[i].counter, 16);
    const std::size_t st_len = h.second_size();
    if (st_len <= i) fault_index(i, st_len);
    h.second()[i] = static_cast<std::uint8_t>(positions[i].offset);
  }
}

// As ctr_result_failed for the batch: every position advanced over its
// item and written back, then the failed creation reported.
[[gnu::cold, gnu::noinline]] Result<PyObject*> batch_result_failed(const ByteArrayArg& ivs, const ByteArrayArg& states,
                                                                   BatchWork& w, std::size_t n) {
  Ref held(compat::get_raised_exception());
  for (std::size_t i = 0; i < n; ++i) modes::ctr_advance(w.positions[i], w.bounds[i + 1] - w.bounds[i]);
  store_positions(ivs, states, w.positions, n);
  compat::set_raised_exception(held.release());
  object_creation_failed();
}

}  // namespace

// data_flat is a bytes object: read where it lies (the caller's reference
// keeps it alive while the work runs detached), into the result made
// before the work. sizes, ivs and states are read into private copies,
// each under its hold; where a length checked before is read again for
// the copy, a change in between is a fault.
Result<PyObject*> body_ctr_batch(PyObject* const* slots) {
  auto data_flat = to_bytes(slots[0], "data_flat");
  if (!data_flat) return data_flat.take_error();
  auto sizes = to_bytearray(slots[1], "sizes");
  if (!sizes) return sizes.take_error();
  auto key = to_bytes(slots[2], "key");
  if (!key) return key.take_error();
  auto ivs = to_bytearray(slots[3], "ivs");
  if (!ivs) return ivs.take_error();
  auto states = to_bytearray(slots[4], "states");
  if (!states) return states.take_error();
  if (key->size != 32) return value_error("Key must be 32 bytes");
  std::size_t n;
  {
    const Held h(*states);
    n = h.size();
  }
  if (n == 0) return new_bytes(nullptr, 0);
  {
    const Held h(*ivs);
    if (h.size() != 16 * n) return value_error("ivs must be 16*n bytes");
  }

  BatchWork w;
  {
    const Held h(*sizes);
    if (h.size() != 4 * n) return value_error("sizes must be 4*n bytes");
    w.bounds = static_cast<std::uint64_t*>(allocate((n + 1) * sizeof(std::uint64_t)));
    const std::uint8_t* s = h.data();
    std::uint64_t total = 0;
    w.bounds[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t le;
      std::memcpy(&le, s + 4 * i, 4);
      if constexpr (std::endian::native == std::endian::big) le = __builtin_bswap32(le);
      const std::uint64_t sz = le;
      if (__builtin_add_overflow(total, sz, &total)) return value_error("total data size overflow");
      w.bounds[i + 1] = total;
    }
    if (total > data_flat->size) return value_error("data_flat too short for given sizes");
  }

  Secret<32> k;
  std::memcpy(k.data(), key->data, 32);
  const std::size_t len = data_flat->size;
  w.positions = static_cast<modes::CtrPosition*>(allocate(n * sizeof(modes::CtrPosition)));
  {
    const HeldPair h(*ivs, *states);
    if (const std::size_t now = h.first_size(); now != 16 * n) fault_len_mismatch(16 * n, now);
    if (const std::size_t now = h.second_size(); now != n) fault_len_mismatch(n, now);
    const std::uint8_t* iv = h.first();
    const std::uint8_t* st = h.second();
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(w.positions[i].counter, iv + 16 * i, 16);
      w.positions[i].offset = read_offset(st[i]);
    }
  }
  PyObject* fresh = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len));
  if (!fresh) [[unlikely]]
    return batch_result_failed(*ivs, *states, w, n);
  auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(fresh));
  run_into(fresh, kDetachThreshold, [&] {
    modes::run_ctr_batch_copy(k.span(), data_flat->data, out, len, w.bounds, w.positions, n);
  });
  Ref result(fresh);
  store_positions(*ivs, *states, w.positions, n);
  return result.release();
}

}  // namespace fq

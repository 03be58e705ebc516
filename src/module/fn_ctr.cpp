// The CTR calls. The stream position lives in the caller's iv (counter)
// and state (byte 0: offset) bytearrays: copied in before the work, and
// written back after it into buffers fetched afresh and length-checked,
// since other threads may have resized them meanwhile.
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

// Counter and offset into the job; faults on an empty state.
void load_position(const CtrArgs& a, modes::CtrPosition& pos) {
  std::memcpy(pos.counter, a.iv.data(), 16);
  if (a.state.size() == 0) fault_index(0, 0);
  pos.offset = read_offset(a.state.data()[0]);
}

void store_counter(const ByteArrayArg& iv, const modes::CtrPosition& pos) {
  const std::size_t len = iv.size();
  if (len != 16) fault_len_mismatch(16, len);
  std::memcpy(iv.data(), pos.counter, 16);
}

void store_offset(const ByteArrayArg& state, const modes::CtrPosition& pos) {
  const std::size_t len = state.size();
  if (len == 0) fault_index(0, len);
  state.data()[0] = static_cast<std::uint8_t>(pos.offset);
}

// The checks after the first argument, shared by the four single calls.
Result<CtrArgs> convert_key_iv_state(PyObject* const* slots, BytesArg& key_out) {
  auto key = to_bytes(slots[1], "key");
  if (!key) return key.take_error();
  auto iv = to_bytearray(slots[2], "iv");
  if (!iv) return iv.take_error();
  auto state = to_bytearray(slots[3], "state");
  if (!state) return state.take_error();
  if (key->size != 32) return value_error("Key must be 32 bytes");
  if (iv->size() != 16) return value_error("IV must be 16 bytes");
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
  store_counter(a.iv, job.position);
  store_offset(a.state, job.position);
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
  auto args = convert_key_iv_state(slots, key);
  if (!args) return args.take_error();

  const std::size_t n = src->size;
  modes::CtrJob job{nullptr, n, {}, {}};
  std::memcpy(job.key.data(), key.data, 32);
  load_position(*args, job.position);
  PyObject* fresh = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
  if (!fresh) [[unlikely]]
    return ctr_result_failed(*args, job);
  job.data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(fresh));
  run_into(fresh, n, [&] { modes::run_ctr_job_copy(job, src->data); });
  Ref result(fresh);  // attached again: a fault in the write-back drops it
  store_counter(args->iv, job.position);
  store_offset(args->state, job.position);
  return result.release();
}

Result<PyObject*> body_ctr_inplace(PyObject* const* slots) {
  auto data = to_bytearray(slots[0], "data");
  if (!data) return data.take_error();
  BytesArg key{};
  auto args = convert_key_iv_state(slots, key);
  if (!args) return args.take_error();

  // The working copy lives in the thread's scratch buffer, a measured
  // choice: a fresh heap block per call costs page faults whenever the
  // allocator has trimmed it. The cost: the buffer keeps the last call's
  // plaintext (up to 2 MiB, the keep limit) on the thread between calls.
  const std::size_t n = data->size();
  ScratchBuffer copy = take_scratch(n);
  copy.append(data->data(), n);
  modes::CtrJob job{copy.data(), n, {}, {}};
  std::memcpy(job.key.data(), key.data, 32);
  load_position(*args, job.position);
  run_maybe_detached(n, [&] { modes::run_ctr_job(job); });
  const std::size_t now = data->size();
  if (now != n) fault_len_mismatch(n, now);
  copy_bytes(data->data(), copy.data(), n);
  store_counter(args->iv, job.position);
  store_offset(args->state, job.position);
  give_back_scratch(std::move(copy));
  Py_INCREF(Py_None);
  return Py_None;
}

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
  const std::size_t n = states->size();
  if (n == 0) return new_bytes(nullptr, 0);
  if (ivs->size() != 16 * n) return value_error("ivs must be 16*n bytes");
  if (sizes->size() != 4 * n) return value_error("sizes must be 4*n bytes");

  struct Work {
    std::uint64_t* bounds = nullptr;
    modes::CtrPosition* positions = nullptr;
    ~Work() {
      release(bounds);
      release(positions);
    }
  } w;
  w.bounds = static_cast<std::uint64_t*>(allocate((n + 1) * sizeof(std::uint64_t)));
  {
    const std::uint8_t* s = sizes->data();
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
  // As for the in-place call, and measured the same way, the output is
  // built in the thread's scratch buffer rather than in a fresh block per
  // call; it too keeps up to 2 MiB of plaintext on the thread afterwards.
  ScratchBuffer out = take_scratch(len);
  out.append(data_flat->data, len);
  w.positions = static_cast<modes::CtrPosition*>(allocate(n * sizeof(modes::CtrPosition)));
  {
    const std::uint8_t* iv = ivs->data();
    const std::uint8_t* st = states->data();
    for (std::size_t i = 0; i < n; ++i) {
      std::memcpy(w.positions[i].counter, iv + 16 * i, 16);
      w.positions[i].offset = read_offset(st[i]);
    }
  }
  detached_run([&] { modes::run_ctr_batch(k.span(), out.data(), w.bounds, w.positions, n); });

  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t iv_len = ivs->size();
    if (iv_len < 16 * i) fault_range_start(16 * i, iv_len);
    if (iv_len - 16 * i < 16) fault_range_end(16, iv_len - 16 * i);
    std::memcpy(ivs->data() + 16 * i, w.positions[i].counter, 16);
    const std::size_t st_len = states->size();
    if (st_len <= i) fault_index(i, st_len);
    states->data()[i] = static_cast<std::uint8_t>(w.positions[i].offset);
  }
  PyObject* result = new_bytes(out.data(), len);
  give_back_scratch(std::move(out));
  return result;
}

}  // namespace fq

// Fuzz target: the CTR position arithmetic. On every engine this CPU runs,
// one pass over the data and a pass in fuzz-chosen pieces (position carried
// between them) must give the same output and end position as a model that
// takes the keystream byte by byte from 128-bit counter arithmetic; the
// batch form must give each item what a single pass gives it, and the
// in-place calls' work (keystream, then the attached pass) what one pass
// gives.
//
// Input: flags, distance, key (32), counter (16), offset, piece count,
// piece lengths (2 bytes each), then the data (the rest).
// flags: bits 0-1 put the counter just below a wrap (none, 2^32, 2^64,
//        2^128) by `distance` blocks; bit 2 runs the batch form instead;
//        bit 3 makes its items rows: the piece lengths over and over, 16
//        items a piece, all from the start's offset (rows of equal items
//        from offset 0 go through the backends' item kernels).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "input.h"
#include "modes/ctr.h"
#include "platform/aes/backends.h"
#include "platform/aes/engine.h"
#include "support.h"

namespace {

using u128 = unsigned __int128;
using fq::modes::CtrPosition;

u128 load_be128(const std::uint8_t* p) {
  u128 v = 0;
  for (int i = 0; i < 16; ++i) v = v << 8 | p[i];
  return v;
}

void store_be128(std::uint8_t* p, u128 v) {
  for (int i = 15; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// data XOR the keystream from (counter, offset), one engine call per
// block; returns the position after n bytes by the advance rule.
CtrPosition model(const std::uint8_t key[32], const CtrPosition& start, std::uint8_t* data, std::size_t n) {
  fq::aes::Engine ref(std::span<const std::uint8_t, 32>(key, 32), fqfuzz::model_backend());
  const u128 c0 = load_be128(start.counter);
  std::uint8_t block[16], ks[16];
  std::uint64_t have = UINT64_MAX;
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint64_t abs = start.offset + j;
    if (abs / 16 != have) {
      have = abs / 16;
      store_be128(block, c0 + have);
      ref.encrypt_block(block, ks);
    }
    data[j] ^= ks[abs % 16];
  }
  CtrPosition end{};
  store_be128(end.counter, c0 + (start.offset + n) / 16);
  end.offset = (start.offset + n) % 16;
  return end;
}

bool same_pos(const CtrPosition& a, const CtrPosition& b) {
  return a.offset == b.offset && std::memcmp(a.counter, b.counter, 16) == 0;
}

void near_wrap(std::uint8_t counter[16], unsigned mode, std::uint8_t distance) {
  if (mode == 0) return;
  const int bytes = mode == 1 ? 4 : mode == 2 ? 8 : 16;
  // The low `bytes` bytes become 2^(8*bytes) - 1 - distance.
  std::uint64_t d = distance;
  for (int i = 15; i >= 16 - bytes; --i) {
    counter[i] = static_cast<std::uint8_t>(0xFF - (d & 0xFF));
    d >>= 8;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fqfuzz::Input in(data, size);
  const std::uint8_t flags = in.u8();
  const std::uint8_t distance = in.u8();
  std::uint8_t key[32];
  in.bytes(key, 32);
  CtrPosition start{};
  in.bytes(start.counter, 16);
  near_wrap(start.counter, flags & 3, distance);
  start.offset = in.u8() % 16;
  const std::size_t npieces = in.u8() % 16;
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0; i < npieces; ++i) pieces.push_back(in.u16() % 1100);
  const std::vector<std::uint8_t> input(in.rest(), in.rest() + in.left());
  in.drain();
  const std::size_t n = input.size();

  if (flags & 4) {
    // Batch: items of the piece lengths (clipped to the data), each from
    // its own position derived from the start; the rest stays as it was.
    const bool rows = flags & 8;
    const std::size_t count = rows ? 16 * pieces.size() : pieces.size();
    std::vector<std::uint64_t> bounds{0};
    std::vector<CtrPosition> pos;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t want_len = pieces[i % pieces.size()];
      const std::uint64_t len = want_len < n - bounds.back() ? want_len : n - bounds.back();
      bounds.push_back(bounds.back() + len);
      CtrPosition p = start;
      p.counter[15 - (i % 3) * 4] ^= static_cast<std::uint8_t>(i * 37);  // distinct, some still near the wrap
      p.offset = rows ? start.offset : (start.offset + 5 * i) % 16;
      pos.push_back(p);
    }
    std::vector<std::uint8_t> want = input;
    std::vector<CtrPosition> want_pos;
    for (std::size_t i = 0; i < pos.size(); ++i)
      want_pos.push_back(model(key, pos[i], want.data() + bounds[i], bounds[i + 1] - bounds[i]));
    std::vector<std::uint8_t> out = input;
    std::vector<CtrPosition> got = pos;
    fq_test::run_ctr_batch(std::span<const std::uint8_t, 32>(key, 32), out.data(), bounds.data(), got.data(),
                           got.size());
    if (out != want) fqfuzz::fail("batch output differs from the model", n);
    for (std::size_t i = 0; i < got.size(); ++i)
      if (!same_pos(got[i], want_pos[i])) fqfuzz::fail("batch position differs from the model", i);
    // Every other engine this CPU runs, from the source into a result apart.
    for (const auto& avail : fq::aes::compiled()) {
      if (!avail.runs || avail.backend == &fq::aes::selected() || (avail.backend == &fq::aes::kSoftBackend && n > 512))
        continue;
      fq::aes::Engine engine(std::span<const std::uint8_t, 32>(key, 32), *avail.backend);
      std::vector<std::uint8_t> apart(n);
      got = pos;
      fq_test::ctr_apply_batch(engine, input.data(), apart.data(), bounds.data(), got.data(), got.size());
      if (!std::equal(apart.begin(), apart.begin() + static_cast<std::ptrdiff_t>(bounds.back()), want.begin()))
        fqfuzz::fail("batch output on another engine differs from the model", n);
      for (std::size_t i = 0; i < got.size(); ++i)
        if (!same_pos(got[i], want_pos[i])) fqfuzz::fail("batch position on another engine differs", i);
    }
    return 0;
  }

  std::vector<std::uint8_t> want = input;
  const CtrPosition want_end = model(key, start, want.data(), n);

  for (const auto& avail : fq::aes::compiled()) {
    if (!avail.runs) continue;
    // The software engine under AddressSanitizer would set the pace; its
    // groups are 64 bytes, so short inputs reach all of its paths.
    if (avail.backend == &fq::aes::kSoftBackend && n > 512) continue;
    fq::aes::Engine engine(std::span<const std::uint8_t, 32>(key, 32), *avail.backend);

    std::vector<std::uint8_t> one = input;
    CtrPosition p1 = start;
    fq::modes::ctr_apply(engine, one.data(), n, p1);
    if (one != want) fqfuzz::fail("one pass differs from the model", n);
    if (!same_pos(p1, want_end)) fqfuzz::fail("one pass: end position differs", n);

    std::vector<std::uint8_t> cut = input;
    CtrPosition p2 = start;
    std::size_t at = 0, cycle_start = 0;
    for (std::size_t i = 0; at < n; ++i) {
      // Pieces cycle; a zero-length piece must leave the position alone.
      // A whole cycle without progress (all pieces empty) takes the rest.
      if (!pieces.empty() && i % pieces.size() == 0) {
        if (i && at == cycle_start) pieces.assign(1, n);
        cycle_start = at;
      }
      std::size_t len = pieces.empty() ? n : pieces[i % pieces.size()];
      if (len > n - at) len = n - at;
      const CtrPosition before = p2;
      fq::modes::ctr_apply(engine, cut.data() + at, len, p2);
      if (len == 0 && !same_pos(before, p2)) fqfuzz::fail("empty piece moved the position");
      if (p2.offset > 15) fqfuzz::fail("offset left at 16 or more", p2.offset);
      at += len;
    }
    if (cut != want) fqfuzz::fail("pieces differ from one pass", n);
    if (!same_pos(p2, want_end)) fqfuzz::fail("pieces: end position differs", n);

    // Decryption is encryption: a second pass from the start restores the input.
    CtrPosition p3 = start;
    fq::modes::ctr_apply(engine, one.data(), n, p3);
    if (one != input) fqfuzz::fail("second pass did not restore the input", n);

    // The in-place calls' work, with the engine's share left to the
    // attached pass and with a quarter (or none): the keystream of the
    // first part, then the pass over all of it; the keystream wiped.
    fq::aes::Backend other = *avail.backend;
    other.inplace_tail_shift = avail.backend->inplace_tail_shift ? 0 : 2;
    const fq::aes::Backend* const shares[] = {avail.backend, &other};
    for (const fq::aes::Backend* b : shares) {
      fq::modes::CtrJob work_job{nullptr, n, {}, start};
      std::memcpy(work_job.key.data(), key, 32);
      std::vector<std::uint8_t> ks(fq::modes::CtrInPlace::head(n, *b)), placed = input;
      fq::modes::CtrInPlace work(work_job, ks.data(), *b);
      work.keystream();
      work.finish(placed.data());
      if (placed != want) fqfuzz::fail("in-place work differs from the model", n);
      if (!same_pos(work_job.position, want_end)) fqfuzz::fail("in-place work: end position differs", n);
      if (std::any_of(ks.begin(), ks.end(), [](std::uint8_t v) { return v != 0; }))
        fqfuzz::fail("in-place work left keystream", n);
    }
  }

  // run_ctr_job: the same, through the selected engine, and the key wiped.
  std::vector<std::uint8_t> job_data = input;
  fq::modes::CtrJob job{job_data.data(), n, {}, start};
  std::memcpy(job.key.data(), key, 32);
  fq::modes::run_ctr_job(job);
  if (job_data != want || !same_pos(job.position, want_end)) fqfuzz::fail("run_ctr_job differs", n);
  for (std::uint8_t b : job.key.bytes)
    if (b) fqfuzz::fail("run_ctr_job left its key copy");
  return 0;
}

// The CTR keystream engine. Bulk keystream goes W counter blocks per
// engine step, the rest after it (under W blocks) in one more W-wide step;
// a partly used first block goes alone. Keystream temporaries are wiped.
#include "modes/ctr.h"

#include <cstring>

#include "platform/secret.h"

namespace fq::modes {

namespace {

inline void xor_bytes(std::uint8_t* data, const std::uint8_t* ks, std::size_t n) noexcept {
  for (std::size_t j = 0; j < n; ++j) data[j] ^= ks[j];
}

inline std::uint64_t load_be64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline void store_be64(std::uint8_t* p, std::uint64_t v) noexcept {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

}  // namespace

void ctr_apply(const aes::Engine& engine, std::uint8_t* data, std::size_t n, CtrPosition& pos) noexcept {
  if (n == 0) return;
  if (pos.offset != 0) {
    Secret<16> k;
    const std::size_t o = static_cast<std::size_t>(pos.offset);
    engine.encrypt_block(pos.counter, k.data());
    const std::size_t r = 16 - o;
    const std::size_t t = n < r ? n : r;
    xor_bytes(data, k.data() + o, t);
    pos.offset = o + t;
    if (pos.offset == 16) {
      pos.offset = 0;
      aes::counter_add(pos.counter, 1);
    }
    if (n <= r) return;
    data += t;
    n -= t;
  }
  const std::size_t group = 16 * engine.width();
  const std::size_t groups = n / group;
  if (groups) {
    engine.ctr_xor(pos.counter, data, groups);
    data += groups * group;
    n -= groups * group;
  }
  if (n) {
    // Fewer than W whole blocks and a tail are left: their keystream comes
    // from one W-wide engine call (the spare counters are encrypted and
    // dropped), which costs about the latency of one block instead of one
    // latency per block. The output is the same keystream either way.
    const std::size_t w = engine.width();
    alignas(16) std::uint8_t ks[16 * aes::kMaxWidth];
    std::uint64_t hi = load_be64(pos.counter), lo = load_be64(pos.counter + 8);
    for (std::size_t i = 0; i < w; ++i) {
      store_be64(ks + 16 * i, hi);
      store_be64(ks + 16 * i + 8, lo);
      hi += ++lo == 0;
    }
    engine.encrypt_blocks(ks, ks);
    xor_bytes(data, ks, n);
    secure_wipe(ks, 16 * w);
    aes::counter_add(pos.counter, n / 16);
    pos.offset = n % 16;
  }
}

void run_ctr_job(CtrJob& job) noexcept {
  {
    aes::Engine engine(job.key);
    ctr_apply(engine, job.data, job.size, job.position);
  }
  secure_wipe(job.key, sizeof job.key);
}

void run_ctr_batch(const std::uint8_t key[32], std::uint8_t* out, const std::uint64_t* bounds, CtrPosition* positions,
                   std::size_t n) noexcept {
  aes::Engine engine(key);
  for (std::size_t i = 0; i < n; ++i)
    ctr_apply(engine, out + bounds[i], static_cast<std::size_t>(bounds[i + 1] - bounds[i]), positions[i]);
}

}  // namespace fq::modes

// The CTR keystream engine. Bulk keystream goes W counter blocks per
// engine step; the partial first block, the last few whole blocks and the
// tail go one block at a time. Keystream temporaries are wiped.
#include "modes/ctr.h"

#include "platform/secret.h"

namespace fq::modes {

namespace {

inline void xor_bytes(std::uint8_t* data, const std::uint8_t* ks, std::size_t n) noexcept {
  for (std::size_t j = 0; j < n; ++j) data[j] ^= ks[j];
}

}  // namespace

void ctr_apply(const aes::Engine& engine, std::uint8_t* data, std::size_t n, CtrPosition& pos) noexcept {
  if (n == 0) return;
  Secret<16> k;
  if (pos.offset != 0) {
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
  while (n >= 16) {
    engine.encrypt_block(pos.counter, k.data());
    xor_bytes(data, k.data(), 16);
    aes::counter_add(pos.counter, 1);
    data += 16;
    n -= 16;
  }
  if (n) {
    engine.encrypt_block(pos.counter, k.data());
    xor_bytes(data, k.data(), n);
    pos.offset = n;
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

// Fuzz target: every AES and SHA-256 engine this CPU runs against the
// software ones, on fuzz-chosen keys, IVs, data and split points: single
// blocks both ways, W-block groups and the K blocks in flight, IGE both ways
// (against IGE written out from its formula), hashing fed in arbitrary
// pieces, and the two-message form (digest2_pair, compress2) on two
// messages cut from the data.
//
// Input: key (32), IGE IV (32), split count, split lengths (1 byte each),
// then the data (the rest).
#include <cstdint>
#include <cstring>
#include <vector>

#include "input.h"
#include "modes/ige.h"
#include "platform/aes/backends.h"
#include "platform/aes/engine.h"
#include "platform/sha256/backends.h"
#include "platform/sha256/sha256.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// C[i] = E(P[i] ^ C[i-1]) ^ P[i-1], with C[-1] = iv[0,16), P[-1] = iv[16,32).
Bytes model_ige_encrypt(const fq::aes::Engine& soft, const std::uint8_t iv[32], const Bytes& in) {
  Bytes out = in;
  std::uint8_t c[16], p[16], x[16];
  std::memcpy(c, iv, 16);
  std::memcpy(p, iv + 16, 16);
  for (std::size_t b = 0; b + 16 <= in.size(); b += 16) {
    for (int j = 0; j < 16; ++j) x[j] = static_cast<std::uint8_t>(in[b + j] ^ c[j]);
    soft.encrypt_block(x, x);
    for (int j = 0; j < 16; ++j) out[b + j] = static_cast<std::uint8_t>(x[j] ^ p[j]);
    std::memcpy(c, out.data() + b, 16);
    std::memcpy(p, in.data() + b, 16);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fqfuzz::Input in(data, size);
  std::uint8_t key[32], iv[32];
  in.bytes(key, 32);
  in.bytes(iv, 32);
  const std::size_t nsplits = in.u8() % 8;
  std::vector<std::size_t> splits;
  for (std::size_t i = 0; i < nsplits; ++i) splits.push_back(in.u8());
  const Bytes input(in.rest(), in.rest() + in.left());
  in.drain();
  const std::size_t n = input.size();
  const std::size_t nblocks = n / 16;

  fq::aes::Engine soft(std::span<const std::uint8_t, 32>(key, 32), fq::aes::kSoftBackend);
  Bytes ecb(n);
  for (std::size_t b = 0; b < nblocks; ++b) soft.encrypt_block(input.data() + 16 * b, ecb.data() + 16 * b);
  const Bytes ige = model_ige_encrypt(soft, iv, input);

  for (const auto& avail : fq::aes::compiled()) {
    if (!avail.runs) continue;
    fq::aes::Engine e(std::span<const std::uint8_t, 32>(key, 32), *avail.backend);
    std::uint8_t out[16], back[16];
    for (std::size_t b = 0; b < nblocks; ++b) {
      e.encrypt_block(input.data() + 16 * b, out);
      if (std::memcmp(out, ecb.data() + 16 * b, 16) != 0) fqfuzz::fail("encrypt_block differs", b);
      e.decrypt_block(out, back);
      if (std::memcmp(back, input.data() + 16 * b, 16) != 0) fqfuzz::fail("decrypt_block does not invert", b);
    }
    const std::size_t w = e.group_blocks();
    for (std::size_t b = 0; b + w <= nblocks; b += w) {
      Bytes group(input.begin() + static_cast<std::ptrdiff_t>(16 * b),
                  input.begin() + static_cast<std::ptrdiff_t>(16 * (b + w)));
      e.encrypt_group(group.data(), group.data());  // in place, as allowed
      if (std::memcmp(group.data(), ecb.data() + 16 * b, 16 * w) != 0) fqfuzz::fail("encrypt_group differs", b);
    }
    const std::size_t k = e.in_flight();
    for (std::size_t b = 0; b + k <= nblocks; b += k) {
      Bytes run(input.begin() + static_cast<std::ptrdiff_t>(16 * b),
                input.begin() + static_cast<std::ptrdiff_t>(16 * (b + k)));
      e.encrypt_in_flight(run.data(), run.data());
      if (std::memcmp(run.data(), ecb.data() + 16 * b, 16 * k) != 0) fqfuzz::fail("encrypt_in_flight differs", b);
    }
    Bytes chained = input;
    fq::modes::ige_encrypt(e, std::span<const std::uint8_t, 32>(iv, 32), chained.data(), nblocks);
    if (chained != ige) fqfuzz::fail("ige_encrypt differs from the formula", n);
    fq::modes::ige_decrypt(e, std::span<const std::uint8_t, 32>(iv, 32), chained.data(), nblocks);
    if (chained != input) fqfuzz::fail("ige_decrypt does not invert", n);
  }

  std::uint8_t want[32];
  {
    fq::sha256::Hasher h(fq::sha256::kSoftBackend);
    h.update(input.data(), n);
    h.finish(want);
  }
  for (const auto& avail : fq::sha256::compiled()) {
    if (!avail.runs) continue;
    fq::sha256::Hasher h(*avail.backend);
    std::size_t at = 0;
    for (std::size_t s : splits) {
      // Pieces that straddle the 64-byte block edges in every way.
      const std::size_t len = s < n - at ? s : n - at;
      h.update(input.data() + at, len);
      at += len;
    }
    h.update(input.data() + at, n - at);
    std::uint8_t got[32];
    h.finish(got);
    if (std::memcmp(got, want, 32) != 0) fqfuzz::fail("SHA-256 backend or split differs", n);
  }
  std::uint8_t two[32];
  const std::size_t cut = splits.empty() ? n / 2 : splits[0] % (n + 1);
  fq::sha256::digest2(input.data(), cut, input.data() + cut, n - cut, two);
  if (std::memcmp(two, want, 32) != 0) fqfuzz::fail("digest2 differs", cut);

  // The two-message form: the data split into two messages at a fuzz-chosen
  // point, each cut in two ranges, so that both lengths and both cuts vary
  // (mostly below the two-block limit, where the pair runs side by side);
  // and compress2 over the whole blocks of the data and of its reverse, on
  // every engine (the portable one's pair falls back to two digests).
  const std::size_t at = splits.size() < 2 ? n / 2 : splits[1] % (n + 1);
  const std::size_t c0 = splits.size() < 3 ? at / 2 : splits[2] % (at + 1);
  const std::size_t c1 = splits.size() < 4 ? (n - at) / 2 : splits[3] % (n - at + 1);
  std::uint8_t want0[32], want1[32];
  {
    fq::sha256::Hasher h(fq::sha256::kSoftBackend);
    h.update(input.data(), at);
    h.finish(want0);
    h.update(input.data() + at, n - at);
    h.finish(want1);
  }
  const Bytes reversed(input.rbegin(), input.rend());
  const std::size_t whole = n / 64;
  std::uint32_t ref0[8], ref1[8];
  for (int i = 0; i < 8; ++i) ref0[i] = ref1[i] = key[i] * 0x01010101u;
  fq::sha256::kSoftBackend.compress(ref0, input.data(), whole);
  fq::sha256::kSoftBackend.compress(ref1, reversed.data(), whole);
  for (const auto& avail : fq::sha256::compiled()) {
    if (!avail.runs) continue;
    std::uint8_t d0[32], d1[32];
    fq::sha256::digest2_pair({input.data(), c0, input.data() + c0, at - c0},
                             {input.data() + at, c1, input.data() + at + c1, n - at - c1}, d0, d1, *avail.backend);
    if (std::memcmp(d0, want0, 32) != 0) fqfuzz::fail("digest2_pair's first digest differs", at);
    if (std::memcmp(d1, want1, 32) != 0) fqfuzz::fail("digest2_pair's second digest differs", at);
    if (avail.backend->compress2 == nullptr) continue;
    std::uint32_t s0[8], s1[8];
    for (int i = 0; i < 8; ++i) s0[i] = s1[i] = key[i] * 0x01010101u;
    avail.backend->compress2(s0, input.data(), s1, reversed.data(), whole);
    if (std::memcmp(s0, ref0, sizeof s0) != 0 || std::memcmp(s1, ref1, sizeof s1) != 0) {
      fqfuzz::fail("compress2 differs from compress", whole);
    }
  }
  return 0;
}

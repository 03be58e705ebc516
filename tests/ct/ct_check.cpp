// Constant-time check, run under valgrind's memcheck (the "ctgrind" method):
// keys, IVs and data are marked undefined with client requests, so any
// branch, conditional move or memory address that depends on them is
// reported as a use of uninitialised data. Outputs are marked defined again
// before they are compared with known answers. Counters, offsets and lengths
// are public here, as they are on the wire.
//
// Each section runs in a child process: a hardware engine whose
// instructions valgrind cannot decode dies with SIGILL and is skipped with
// a message; any report in a section fails it. `--leaky` runs only the
// negative control, code that indexes a table and branches on a secret,
// which must be reported (the check is then known to work).
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/memcheck.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "envelope/envelope.h"
#include "envelope/kdf.h"
#include "modes/ctr.h"
#include "modes/ige.h"
#include "platform/aes/backends.h"
#include "platform/aes/engine.h"
#include "platform/fused/fused.h"
#include "platform/secret.h"
#include "platform/sha256/backends.h"
#include "platform/sha256/sha256.h"
#include "test_util.h"
#include "support.h"

namespace {

using fq_test::Bytes;
using fq_test::hex;

void secret(const void* p, std::size_t n) { (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void declassify(const void* p, std::size_t n) { (void)VALGRIND_MAKE_MEM_DEFINED(p, n); }
template <class T>
void secret(const T& v) {
  secret(v.data(), v.size());
}
template <class T>
void declassify(const T& v) {
  declassify(v.data(), v.size());
}

Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  for (auto& b : out) {
    seed = seed * 1103515245 + 12345;
    b = static_cast<std::uint8_t>(seed >> 16);
  }
  return out;
}

int failures = 0;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::printf("    wrong result: %s\n", what);
    ++failures;
  }
}

// ---------------------------------------------------------------- AES ---

// FIPS 197 appendix C.3 (AES-256).
const Bytes kKey = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes kPlain = hex("00112233445566778899aabbccddeeff");
const Bytes kCipher = hex("8ea2b7ca516745bfeafc49904b496089");

void aes_engine(const fq::aes::Backend& b) {
  Bytes key = kKey, in = kPlain, out(16), back(16);
  secret(key);
  secret(in);
  {
    fq::aes::Engine e(std::span<const std::uint8_t, 32>(key.data(), 32), b);  // key expansion on a secret key
    e.encrypt_block(in.data(), out.data());
    e.decrypt_block(out.data(), back.data());
  }
  declassify(out);
  declassify(back);
  expect(out == kCipher, "encrypt_block (FIPS 197)");
  expect(back == kPlain, "decrypt_block (FIPS 197)");

  // count independent blocks through op on a secret key and data, against
  // the software engine one block at a time: encrypt_group takes W of
  // them, encrypt_in_flight the K that the batch gathers its counter blocks in.
  Bytes k2 = pattern(32, 1);
  using Op = void (fq::aes::Engine::*)(const std::uint8_t*, std::uint8_t*) const noexcept;
  auto independent = [&](std::size_t count, std::uint8_t seed, Op op, const char* what) {
    Bytes blocks = pattern(16 * count, seed), one(16 * count);
    {
      fq::aes::Engine plain_engine(std::span<const std::uint8_t, 32>(k2.data(), 32), fq::aes::kSoftBackend);
      for (std::size_t i = 0; i < count; ++i) plain_engine.encrypt_block(blocks.data() + 16 * i, one.data() + 16 * i);
    }
    secret(k2);
    secret(blocks);
    {
      fq::aes::Engine e(std::span<const std::uint8_t, 32>(k2.data(), 32), b);
      (e.*op)(blocks.data(), blocks.data());
    }
    declassify(blocks);
    declassify(k2);
    expect(blocks == one, what);
  };
  independent(b.group_blocks, 2, &fq::aes::Engine::encrypt_group, "encrypt_group");
  independent(b.in_flight, 17, &fq::aes::Engine::encrypt_in_flight, "encrypt_in_flight");

  Bytes k3 = pattern(32, 3), iv = pattern(32, 4), data = pattern(16 * 40, 5);
  const Bytes orig = data;
  secret(k3);
  secret(iv);
  secret(data);
  {
    fq::aes::Engine e(std::span<const std::uint8_t, 32>(k3.data(), 32), b);
    fq::modes::ige_encrypt(e, std::span<const std::uint8_t, 32>(iv.data(), 32), data.data(), 40);
    fq::modes::ige_decrypt(e, std::span<const std::uint8_t, 32>(iv.data(), 32), data.data(), 40);
  }
  declassify(data);
  expect(data == orig, "IGE round trip");

  // CTR: key and data secret, the counter public (and just below a carry).
  Bytes k4 = pattern(32, 6), ctr_data = pattern(1000, 7);
  const Bytes ctr_orig = ctr_data;
  secret(k4);
  secret(ctr_data);
  {
    fq::aes::Engine e(std::span<const std::uint8_t, 32>(k4.data(), 32), b);
    for (int pass = 0; pass < 2; ++pass) {
      fq::modes::CtrPosition pos{};
      std::memset(pos.counter + 8, 0xFF, 7);
      pos.counter[15] = 0xF0;
      pos.offset = 5;
      fq::modes::ctr_apply(e, ctr_data.data(), ctr_data.size(), pos);
    }
  }
  declassify(ctr_data);
  expect(ctr_data == ctr_orig, "CTR twice restores the data");

  // The batch: short items whose counter blocks share engine calls, some of
  // them split across calls, and a long one through the counter kernel;
  // sizes, counters and offsets public.
  Bytes k5 = pattern(32, 18), batch = pattern(1200, 19);
  const Bytes batch_orig = batch;
  secret(k5);
  secret(batch);
  {
    fq::aes::Engine e(std::span<const std::uint8_t, 32>(k5.data(), 32), b);
    const std::uint64_t bounds[] = {0, 1, 17, 17, 50, 114, 213, 900, 913, 1200};
    for (int pass = 0; pass < 2; ++pass) {
      fq::modes::CtrPosition pos[9]{};
      for (std::size_t i = 0; i < 9; ++i) {
        pos[i].counter[15] = static_cast<std::uint8_t>(0xF8 + i);  // some carry out of the last byte
        pos[i].offset = (5 * i) % 16;
      }
      fq_test::ctr_apply_batch(e, batch.data(), bounds, pos, 9);
    }
  }
  declassify(batch);
  expect(batch == batch_orig, "batch twice restores the data");
}

// ------------------------------------------------------------ SHA-256 ---

void sha_engine(const fq::sha256::Backend& b) {
  // Every length up to three blocks, so that each padding case runs.
  const Bytes msg = pattern(200, 8);
  for (std::size_t n = 0; n <= 200; n += (n < 130 ? 1 : 23)) {
    std::uint8_t want[32], got[32];
    {
      fq::sha256::Hasher h(fq::sha256::kSoftBackend);
      h.update(msg.data(), n);
      h.finish(want);
    }
    Bytes m(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(n));
    secret(m);
    {
      fq::sha256::Hasher h(b);
      h.update(m.data(), n / 3);
      h.update(m.data() + n / 3, n - n / 3);
      h.finish(got);
    }
    declassify(got, 32);
    if (std::memcmp(got, want, 32) != 0) {
      expect(false, "digest");
      break;
    }
  }
  // The two-message form, at lengths of one and two padded blocks side by
  // side and past the two-block limit.
  for (const auto& [n0, n1] : {std::pair<std::size_t, std::size_t>{52, 52}, {3, 100}, {119, 120}}) {
    std::uint8_t want0[32], want1[32], got0[32], got1[32];
    fq::sha256::digest2_pair({msg.data(), n0, nullptr, 0}, {msg.data() + 50, n1, nullptr, 0}, want0, want1,
                             fq::sha256::kSoftBackend);
    Bytes m(msg.begin(), msg.begin() + 50 + static_cast<std::ptrdiff_t>(n1));
    secret(m);
    fq::sha256::digest2_pair({m.data(), n0 / 2, m.data() + n0 / 2, n0 - n0 / 2}, {m.data() + 50, n1, nullptr, 0}, got0,
                             got1, b);
    declassify(got0, 32);
    declassify(got1, 32);
    expect(std::memcmp(got0, want0, 32) == 0 && std::memcmp(got1, want1, 32) == 0, "digest2_pair");
  }
  // FIPS 180-4 example "abc".
  std::uint8_t abc[3] = {'a', 'b', 'c'}, d[32];
  secret(abc, 3);
  {
    fq::sha256::Hasher h(b);
    h.update(abc, 3);
    h.finish(d);
  }
  declassify(d, 32);
  expect(Bytes(d, d + 32) == hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"), "SHA-256(abc)");
}

// ---------------------------------------- the layers over the engines ---

void key_schedule_and_packing() {
  Bytes ak = pattern(256, 9), plain = pattern(480, 10), mk(16), key(32), iv(32);
  secret(ak);
  secret(plain);
  fq::envelope::AuthKey a(ak.data(), 256);
  fq::envelope::derive_msg_key(a, fq::envelope::Direction::outgoing, plain.data(), plain.size(), mk.data());
  fq::envelope::derive_aes_key_iv(a, mk.data(), 16, fq::envelope::Direction::incoming,
                                  std::span<std::uint8_t, 32>(key.data(), 32),
                                  std::span<std::uint8_t, 32>(iv.data(), 32));
  // ige_*_in_place: each builds the selected engine from a secret key.
  Bytes data = plain;
  fq::modes::ige_encrypt_in_place(std::span<const std::uint8_t, 32>(key.data(), 32),
                                  std::span<const std::uint8_t, 32>(iv.data(), 32), data.data(), data.size());
  fq::modes::ige_decrypt_in_place(std::span<const std::uint8_t, 32>(key.data(), 32),
                                  std::span<const std::uint8_t, 32>(iv.data(), 32), data.data(), data.size());
  declassify(data);
  declassify(plain);
  expect(data == plain, "ige_*_in_place round trip");

  // The whole packing step: msg_key, key and IV, IGE, header.
  Bytes buf(24 + plain.size());
  std::memcpy(buf.data() + 24, plain.data(), plain.size());
  secret(buf);
  fq::envelope::PackJob job{buf.data(), plain.size(), {}, {}};
  std::memcpy(job.auth_key.data(), ak.data(), 256);
  std::memset(job.auth_key_id, 7, 8);
  fq::envelope::run_pack_job(job);
  declassify(buf);
  expect(buf[0] == 7 && buf[7] == 7, "run_pack_job header");
}

// A fused opening kernel on a secret key, IV, prefix, ciphertext and hash
// state, against its two backends run apart. The block counts put the end
// of the data at each place relative to the kernel's four-block steps.
void open_kernel(const fq::fused::Kernel& k) {
  for (std::size_t n : {0u, 1u, 2u, 5u, 6u, 7u, 8u, 9u, 14u, 15u, 22u, 37u}) {
    Bytes key = pattern(32, 20), iv = pattern(32, 21), prefix = pattern(32, 22), data = pattern(16 * n, 23);
    std::uint32_t state[8], want[8];
    for (int i = 0; i < 8; ++i) state[i] = want[i] = 0x6a09e667u * static_cast<std::uint32_t>(i + 1);
    Bytes plain = data;
    {
      fq::aes::Engine e(std::span<const std::uint8_t, 32>(key.data(), 32), *k.layout->base);
      fq::modes::ige_decrypt(e, std::span<const std::uint8_t, 32>(iv.data(), 32), plain.data(), n);
    }
    Bytes input = prefix;
    input.insert(input.end(), plain.begin(), plain.end());
    k.sha->compress(want, input.data(), fq::fused::hashed_blocks(n));
    secret(key);
    secret(iv);
    secret(prefix);
    secret(data);
    secret(state, sizeof state);
    // Out of place, as the opening job runs, then in place.
    Bytes out(16 * n);
    std::uint32_t state2[8];
    std::memcpy(state2, state, sizeof state);
    {
      fq::aes::Engine e(std::span<const std::uint8_t, 32>(key.data(), 32), *k.layout->base);
      k.decrypt_and_hash(e.schedule(), iv.data(), prefix.data(), data.data(), out.data(), n, state);
      k.decrypt_and_hash(e.schedule(), iv.data(), prefix.data(), data.data(), data.data(), n, state2);
    }
    declassify(out);
    declassify(data);
    declassify(state, sizeof state);
    declassify(state2, sizeof state2);
    expect(out == plain && data == plain, "fused kernel: the IGE decryption");
    expect(std::memcmp(state, want, sizeof state) == 0 && std::memcmp(state2, want, sizeof state2) == 0,
           "fused kernel: the hash state");
  }
}

void ctr_jobs() {
  Bytes key = pattern(32, 11), data = pattern(700, 12);
  const Bytes orig = data;
  secret(key);
  secret(data);
  for (int pass = 0; pass < 2; ++pass) {
    fq::modes::CtrJob job{data.data(), data.size(), {}, {}};
    std::memcpy(job.key.data(), key.data(), 32);
    job.position.offset = 9;
    fq::modes::run_ctr_job(job);
  }
  // The batch: one engine, items of several sizes.
  std::uint64_t bounds[4] = {0, 100, 100, 700};
  fq::modes::CtrPosition pos[3]{};
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& p : pos) p = fq::modes::CtrPosition{{}, 3};
    fq_test::run_ctr_batch(std::span<const std::uint8_t, 32>(key.data(), 32), data.data(), bounds, pos, 3);
  }
  declassify(data);
  expect(data == orig, "run_ctr_job and run_ctr_batch twice restore the data");
}

void msg_key_comparison() {
  Bytes a = pattern(16, 13);
  for (int which = 0; which < 3; ++which) {
    Bytes x = a, y = a;
    if (which == 1) y[0] ^= 1;
    if (which == 2) y[15] ^= 0x80;
    secret(x);
    secret(y);
    volatile bool same = fq::equal16_ct(x.data(), y.data());
    // The one decision is public: only it is declassified.
    bool r = same;
    declassify(&r, sizeof r);
    expect(r == (which == 0), "equal16_ct");
  }
}

// ------------------------------------------------------ negative control ---

// Deliberately leaky code, only in this program: an S-box lookup indexed by
// a secret byte and a branch on a secret bit. memcheck must report both.
const std::uint8_t kTable[256] = {0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5};

[[gnu::noinline]] std::uint8_t leaky_lookup(const std::uint8_t* s, std::size_t n) {
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc = static_cast<std::uint8_t>(acc ^ kTable[s[i]]);
  return acc;
}

volatile std::size_t g_sink;

[[gnu::noinline]] void leaky_branch(const std::uint8_t* s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (s[i] & 1) g_sink = i;  // a volatile store on one side only: a real branch
}

void leaky() {
  Bytes s = pattern(32, 14);
  secret(s);
  volatile std::uint8_t a = leaky_lookup(s.data(), s.size());
  (void)a;
  leaky_branch(s.data(), s.size());
}

// ------------------------------------------------------------- driver ---

struct Section {
  std::string name;
  std::function<void()> run;
  bool may_be_undecodable;  // a hardware engine: SIGILL means "skip"
};

// Runs a section in a child; returns 0 clean, 1 reported or wrong, 2 skipped.
int run_section(const Section& s) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    const unsigned before = VALGRIND_COUNT_ERRORS;
    s.run();
    const unsigned reports = VALGRIND_COUNT_ERRORS - before;
    std::fflush(stdout);
    _exit(reports == 0 && failures == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGILL && s.may_be_undecodable) return 2;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool negative = argc > 1 && std::strcmp(argv[1], "--leaky") == 0;
  if (!RUNNING_ON_VALGRIND) std::printf("note: not under valgrind, so nothing is checked but the results\n");

  std::vector<Section> sections;
  if (negative) {
    sections.push_back({"negative control: secret-indexed table and secret branch", leaky, false});
  } else {
    for (const auto& a : fq::aes::compiled()) {
      const bool hw = a.backend != &fq::aes::kSoftBackend;
      sections.push_back({std::string("AES engine ") + a.backend->name + (a.runs ? "" : " (probe: not available)") +
                              ": key expansion, blocks, W and K blocks, IGE, CTR, batch",
                          [b = a.backend] { aes_engine(*b); }, hw});
    }
    for (const auto& s : fq::sha256::compiled()) {
      const bool hw = s.backend != &fq::sha256::kSoftBackend;
      sections.push_back({std::string("SHA-256 engine ") + s.backend->name + (s.runs ? "" : " (probe: not available)") +
                              ": every padding case",
                          [b = s.backend] { sha_engine(*b); }, hw});
    }
    for (const auto& f : fq::fused::compiled()) {
      sections.push_back({std::string("IGE-SHA256 engine ") + f.kernel->name +
                              (f.runs ? "" : " (probe: not available)") +
                              ": the fused opening kernel, IGE decryption and SHA-256 in one loop",
                          [k = f.kernel] { open_kernel(*k); }, true});
    }
    const std::string sel = std::string(" (selected: ") + fq::aes::selected().name + ", " +
                            fq::sha256::selected().name + ")";
    sections.push_back({"key schedule, IGE in place, packing step" + sel, key_schedule_and_packing, true});
    sections.push_back({"CTR job and batch" + sel, ctr_jobs, true});
    sections.push_back({"msg_key comparison (equal16_ct)", msg_key_comparison, false});
  }

  int reported = 0, skipped = 0;
  for (const auto& s : sections) {
    const int r = run_section(s);
    std::printf("%-8s %s\n", r == 0 ? "clean" : r == 1 ? "REPORTED" : "skipped", s.name.c_str());
    if (r == 2) {
      std::printf("         valgrind cannot decode this engine's instructions (SIGILL), so it is not checked\n");
      ++skipped;
    }
    reported += r == 1;
  }
  std::printf("%zu sections: %zu clean, %d with reports or wrong results, %d skipped\n", sections.size(),
              sections.size() - static_cast<std::size_t>(reported + skipped), reported, skipped);
  return reported ? 1 : 0;
}

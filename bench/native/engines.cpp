// Times every compiled AES-256 and SHA-256 backend on its own (no Python):
// the four bulk AES operations on 16 KiB, SHA-256 on 16 KiB and 1 MiB and on
// a pair of 52-byte messages (with and without the backend's two-message
// form), and the per-call native cost of the small module operations.
// Prints JSON.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "envelope/envelope.h"
#include "envelope/kdf.h"
#include "modes/ctr.h"
#include "modes/ige.h"
#include "platform/aes/engine.h"
#include "platform/fused/fused.h"
#include "platform/sha256/sha256.h"
#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int reps = 5;
  double target_ms = 20.0;
};

// One figure: the median over the repetitions of the time per operation.
struct Figure {
  std::string name;
  std::size_t bytes;  // processed per operation (0: a per-call figure)
  std::vector<double> ns;
};

// Deterministic filler: benchmarks need no real randomness, only bytes the
// compiler cannot see.
void fill(std::uint8_t* p, std::size_t n, std::uint32_t seed) {
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    p[i] = static_cast<std::uint8_t>(x);
  }
}

template <class F>
double seconds_for(F& f, std::uint64_t iters) {
  const auto t0 = Clock::now();
  for (std::uint64_t i = 0; i < iters; ++i) f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Iterations that make one timed batch last about target_ms.
template <class F>
std::uint64_t calibrate(F& f, double target_ms) {
  std::uint64_t n = 1;
  for (;;) {
    const double s = seconds_for(f, n);
    if (s * 1e3 >= target_ms / 8 || n >= (1ull << 40)) {
      const double want = target_ms / 1e3 / (s > 0 ? s : 1e-9) * static_cast<double>(n);
      return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(want));
    }
    n *= 4;
  }
}

struct Case {
  Figure fig;
  std::uint64_t iters = 0;
  // Type-erased body: a plain function pointer over a captured context.
  void (*run)(void*) = nullptr;
  void* ctx = nullptr;
  void call() const { run(ctx); }
};

struct AesCtx {
  const fq::aes::Engine* engine;
  std::uint8_t* buf;
  std::size_t nblocks;
  std::uint8_t counter[16];
  std::uint8_t iv[32];
};

struct SmallCtx {
  std::uint8_t key[32];
  std::uint8_t iv[32];
  std::uint8_t data[64];
  std::uint8_t auth_key[256];
  std::uint8_t msg_key[16];
  std::uint8_t out_key[32];
  std::uint8_t out_iv[32];
  fq::modes::CtrPosition pos;
};

struct ShaCtx {
  const fq::sha256::Backend* backend;
  const std::uint8_t* buf;
  std::size_t n;
  std::uint8_t out[32];
};

// The opening job of unpack_message on an E-byte encrypted part, through
// one fused kernel or the chunked path (null). As in unpack_message it
// decrypts from the encrypted part (in) into the buffer; the msg_key check
// that then fails costs nothing against the two chains.
struct OpenCtx {
  const fq::fused::Kernel* kernel;
  const std::uint8_t* in;
  std::uint8_t* buf;
  std::size_t n;
  std::uint8_t auth_key[256];
  std::uint8_t msg_key[16];
};

void op_open(void* p) {
  auto& c = *static_cast<OpenCtx*>(p);
  fq::envelope::OpenJob job{c.buf, c.n, {}, {}, true, {}, fq::envelope::Direction::incoming, c.in};
  std::memcpy(job.auth_key.data(), c.auth_key, sizeof c.auth_key);
  std::memcpy(job.msg_key, c.msg_key, sizeof c.msg_key);
  const fq::envelope::OpenResult r = fq_test::run_open_job(job, c.kernel);
  if (r.error == nullptr) std::abort();
}

void op_encrypt_blocks(void* p) {
  auto& c = *static_cast<AesCtx*>(p);
  const std::size_t w = c.engine->group_blocks();
  for (std::size_t i = 0; i + w <= c.nblocks; i += w) c.engine->encrypt_group(c.buf + 16 * i, c.buf + 16 * i);
}
// One block per call, as the CTR tails and short batch items go.
void op_encrypt_block(void* p) {
  auto& c = *static_cast<AesCtx*>(p);
  for (std::size_t i = 0; i < c.nblocks; ++i) c.engine->encrypt_block(c.buf + 16 * i, c.buf + 16 * i);
}
void op_ctr_xor(void* p) {
  auto& c = *static_cast<AesCtx*>(p);
  fq::modes::ctr_xor(*c.engine, c.counter, c.buf, c.nblocks / c.engine->group_blocks());
}
void op_ige_encrypt(void* p) {
  auto& c = *static_cast<AesCtx*>(p);
  fq::modes::ige_encrypt(*c.engine, std::span<const std::uint8_t, 32>(c.iv, 32), c.buf, c.nblocks);
}
void op_ige_decrypt(void* p) {
  auto& c = *static_cast<AesCtx*>(p);
  fq::modes::ige_decrypt(*c.engine, std::span<const std::uint8_t, 32>(c.iv, 32), c.buf, c.nblocks);
}
void op_expand(void* p) {
  auto& c = *static_cast<AesCtx*>(p);
  fq::aes::Engine e(std::span<const std::uint8_t, 32>(c.iv, 32), c.engine->backend());
  c.iv[0] = static_cast<std::uint8_t>(c.iv[0] + e.group_blocks());
}
// The next small job's key takes in the last 16 bytes of the job before,
// so that it cannot start (neither its key expansion nor its first block)
// before that job has ended. Between two Python calls hundreds of
// interpreter instructions keep the jobs from overlapping; independent jobs
// in a tight loop would overlap, and hide the chain's latency.
void chain_key(SmallCtx& c) {
  for (std::size_t i = 0; i < 16; ++i) c.key[i] ^= c.data[sizeof c.data - 16 + i];
}
// The module's 64-byte IGE call minus the interpreter: expand, chain, wipe,
// each job waiting on the one before.
void op_ige64(void* p) {
  auto& c = *static_cast<SmallCtx*>(p);
  chain_key(c);
  fq::modes::ige_encrypt_in_place(std::span<const std::uint8_t, 32>(c.key, 32),
                                  std::span<const std::uint8_t, 32>(c.iv, 32), c.data, sizeof c.data);
}
// The module's 64-byte CTR call minus the interpreter (the job's key copy
// is wiped by the job, so it is refilled each time, as the module does),
// each job waiting on the one before.
void op_ctr64(void* p) {
  auto& c = *static_cast<SmallCtx*>(p);
  chain_key(c);
  fq::modes::CtrJob job;
  job.data = c.data;
  job.size = sizeof c.data;
  std::memcpy(job.key.data(), c.key, job.key.size());
  job.position = c.pos;
  fq::modes::run_ctr_job(job);
  c.pos = job.position;
}
// The CTR calls' native steps on n bytes: the returning job (source into
// result, one pass), and the in-place call's work: the keystream of its
// first part made detached, alone and followed by the attached pass (the
// XOR into the data with the wipe, then the rest where it lies), in the
// order a call runs them, so that the pass meets the caches the keystream
// left.
struct CtrStepCtx {
  const std::uint8_t* src;
  std::uint8_t* out;
  std::uint8_t* ks;
  std::size_t n;
  std::uint8_t key[32];
};
void give_key(fq::modes::CtrJob& job, const std::uint8_t key[32]) {  // the job wipes its copy
  std::memcpy(job.key.data(), key, job.key.size());
}
void op_ctr_returning(void* p) {
  auto& c = *static_cast<CtrStepCtx*>(p);
  fq::modes::CtrJob job{c.out, c.n, {}, {}};
  give_key(job, c.key);
  fq::modes::run_ctr_job_copy(job, c.src);
}
void op_ctr_keystream(void* p) {
  auto& c = *static_cast<CtrStepCtx*>(p);
  fq::modes::CtrJob job{nullptr, c.n, {}, {}};
  give_key(job, c.key);
  fq::modes::CtrInPlace work(job, c.ks);
  work.keystream();
}
void op_ctr_in_place(void* p) {
  auto& c = *static_cast<CtrStepCtx*>(p);
  fq::modes::CtrJob job{nullptr, c.n, {}, {}};
  give_key(job, c.key);
  fq::modes::CtrInPlace work(job, c.ks);
  work.keystream();
  work.finish(c.out);
}
// The batch call's native work on n items of one size (each its own
// position, advanced from call to call as the module's copies would be):
// one engine, the items, the bytes after them (none here).
struct BatchCtx {
  std::vector<std::uint8_t> in, out, sizes, counters, offsets;
  std::size_t n, total;
  std::uint8_t key[32];
};
void op_batch(void* p) {
  auto& c = *static_cast<BatchCtx*>(p);
  const fq::modes::BatchItems items{c.sizes.data(), c.counters.data(), c.offsets.data(), c.n};
  fq::modes::run_ctr_batch_copy(std::span<const std::uint8_t, 32>(c.key, 32), c.in.data(), c.out.data(), c.total,
                                c.total, items);
}
void op_kdf(void* p) {
  auto& c = *static_cast<SmallCtx*>(p);
  fq::envelope::derive_aes_key_iv(fq::envelope::AuthKey(c.auth_key), c.msg_key, sizeof c.msg_key,
                                  fq::envelope::Direction::outgoing, c.out_key, c.out_iv);
  c.msg_key[0] ^= c.out_key[0];
}
// Two 52-byte messages (the key derivation's) through one backend's
// two-message form, or through the same table without it (two digests one
// after the other); the next pair's first message takes in the last digest.
struct PairCtx {
  fq::sha256::Backend backend;
  std::uint8_t m0[52];
  std::uint8_t m1[52];
  std::uint8_t d0[32];
  std::uint8_t d1[32];
};
void op_sha_pair(void* p) {
  auto& c = *static_cast<PairCtx*>(p);
  fq::sha256::digest2_pair({c.m0, 16, c.m0 + 16, 36}, {c.m1, 36, c.m1 + 36, 16}, c.d0, c.d1, c.backend);
  c.m0[0] ^= c.d0[0];
}
void op_sha(void* p) {
  auto& c = *static_cast<ShaCtx*>(p);
  fq::sha256::Hasher h(*c.backend);
  h.update(c.buf, c.n);
  h.finish(c.out);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void print_json(const std::vector<Case>& cases, const std::vector<std::string>& skipped) {
  std::printf("{\n  \"aes_selected\": \"%s\",\n  \"sha256_selected\": \"%s\",\n  \"open_selected\": \"%s\",\n",
              fq::aes::selected().name, fq::sha256::selected().name,
              fq::fused::selected() ? fq::fused::selected()->name : "chunked");
  std::printf("  \"aes_compiled\": [");
  bool first = true;
  for (const auto& a : fq::aes::compiled()) {
    std::printf("%s{\"name\": \"%s\", \"group_blocks\": %zu, \"runs\": %s}", first ? "" : ", ", a.backend->name,
                a.backend->group_blocks, a.runs ? "true" : "false");
    first = false;
  }
  std::printf("],\n  \"sha256_compiled\": [");
  first = true;
  for (const auto& a : fq::sha256::compiled()) {
    std::printf("%s{\"name\": \"%s\", \"runs\": %s}", first ? "" : ", ", a.backend->name, a.runs ? "true" : "false");
    first = false;
  }
  std::printf("],\n  \"skipped\": [");
  for (std::size_t i = 0; i < skipped.size(); ++i) std::printf("%s\"%s\"", i ? ", " : "", skipped[i].c_str());
  std::printf("],\n  \"figures\": [\n");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Figure& f = cases[i].fig;
    std::printf("    {\"name\": \"%s\", \"bytes\": %zu, \"ns\": [", f.name.c_str(), f.bytes);
    for (std::size_t j = 0; j < f.ns.size(); ++j) std::printf("%s%.3f", j ? ", " : "", f.ns[j]);
    std::printf("], \"median_ns\": %.3f}%s\n", median(f.ns), i + 1 < cases.size() ? "," : "");
  }
  std::printf("  ]\n}\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      opt.reps = 1;
      opt.target_ms = 1.0;
    } else if (a == "--reps" && i + 1 < argc) {
      opt.reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--ms" && i + 1 < argc) {
      opt.target_ms = std::max(0.01, std::atof(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--reps N] [--ms MILLISECONDS]\n", argv[0]);
      return 2;
    }
  }

  constexpr std::size_t kChunk = 16 * 1024;
  constexpr std::size_t kLarge = 1024 * 1024;
  // One buffer per AES context, touched once before timing: first-touch
  // page faults are not what is being measured.
  std::vector<std::uint8_t> key(32);
  fill(key.data(), key.size(), 1);

  std::vector<Case> cases;
  std::vector<std::string> skipped;
  std::vector<std::unique_ptr<fq::aes::Engine>> engines;
  std::vector<std::unique_ptr<AesCtx>> aes_ctx;
  std::vector<std::vector<std::uint8_t>> bufs;
  cases.reserve(64);

  struct Op {
    const char* name;
    void (*run)(void*);
    bool bulk;
  };
  const Op ops[] = {{"encrypt_group", op_encrypt_blocks, true},
                    {"encrypt_block", op_encrypt_block, true},
                    {"ctr_xor", op_ctr_xor, true},
                    {"ige_encrypt", op_ige_encrypt, true},
                    {"ige_decrypt", op_ige_decrypt, true},
                    {"expand_key", op_expand, false}};
  for (const auto& a : fq::aes::compiled()) {
    if (!a.runs) {
      skipped.push_back(std::string("aes/") + a.backend->name);
      continue;
    }
    engines.push_back(std::make_unique<fq::aes::Engine>(std::span<const std::uint8_t, 32>(key.data(), 32), *a.backend));
    for (const Op& op : ops) {
      bufs.emplace_back(kChunk);
      fill(bufs.back().data(), kChunk, 2);
      auto ctx = std::make_unique<AesCtx>();
      ctx->engine = engines.back().get();
      ctx->buf = bufs.back().data();
      ctx->nblocks = kChunk / 16;
      fill(ctx->counter, 16, 3);
      fill(ctx->iv, 32, 4);
      Case c;
      c.fig.name = std::string("aes/") + a.backend->name + "/" + op.name;
      c.fig.bytes = op.bulk ? kChunk : 0;
      c.run = op.run;
      c.ctx = ctx.get();
      cases.push_back(std::move(c));
      aes_ctx.push_back(std::move(ctx));
    }
  }

  SmallCtx small{};
  fill(small.key, 32, 5);
  fill(small.iv, 32, 6);
  fill(small.data, 64, 7);
  fill(small.auth_key, 256, 8);
  fill(small.msg_key, 16, 9);
  fill(small.pos.counter, 16, 10);
  const std::string sel = fq::aes::selected().name;
  const Op calls[] = {
      {"ige_encrypt_64", op_ige64, false}, {"ctr_64", op_ctr64, false}, {"derive_aes_key_iv", op_kdf, false}};
  for (const Op& op : calls) {
    Case c;
    c.fig.name = std::string("call/") + sel + "/" + op.name;
    c.fig.bytes = 0;
    c.run = op.run;
    c.ctx = &small;
    cases.push_back(std::move(c));
  }

  std::vector<std::unique_ptr<CtrStepCtx>> ctr_ctx;
  const Op ctr_steps[] = {{"returning", op_ctr_returning, true},
                          {"keystream", op_ctr_keystream, true},
                          {"in_place", op_ctr_in_place, true}};
  for (std::size_t n : {std::size_t{64 * 1024}, kLarge}) {
    for (const Op& op : ctr_steps) {
      auto ctx = std::make_unique<CtrStepCtx>();
      for (int b = 0; b < 3; ++b) {
        bufs.emplace_back(n);
        fill(bufs.back().data(), n, 16 + b);
      }
      ctx->src = bufs[bufs.size() - 3].data();
      ctx->out = bufs[bufs.size() - 2].data();
      ctx->ks = bufs.back().data();
      ctx->n = n;
      fill(ctx->key, 32, 19);
      Case c;
      c.fig.name = std::string("ctr/") + sel + "/" + op.name + "/" + std::to_string(n);
      c.fig.bytes = n;
      c.run = op.run;
      c.ctx = ctx.get();
      cases.push_back(std::move(c));
      ctr_ctx.push_back(std::move(ctx));
    }
  }

  // The batch at the item sizes of its small-item goals, 1000 items a call.
  std::vector<std::unique_ptr<BatchCtx>> batch_ctx;
  for (std::size_t size : {std::size_t{16}, std::size_t{64}}) {
    auto ctx = std::make_unique<BatchCtx>();
    ctx->n = 1000;
    ctx->total = size * ctx->n;
    ctx->in.resize(ctx->total);
    ctx->out.resize(ctx->total);
    fill(ctx->in.data(), ctx->total, 20);
    ctx->sizes.resize(4 * ctx->n);
    for (std::size_t i = 0; i < ctx->n; ++i) std::memcpy(&ctx->sizes[4 * i], &size, 4);  // little-endian host
    ctx->counters.resize(16 * ctx->n);
    fill(ctx->counters.data(), ctx->counters.size(), 21);
    ctx->offsets.assign(ctx->n, 0);
    fill(ctx->key, 32, 22);
    Case c;
    c.fig.name = std::string("batch/") + sel + "/" + std::to_string(size) + "x1000";
    c.fig.bytes = ctx->total;
    c.run = op_batch;
    c.ctx = ctx.get();
    cases.push_back(std::move(c));
    batch_ctx.push_back(std::move(ctx));
  }

  std::vector<std::uint8_t> large(kLarge);
  fill(large.data(), kLarge, 11);
  std::vector<std::unique_ptr<ShaCtx>> sha_ctx;
  for (const auto& a : fq::sha256::compiled()) {
    if (!a.runs) {
      skipped.push_back(std::string("sha256/") + a.backend->name);
      continue;
    }
    for (std::size_t n : {kChunk, kLarge}) {
      auto ctx = std::make_unique<ShaCtx>();
      ctx->backend = a.backend;
      ctx->buf = large.data();
      ctx->n = n;
      Case c;
      c.fig.name = std::string("sha256/") + a.backend->name + "/" + std::to_string(n);
      c.fig.bytes = n;
      c.run = op_sha;
      c.ctx = ctx.get();
      cases.push_back(std::move(c));
      sha_ctx.push_back(std::move(ctx));
    }
  }

  std::vector<std::unique_ptr<PairCtx>> pair_ctx;
  for (const auto& a : fq::sha256::compiled()) {
    if (!a.runs) continue;
    for (const bool sequential : {false, true}) {
      auto ctx = std::make_unique<PairCtx>();
      ctx->backend = *a.backend;
      if (sequential) ctx->backend.compress2 = nullptr;
      fill(ctx->m0, sizeof ctx->m0, 20);
      fill(ctx->m1, sizeof ctx->m1, 21);
      Case c;
      c.fig.name = std::string("sha256_pair/") + a.backend->name + "/52" + (sequential ? "/sequential" : "");
      c.fig.bytes = 0;
      c.run = op_sha_pair;
      c.ctx = ctx.get();
      cases.push_back(std::move(c));
      pair_ctx.push_back(std::move(ctx));
    }
  }

  // The opening job beside the two chains it runs (ige_decrypt on the
  // selected engine, the selected SHA-256), at the sizes of the unpack goal.
  std::vector<std::unique_ptr<OpenCtx>> open_ctx;
  std::vector<const fq::fused::Kernel*> paths{nullptr};
  for (const auto& k : fq::fused::compiled()) {
    if (k.runs) {
      paths.push_back(k.kernel);
    } else {
      skipped.push_back(std::string("open/") + k.kernel->name);
    }
  }
  for (std::size_t n : {std::size_t{64 * 1024}, kLarge}) {
    for (const fq::fused::Kernel* k : paths) {
      bufs.emplace_back(n);
      fill(bufs.back().data(), n, 12);
      auto ctx = std::make_unique<OpenCtx>();
      ctx->kernel = k;
      ctx->in = bufs.back().data();
      bufs.emplace_back(n);
      ctx->buf = bufs.back().data();
      ctx->n = n;
      fill(ctx->auth_key, sizeof ctx->auth_key, 13);
      fill(ctx->msg_key, sizeof ctx->msg_key, 14);
      Case c;
      c.fig.name = std::string("open/") + (k ? k->name : "chunked") + "/" + std::to_string(n);
      c.fig.bytes = n;
      c.run = op_open;
      c.ctx = ctx.get();
      cases.push_back(std::move(c));
      open_ctx.push_back(std::move(ctx));
    }
    bufs.emplace_back(n);
    fill(bufs.back().data(), n, 15);
    auto ctx = std::make_unique<AesCtx>();
    ctx->engine = engines.empty() ? nullptr : engines.back().get();
    for (std::size_t i = 0; i < engines.size(); ++i) {
      if (&engines[i]->backend() == &fq::aes::selected()) ctx->engine = engines[i].get();
    }
    ctx->buf = bufs.back().data();
    ctx->nblocks = n / 16;
    fill(ctx->iv, 32, 4);
    if (ctx->engine != nullptr) {
      Case c;
      c.fig.name = std::string("aes/") + sel + "/ige_decrypt/" + std::to_string(n);
      c.fig.bytes = n;
      c.run = op_ige_decrypt;
      c.ctx = ctx.get();
      cases.push_back(std::move(c));
      aes_ctx.push_back(std::move(ctx));
    }
    auto sctx = std::make_unique<ShaCtx>();
    sctx->backend = &fq::sha256::selected();
    sctx->buf = large.data();
    sctx->n = n;
    Case c;
    c.fig.name = std::string("sha256/selected/") + std::to_string(n);
    c.fig.bytes = n;
    c.run = op_sha;
    c.ctx = sctx.get();
    cases.push_back(std::move(c));
    sha_ctx.push_back(std::move(sctx));
  }

  for (Case& c : cases) {
    c.call();  // warm caches and the lazy backend choice
    auto f = [&c] { c.call(); };
    c.iters = calibrate(f, opt.target_ms);
  }
  // Repetitions go round all cases in turn, so drift touches each alike.
  for (int r = 0; r < opt.reps; ++r) {
    for (Case& c : cases) {
      auto f = [&c] { c.call(); };
      c.fig.ns.push_back(seconds_for(f, c.iters) * 1e9 / static_cast<double>(c.iters));
    }
  }
  print_json(cases, skipped);
  return 0;
}

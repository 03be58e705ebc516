// AES-256 block cipher (FIPS 197) behind one engine type. A backend is a
// const table of operations over a key schedule whose layout it owns; the
// engine holds that schedule inline (no heap) and wipes it on destruction.
//
// What each backend guarantees:
//
//   backend  constant time                 wiped                  left behind
//   soft     yes: bitsliced, no table      schedule (engine),     nothing known
//            lookup or secret branch       stack temporaries, and
//                                          2 KiB of stack burned
//                                          after each call
//   aesni    yes: AES instructions         schedule (engine)      round keys and
//   vaes     yes: the same                                        blocks in vector
//   vaes512  yes: the same                                        registers
//   arm_ce   yes: AESE/AESD
//   arm_eor3 yes: the same, and EOR3
//
// The chains in modes/ wipe the chaining values and keystream they keep on
// the stack. No backend clears vector registers on return: the next vector
// code overwrites them. Above this layer, the envelope calls leave the last
// call's data in the thread's scratch buffer between calls; the IGE and CTR
// calls leave none there (the in-place calls wipe their keystream as they
// use it, the others work straight into their result).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/available.h"
#include "platform/cpu/probe.h"

namespace fq::aes {

inline constexpr std::size_t kBlock = 16;
inline constexpr std::size_t kKey = 32;
// Bounds W and K alike: the K of the widest backend (vaes512, 32 blocks in
// flight). Each backend asserts that its counts fit; the native tests check
// that the widest compiled backend reaches it (not only fits), and
// tests/test_ctr.py reads it from here.
inline constexpr std::size_t kMaxInFlight = 32;

// Room for the encryption and decryption schedules of any backend.
struct alignas(64) KeySchedule {
  std::uint8_t bytes[1024];
};

struct Backend;

// A key-schedule layout that code outside its backend reads directly (the
// fused opening kernels): backends that write it point at the same one.
struct Layout {
  const char* name;
  // The backend whose key setup writes this layout and nothing more; an
  // engine made for such a reader uses it.
  const Backend* base;
};

struct Backend {
  const char* name;
  // The CPU feature the backend needs (a row of cpu::kFeatures, so that
  // the engine checks can name it); null for one that runs everywhere.
  bool cpu::Features::* needs = nullptr;
  // Where it runs, whether the module should choose it there (a backend
  // that runs but would be slower than the next one); null for always.
  bool (*cpu_prefers)() noexcept = nullptr;
  // The layout of the schedule that expand writes, where code outside the
  // backend reads it; null where nothing does.
  const Layout* layout = nullptr;
  void (*expand)(KeySchedule& ks, const std::uint8_t key[kKey]) noexcept;
  void (*encrypt_block)(const KeySchedule& ks, const std::uint8_t in[kBlock], std::uint8_t out[kBlock]) noexcept;
  void (*decrypt_block)(const KeySchedule& ks, const std::uint8_t in[kBlock], std::uint8_t out[kBlock]) noexcept;
  // W: how many independent blocks make a group, which encrypt_group and
  // ctr_xor take at once (a power of two, as is K below).
  std::size_t group_blocks;
  // Encrypts exactly one group of W independent blocks; in and out may be
  // the same.
  void (*encrypt_group)(const KeySchedule& ks, const std::uint8_t* in, std::uint8_t* out) noexcept;
  // The backend's own chain kernels, or null where it has none (modes/
  // then runs the generic chains over the block operations above, with the
  // same output). They belong to each backend, not to the modes layer: the
  // IGE chaining XORs are folded into the first and last round keys, and
  // CTR builds its counter blocks in vector registers, which needs the round
  // keys held in registers across blocks, in the backend's own layout.
  //
  // IGE over nblocks whole blocks in place, one cipher call per block in
  // chain order; iv is C[-1] || P[-1] and is not changed.
  void (*ige_encrypt)(const KeySchedule& ks, const std::uint8_t iv[32], std::uint8_t* data,
                      std::size_t nblocks) noexcept = nullptr;
  void (*ige_decrypt)(const KeySchedule& ks, const std::uint8_t iv[32], std::uint8_t* data,
                      std::size_t nblocks) noexcept = nullptr;
  // out = in ^ the keystream of ngroups * W counter blocks, starting at
  // the 128-bit big-endian counter; advances the counter by ngroups * W
  // (mod 2^128). in and out are the same or do not overlap: reading the
  // source in the same pass keeps its loads under the AES work. Same output
  // as one encrypt_group call a group.
  void (*ctr_xor)(const KeySchedule& ks, std::uint8_t counter[kBlock], const std::uint8_t* in, std::uint8_t* out,
                  std::size_t ngroups) noexcept = nullptr;
  // K, a multiple of W: how many independent blocks the backend keeps in
  // flight, which encrypt_in_flight takes. The batch gathers the counter
  // blocks of several short items into one such call.
  std::size_t in_flight;
  // Encrypts exactly K independent blocks; in and out may be the same.
  void (*encrypt_in_flight)(const KeySchedule& ks, const std::uint8_t* in, std::uint8_t* out) noexcept;
  // out = in ^ the encryption of the K counter blocks at blocks, which the
  // batch wrote a block (one 16-byte store) at a time: the gathered blocks
  // of items that key K whole blocks of data in a row. The backend loads
  // them a block at a time (a wider load over the stores would wait for
  // them to retire) and XORs the stream straight into the result. in and
  // out are the same or do not overlap. Null: encrypt_in_flight into
  // memory, then the XOR.
  void (*xor_in_flight)(const KeySchedule& ks, const std::uint8_t* blocks, const std::uint8_t* in,
                        std::uint8_t* out) noexcept = nullptr;
  // The batch's items of b whole blocks each (b = 1, 2 or 4) from offset 0:
  // item i's counter block at counters + 16 i, its bytes at in and
  // out + 16 b i. Runs nchunks chunks of W blocks (W / b items each):
  // out = in ^ each item's keystream, and each item's counter advanced by
  // b. Both are made in the last counter byte alone (mod 256): an item
  // whose blocks carry out of it gets the wrong blocks and advance, which
  // the caller mends after. The blocks are made in registers from the
  // counters where they lie, so nothing is gathered. in and out are the
  // same or do not overlap. Null: the gather.
  void (*ctr_xor_items)(const KeySchedule& ks, std::uint8_t* counters, std::size_t b, const std::uint8_t* in,
                        std::uint8_t* out, std::size_t nchunks) noexcept = nullptr;
  // data ^= ks over n bytes, zeroing ks as it goes (the in-place CTR
  // calls' attached pass over a keystream made detached), in the widest
  // vectors the backend has. Null: the generic 128-bit loop.
  void (*xor_and_wipe)(std::uint8_t* data, std::uint8_t* ks, std::size_t n) noexcept = nullptr;
  // An in-place CTR call over long data makes the keystream of its first
  // part detached and transforms the rest, n >> shift bytes rounded down to
  // whole 64-byte lines, where it lies once attached (0: none). Where the AES runs nearly as fast as that
  // pass, writing a keystream out and reading it back costs more than
  // making it in the pass: two buffers of the data's size outgrow the
  // core's cache. A share keeps the attached time under that of a copy out
  // and back.
  std::uint8_t inplace_tail_shift = 0;
  // Writes only what the encrypting operations read (encrypt_block,
  // encrypt_group, encrypt_in_flight and the CTR kernels): an engine for
  // CTR alone skips the decryption keys. Null: expand.
  void (*expand_encrypt)(KeySchedule& ks, const std::uint8_t key[kKey]) noexcept = nullptr;
  // out = in ^ bytes skip .. skip + n - 1 of the keystream of the counter
  // blocks from counter, for 0 < n and skip + n <= 16 * W: a short call, or
  // what is left under one group after ctr_xor, in one W-wide step. The
  // counter is not changed; in and out are the same or do not overlap. The
  // backend makes the counter blocks in registers: written to memory a
  // block at a time and loaded back as a wider vector, they cannot be
  // forwarded from the stores and wait for them to retire. Null: the
  // generic way (the blocks through memory and encrypt_group), same output.
  void (*ctr_xor_tail)(const KeySchedule& ks, const std::uint8_t counter[kBlock], std::size_t skip,
                       const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept = nullptr;
  // A whole short CTR job from the key itself: what ctr_xor_tail does, for
  // the same bounds, with the round keys made as the rounds use them and
  // never written to memory, so that no schedule is made or wiped. Null:
  // an engine and its tail step.
  void (*ctr_short_job)(const std::uint8_t key[kKey], const std::uint8_t counter[kBlock], std::size_t skip,
                        const std::uint8_t* in, std::uint8_t* out, std::size_t n) noexcept = nullptr;
};

// The backend the module uses: the first of the family's ordered list
// (aes/backends.h) that this CPU runs, chosen once.
const Backend& selected() noexcept;

// Every backend compiled into this build, in that order, with whether this
// CPU runs it; tests and benchmarks reach each engine through this list.
using Available = fq::Available<Backend>;
std::span<const Available> compiled() noexcept;

// An expanded key for one operation or one batch call.
class Engine {
 public:
  explicit Engine(std::span<const std::uint8_t, kKey> key, const Backend& b = selected()) noexcept : b_(&b) {
    b.expand(ks_, key.data());
  }
  // An engine that only encrypts (CTR): decrypt_block, the IGE chains and
  // the fused opening kernels must not be given it.
  struct EncryptOnly {};
  Engine(EncryptOnly, std::span<const std::uint8_t, kKey> key, const Backend& b = selected()) noexcept : b_(&b) {
    (b.expand_encrypt ? b.expand_encrypt : b.expand)(ks_, key.data());
  }
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  Engine(Engine&&) = delete;
  Engine& operator=(Engine&&) = delete;

  const Backend& backend() const noexcept { return *b_; }
  std::size_t group_blocks() const noexcept { return b_->group_blocks; }
  std::size_t in_flight() const noexcept { return b_->in_flight; }
  void encrypt_block(const std::uint8_t* in, std::uint8_t* out) const noexcept { b_->encrypt_block(ks_, in, out); }
  void decrypt_block(const std::uint8_t* in, std::uint8_t* out) const noexcept { b_->decrypt_block(ks_, in, out); }
  void encrypt_group(const std::uint8_t* in, std::uint8_t* out) const noexcept { b_->encrypt_group(ks_, in, out); }
  void encrypt_in_flight(const std::uint8_t* in, std::uint8_t* out) const noexcept {
    b_->encrypt_in_flight(ks_, in, out);
  }
  // The schedule in its backend's layout, for the backend's chain kernels
  // (through modes/) and the fused opening kernels (platform/fused), which
  // read it directly.
  const KeySchedule& schedule() const noexcept { return ks_; }

 private:
  const Backend* b_;
  KeySchedule ks_;
};

}  // namespace fq::aes

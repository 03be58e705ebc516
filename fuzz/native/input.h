// Reads typed values off a fuzz input, front to back; past the end every
// read gives zeros, so a harness never needs to check lengths itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/aes/backends.h"

namespace fqfuzz {

// The engine the models take single blocks from: AES-NI's one-block path
// where it runs (fuzz_primitives holds it to the software engine), since
// the software engine under AddressSanitizer would set the pace; the
// software engine elsewhere.
inline const fq::aes::Backend& model_backend() noexcept {
#if defined(FQ_HAVE_X86_BACKENDS) && FQ_HAVE_X86_BACKENDS
  for (const auto& a : fq::aes::compiled())
    if (a.backend == &fq::aes::kAesniBackend && a.runs) return fq::aes::kAesniBackend;
#endif
  return fq::aes::kSoftBackend;
}

class Input {
 public:
  Input(const std::uint8_t* p, std::size_t n) noexcept : p_(p), n_(n) {}

  std::size_t left() const noexcept { return n_; }
  const std::uint8_t* rest() const noexcept { return p_; }

  void bytes(std::uint8_t* out, std::size_t k) noexcept {
    const std::size_t t = k < n_ ? k : n_;
    if (t) std::memcpy(out, p_, t);
    if (k > t) std::memset(out + t, 0, k - t);
    p_ += t;
    n_ -= t;
  }
  std::uint8_t u8() noexcept {
    std::uint8_t v;
    bytes(&v, 1);
    return v;
  }
  std::uint16_t u16() noexcept {
    std::uint8_t b[2];
    bytes(b, 2);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
  }
  // Takes the rest of the input.
  void drain() noexcept {
    p_ += n_;
    n_ = 0;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// Stops the fuzzer with a message; libFuzzer saves the input as a crash.
[[noreturn]] void fail(const char* what, std::size_t detail = 0) noexcept;

}  // namespace fqfuzz

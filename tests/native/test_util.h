// Small helpers shared by the native tests: hex literals and random bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fq_test {

using Bytes = std::vector<std::uint8_t>;

// Hex to bytes; spaces are only for reading.
inline Bytes hex(std::string_view s) {
  std::string digits;
  for (char c : s)
    if (c != ' ') digits.push_back(c);
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  Bytes out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
  return out;
}

// The first N bytes as the fixed-extent span that keys and IVs travel as.
template <std::size_t N = 32>
std::span<const std::uint8_t, N> fixed(const Bytes& b) {
  if (b.size() < N) throw std::length_error("fewer bytes than the span holds");
  return std::span<const std::uint8_t, N>(b.data(), N);
}

template <class Rng>
Bytes random_bytes(Rng& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

}  // namespace fq_test

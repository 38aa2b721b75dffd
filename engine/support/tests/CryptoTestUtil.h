/*
 * Turns hex text into bytes and bytes into lower-case hex text for tests.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace peldan::testing {

inline std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  // Setting bit 0x20 folds upper case to lower, so 'A' also gives 10.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // Stops before an unpaired last digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

template <class Bytes>
std::string ToHex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace peldan::testing

#pragma once
// Small scanning helpers shared by the literal and format readers.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/support/DataTypes.h"
#include "engine/support/FormatSettings.h"

namespace peldan::textscan {

inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

inline bool ParseInt(std::string_view s, int& v) {
  int64_t x;
  if (!TryParseInt64(s, x) || x < INT32_MIN || x > INT32_MAX) return false;
  v = static_cast<int>(x);
  return true;
}

[[noreturn]] inline void Raise(const char* what, std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid " + what);
}

}  // namespace peldan::textscan

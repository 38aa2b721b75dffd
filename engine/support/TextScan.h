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

// Hour of the day for an hour read with AM or PM: 12 AM is 0, 12 PM stays 12.
inline int TwelveHourToDay(int hour, bool pm) {
  if (hour == 12) return pm ? 12 : 0;
  return pm ? hour + 12 : hour;
}

[[noreturn]] inline void Raise(const char* what, std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid " + what);
}

// The value a Try reader gives, or the reader's conversion error naming what was expected.
template <class T>
T ReadOrRaise(std::string_view text, const char* what, bool (*tryRead)(std::string_view, T&)) {
  T v;
  if (!tryRead(text, v)) Raise(what, text);
  return v;
}

}  // namespace peldan::textscan

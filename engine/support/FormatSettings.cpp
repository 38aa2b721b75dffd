/*
 * Keeps one process-wide settings snapshot behind a mutex and converts doubles, currency and
 * integers to and from text. A reader copies the shared pointer under the lock and then works
 * without it; a writer builds a complete new object first and swaps the pointer in. The
 * conversions take their separator as an argument and do not look at the snapshot themselves, so
 * callers pass the character in. The text readers return false on bad input and leave the output
 * argument untouched.
 */
#include "engine/support/FormatSettings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace peldan {

namespace {

struct TCurrentSettings {
  std::mutex Lock;
  // Starts with the defaults, so a snapshot taken before the first replacement is not null.
  std::shared_ptr<const TFormatSettings> Current = std::make_shared<const TFormatSettings>();
};

// Never destroyed: conversions may run from the destructors of other statics.
TCurrentSettings& Current() {
  static TCurrentSettings* current = new TCurrentSettings;
  return *current;
}

void Replace(std::shared_ptr<const TFormatSettings> next) {
  TCurrentSettings& c = Current();
  std::lock_guard<std::mutex> guard(c.Lock);
  c.Current.swap(next);
  // The old snapshot is released outside the lock, by whoever holds it last.
}

}  // namespace

std::shared_ptr<const TFormatSettings> EngineFormatSettings() {
  TCurrentSettings& c = Current();
  std::lock_guard<std::mutex> guard(c.Lock);
  return c.Current;
}

void SetEngineFormatSettings(const TFormatSettings& settings) {
  Replace(std::make_shared<const TFormatSettings>(settings));
}

TScopedFormatSettings::TScopedFormatSettings(const TFormatSettings& settings)
    : saved_(EngineFormatSettings()) {
  SetEngineFormatSettings(settings);
}

// Puts back the snapshot saved at construction, whatever was set in between, so nested scopes must
// end in reverse order.
TScopedFormatSettings::~TScopedFormatSettings() {
  Replace(saved_);
}

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

using u128 = unsigned __int128;

u128 Pow10(int n) {
  u128 p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

}  // namespace

std::string FloatToText(double value, char sep) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  if (value == 0) return "0";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that round-trip, at most 17, so buf
  // is large enough.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  // The point is implied after the first digit from here on: 123.45 arrives as 1.2345e+02 and
  // becomes digits 12345 with exp 2.
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  if (exp >= 15 || exp < -5) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back(sep);
      out.append(digits, 1);
    }
    out.push_back('E');
    out.append(std::to_string(exp));
  } else if (exp >= 0) {
    if (n <= exp + 1) {
      out.append(digits);
      out.append(static_cast<size_t>(exp + 1 - n), '0');
    } else {
      out.append(digits, 0, static_cast<size_t>(exp + 1));
      out.push_back(sep);
      out.append(digits, static_cast<size_t>(exp + 1));
    }
  } else {
    // 0.00015 has digits 15 and exp -4, so three zeros go between the separator and the digits.
    out.push_back('0');
    out.push_back(sep);
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
  }
  return out;
}

// Rewrites the text into the form from_chars expects. Letters other than e and E fail, so NAN and
// INF from FloatToText are not read back.
bool TryTextToFloat(std::string_view text, double& value, char sep) noexcept {
  text = TrimBlanks(text);
  if (text.empty()) return false;
  // As long as the text: the grammar sets no limit on the number of digits.
  std::string buffer;
  try {
    buffer.resize(text.size());
  } catch (...) {
    return false;
  }
  char* buf = buffer.data();
  size_t n = 0;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    if (text[0] == '-') buf[n++] = '-';
    ++i;
  }
  bool digit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      buf[n++] = c;
      digit = true;
    } else if (c == sep) {
      buf[n++] = '.';
    } else if (c == 'e' || c == 'E') {
      buf[n++] = 'e';
      if (i + 1 < text.size() && (text[i + 1] == '+' || text[i + 1] == '-')) buf[n++] = text[++i];
    } else {
      return false;
    }
  }
  if (!digit) return false;
  double v = 0;
  auto res = std::from_chars(buf, buf + n, v, std::chars_format::general);
  // A second separator or exponent makes from_chars stop early, which the end check turns into a
  // failure. A number outside the double range fails through ec.
  if (res.ec != std::errc() || res.ptr != buf + n) return false;
  value = v;
  return true;
}

std::string CurrencyToText(TCurrency value, char sep) {
  // Negating in unsigned arithmetic gives the right magnitude even for the lowest value, which has
  // no positive counterpart.
  uint64_t u = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string out = value < 0 ? "-" : "";
  out += std::to_string(u / 10000);
  uint64_t frac = u % 10000;
  if (frac != 0) {
    // Adding 10000 keeps the leading zeros: 50 becomes 10050, then 0050, then 005. The loop ends
    // because frac is not zero.
    std::string f = std::to_string(frac + 10000).substr(1);
    while (f.back() == '0') f.pop_back();
    out.push_back(sep);
    out += f;
  }
  return out;
}

std::string CurrencyToFixedText(TCurrency value, int decimals, char sep) {
  if (decimals < 0) decimals = 0;
  if (decimals > 60) decimals = 60;
  uint64_t u = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  uint64_t intPart, frac;
  int fracDigits = decimals < 4 ? decimals : 4;
  if (decimals < 4) {
    uint64_t unit = static_cast<uint64_t>(Pow10(4 - decimals));
    // 12350 with two decimals: unit is 100, (12350 + 50) / 100 = 124, which scale 100 splits into
    // 1 and 24.
    uint64_t r = (u + unit / 2) / unit;
    uint64_t scale = static_cast<uint64_t>(Pow10(decimals));
    intPart = r / scale;
    frac = r % scale;
  } else {
    intPart = u / 10000;
    frac = u % 10000;
  }
  // A negative value that rounds to zero gets no minus: -4 with two decimals is 0.00.
  std::string out = (value < 0 && (intPart != 0 || frac != 0)) ? "-" : "";
  out += std::to_string(intPart);
  if (decimals > 0) {
    out.push_back(sep);
    std::string f = std::to_string(frac);
    out.append(static_cast<size_t>(fracDigits) - f.size(), '0');
    out += f;
    out.append(static_cast<size_t>(decimals - fracDigits), '0');
  }
  return out;
}

bool TryTextToCurrency(std::string_view text, TCurrency& value, char sep) noexcept {
  text = TrimBlanks(text);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  u128 m = 0;
  int exp10 = 0, taken = 0;
  bool any = false, sticky = false, seenSep = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      any = true;
      // Leading zeros do not count as taken, and 30 significant digits fit in 128 bits.
      if (taken < 30) {
        if (m != 0 || c != '0') ++taken;
        m = m * 10 + static_cast<unsigned>(c - '0');
        if (seenSep) --exp10;
      } else if (!seenSep) {
        ++exp10;  // digits beyond 30 significant ones only scale the value
        sticky |= c != '0';
      } else {
        sticky |= c != '0';
      }
    } else if (c == sep && !seenSep) {
      seenSep = true;
    } else {
      break;
    }
  }
  if (!any) return false;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return false;
    ++i;
    bool expNeg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) expNeg = text[i++] == '-';
    if (i >= text.size()) return false;
    int e = 0;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      // Stops growing before int can overflow, while the remaining characters are still checked.
      if (e < 10000) e = e * 10 + (text[i] - '0');
    }
    exp10 += expNeg ? -e : e;
  }
  // The value is m * 10^exp10 and currency adds four places: 12.5 gives m 125, exp10 -1, k 3 and
  // scaled 125000.
  int k = exp10 + 4;
  u128 scaled;
  if (m == 0) {
    scaled = 0;
  } else if (k >= 0) {
    if (k > 20) return false;
    scaled = m * Pow10(k);
    // The product can wrap in 128 bits; dividing back exposes that.
    if (scaled / Pow10(k) != m) return false;
  } else if (k < -38) {
    scaled = 0;
  } else {
    u128 p = Pow10(-k);
    scaled = m / p;
    u128 r = m % p;
    // On a tie, a nonzero digit dropped earlier (sticky) means the value is really above half.
    // Otherwise the even neighbour wins: 0.00005 gives 0, 0.00015 gives 2.
    if (r * 2 > p || (r * 2 == p && (sticky || (scaled & 1)))) ++scaled;
  }
  const u128 limit = negative ? u128(1) << 63 : (u128(1) << 63) - 1;
  if (scaled > limit) return false;
  uint64_t u = static_cast<uint64_t>(scaled);
  value = negative ? static_cast<TCurrency>(0 - u) : static_cast<TCurrency>(u);
  return true;
}

bool TryParseInt64(std::string_view text, int64_t& value) noexcept {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return false;
  uint64_t u = 0;
  const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so u cannot pass limit: after 922337203685477580 a positive
    // number may end in 7 but not in 8.
    if (u > (limit - d) / 10) return false;
    u = u * 10 + d;
  }
  value = negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

}  // namespace peldan

/*
 * Turns dates, integers and fixed-point numbers into display text. The era formats look the date
 * up in one table through EraOf and fall back to the Western form for dates before its first
 * entry; GridDate picks between the two by UseWesternDates.
 */
#include "workbench/core/Formats.h"

#include <cmath>
#include <cstdio>

#include "workbench/core/ShellServices.h"
#include "workbench/core/Utilities.h"

namespace tessary {
namespace {

// Must stay in ascending order of start date, as EraOf searches from the end.
const TEra Eras[] = {
    {"明治", 1868, 9, 8}, {"大正", 1912, 7, 30}, {"昭和", 1926, 12, 25},
    {"平成", 1989, 1, 8}, {"令和", 2019, 5, 1},
};

// Keeps the last two digits without sign: 2024 gives "24" and 5 gives "05".
std::string Two(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d", v % 100 < 0 ? -(v % 100) : v % 100);
  return b;
}

// First character of a UTF-8 text.
std::string FirstChar(const char* s) {
  std::string r(1, s[0]);
  // UTF-8 continuation bytes have the top bits 10, so "令和" yields the three bytes of "令".
  for (size_t i = 1; s[i] && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++i) r += s[i];
  return r;
}

}  // namespace

const TEra* EraTable(int& count) {
  count = static_cast<int>(std::size(Eras));
  return Eras;
}

bool EraOf(TDate date, const TEra*& era, int& eraYear) {
  TYmd d = DecodeDate(date);
  // Newest first, so the first start not after the date wins: 2019-04-30 is 平成 31 and 2019-05-01
  // is 令和 1. On false, both outputs stay unset.
  for (int i = static_cast<int>(std::size(Eras)) - 1; i >= 0; --i) {
    const TEra& e = Eras[i];
    if (date >= EncodeDate(e.Year, e.Month, e.Day)) {
      era = &e;
      eraYear = d.Year - e.Year + 1;
      return true;
    }
  }
  return false;
}

std::string WesternShortDate(TDate date) {
  TYmd d = DecodeDate(date);
  return Two(d.Year) + "/" + Two(d.Month) + "/" + Two(d.Day);
}

std::string EraShortDate(TDate date) {
  const TEra* e;
  int ey;
  if (!EraOf(date, e, ey)) return WesternShortDate(date);
  TYmd d = DecodeDate(date);
  return FirstChar(e->Name) + Two(ey) + "/" + Two(d.Month) + "/" + Two(d.Day);
}

std::string GridDate(TDate date) {
  return UseWesternDates ? WesternShortDate(date) : EraShortDate(date);
}

std::string WesternLongDate(TDate date) {
  TYmd d = DecodeDate(date);
  char b[16];
  std::snprintf(b, sizeof b, "%04d", d.Year);
  return std::string(b) + "年" + Two(d.Month) + "月" + Two(d.Day) + "日";
}

std::string EraLongDate(TDate date) {
  const TEra* e;
  int ey;
  if (!EraOf(date, e, ey)) return WesternLongDate(date);
  TYmd d = DecodeDate(date);
  return std::string(e->Name) + Two(ey) + "年" + Two(d.Month) + "月" + Two(d.Day) + "日";
}

std::string WesternLongDateNoPad(TDate date) {
  TYmd d = DecodeDate(date);
  return std::to_string(d.Year) + "年" + std::to_string(d.Month) + "月" + std::to_string(d.Day) +
         "日";
}

std::string FormatThousands(int64_t v) {
  // Digits of the magnitude in unsigned, so INT64_MIN works.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string digits = std::to_string(u), r;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: 1234567 gets them with 6 and 3
    // left, "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) r += ',';
    r += digits[i];
  }
  return v < 0 ? "-" + r : r;
}

std::string FormatInteger(long double v) {
  if (std::isnan(v)) return "0";
  long double r = std::round(v);
  // Limits the value, infinities included, before the cast, which is undefined outside the range
  // of int64_t.
  if (r >= 9.2e18L || r <= -9.2e18L) return r < 0 ? "-9223372036854775808" : "9223372036854775807";
  return std::to_string(static_cast<int64_t>(r) == 0 ? 0 : static_cast<int64_t>(r));
}

std::string FormatFixed3(TFixed v) {
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // The raw value counts ten-thousandths and halves round away from zero: 12345 becomes 1235,
  // "1.235". A raw -4 rounds to 0 and loses its minus sign.
  uint64_t thousandths = u / 10 + (u % 10 >= 5 ? 1 : 0);
  char b[48];
  std::snprintf(b, sizeof b, "%s%llu.%03llu", v < 0 && thousandths != 0 ? "-" : "",
                static_cast<unsigned long long>(thousandths / 1000),
                static_cast<unsigned long long>(thousandths % 1000));
  return b;
}

}  // namespace tessary

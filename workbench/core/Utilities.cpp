/*
 * Supplies the fixed-point rounding, day-serial calendar, number parsing and holiday rules used by
 * the workbench. EncodeDate and DecodeDate convert between serials and calendar dates, and the
 * month and holiday functions build on them. Dates out of range throw std::out_of_range, whereas
 * ToFixed and FloorInt clamp to the limits of their type and turn NaN into 0. The holiday
 * functions classify a single day first and then look at its neighbours. No state is kept between
 * calls.
 */
#include "workbench/core/Utilities.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace tessary {

// Takes a value already multiplied by FixedScale and only rounds it; it does no scaling.
TFixed ToFixed(long double v) {
  if (std::isnan(v)) return 0;
  constexpr long double lim = 9223372036854775807.0L;
  if (v >= lim) return std::numeric_limits<TFixed>::max();
  if (v <= -lim) return std::numeric_limits<TFixed>::min();
  long double f = std::floor(v);
  long double diff = v - f;  // exact for the 64-bit mantissa
  // Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2.
  if (diff > 0.5L || (diff == 0.5L && std::fmod(f, 2.0L) != 0)) f += 1;
  return static_cast<TFixed>(f);
}

int64_t RoundYen(TFixed a) {
  // Same as (a +/- 5000) / 10000 truncated, without overflowing near the int64 limits.
  int64_t q = a / FixedScale, r = a % FixedScale;
  // The remainder has the sign of the amount, so at most one of these applies: 25000 gives 3,
  // -15000 gives -2.
  if (r >= 5000) ++q;
  if (r <= -5000) --q;
  return q;
}

int64_t TruncYen(TFixed a) {
  return a / FixedScale;
}

int32_t FloorInt(long double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0L) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0L) return std::numeric_limits<int32_t>::min();
  int32_t t = static_cast<int32_t>(v);  // toward zero
  // The cast cuts toward zero, so a negative fraction needs one step down: -2.5 becomes -2, then
  // -3.
  if (v < 0 && static_cast<long double>(t) != v) --t;
  return t;
}

// --- Day serials ---------------------------------------------------------------------------------

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year and keeps the
  // month formula regular.
  y -= m <= 2;
  // The shift by 399 makes the division round down for negative years too.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months count from March as 0; April gives (153 + 2) / 5 = 31, the days before it.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, with the same March-based years; January and February get their
// calendar year back in the last line.
TYmd CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year within the
  // 400-year cycle.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return TYmd{static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

constexpr int64_t SerialEpoch = DaysFromCivil(1899, 12, 30);
constexpr long double MinSerial = -693593.0L;  // 0001-01-01
constexpr long double MaxSerial = 2958466.0L;  // day after 9999-12-31

int64_t WholeDays(TDate date) {
  long double v = date;
  // The negated test also rejects NaN. Fractions are cut toward zero, so a time of day on the
  // first or last valid day still passes.
  if (!(v > MinSerial - 1 && v < MaxSerial)) throw std::out_of_range("日付が範囲外です。");
  return static_cast<int64_t>(std::trunc(v));
}

}  // namespace

bool IsLeapYear(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return 0;
  return m == 2 && IsLeapYear(y) ? 29 : days[m - 1];
}

bool IsValidDate(int y, int m, int d) {
  return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m);
}

TDate EncodeDate(int y, int m, int d) {
  if (!IsValidDate(y, m, d)) throw std::out_of_range("日付が不正です。");
  return static_cast<TDate>(DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) -
                            SerialEpoch);
}

TYmd DecodeDate(TDate date) {
  TYmd r = CivilFromDays(WholeDays(date) + SerialEpoch);
  if (r.Year < 1 || r.Year > 9999) throw std::out_of_range("日付が範囲外です。");
  return r;
}

int YearOf(TDate date) {
  return DecodeDate(date).Year;
}

int DayOfWeek(TDate date) {
  // Serial 1 (31 December 1899) was a Sunday.
  int64_t s = WholeDays(date);
  // The extra +7 keeps serials before the epoch positive: serial 0 gives 7 (Saturday), serial 1
  // gives 1 (Sunday).
  return static_cast<int>(((s - 1) % 7 + 7) % 7) + 1;
}

TDate IncDate(int32_t years, int32_t months, int32_t days, TDate date) {
  TYmd d = DecodeDate(date);
  const double frac = date - std::trunc(date);
  int64_t total =
      static_cast<int64_t>(d.Year) * 12 + (d.Month - 1) + static_cast<int64_t>(years) * 12 + months;
  // Rounds down for a negative month total, so that the month stays within 1 to 12.
  int64_t y = total >= 0 ? total / 12 : (total - 11) / 12;
  int m = static_cast<int>(total - y * 12) + 1;
  if (y < 1 || y > 9999) throw std::out_of_range("日付が範囲外です。");
  // The day is limited to the target month before the days are added: 31 January 2023 plus one
  // month and one day goes to 28 February, then 1 March.
  int day = std::min(d.Day, DaysInMonth(static_cast<int>(y), m));
  TDate r = EncodeDate(static_cast<int>(y), m, day) + static_cast<double>(days) + frac;
  DecodeDate(r);  // range check of the final date
  return r;
}

TDate EndOfMonthDate(TDate date) {
  TYmd d = DecodeDate(date);
  // Starting from the first of the month avoids the day limit in IncDate; the time of day is
  // dropped.
  return IncDate(0, 1, 0, EncodeDate(d.Year, d.Month, 1)) - 1;
}

// --- Texts --------------------------------------------------------------------------------------

bool TryParseInt32(std::string_view t, int32_t& value) {
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  if (i == t.size()) return false;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i] - '0');
    // Stops long input before the 64-bit sum can overflow, yet lets 2147483648 through, which is
    // valid only with a minus sign.
    if (v > 2147483648LL) return false;
  }
  if (neg) v = -v;
  if (v > 2147483647LL) return false;
  value = static_cast<int32_t>(v);
  return true;
}

// An empty text counts as numeric here, although TryParseInt32 rejects it.
bool IsNumericText(std::string_view t) {
  int32_t v;
  return t.empty() || TryParseInt32(t, v);
}

// Returns 0 and sets the date, or 1 for a wrong length, 2 for a non-number and 3 for an impossible
// date.
int ParseYyyymmdd(std::string_view t, TDate& date) {
  size_t chars = 0;  // UTF-8 characters, not bytes
  for (unsigned char c : t)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars != 8) return 1;
  int32_t whole;
  // Success here means ASCII only, so the eight characters are eight bytes and the substr offsets
  // hold.
  if (!TryParseInt32(t, whole)) return 2;
  int32_t y, m, d;
  if (!TryParseInt32(t.substr(0, 4), y) || !TryParseInt32(t.substr(4, 2), m) ||
      !TryParseInt32(t.substr(6, 2), d) || !IsValidDate(y, m, d))
    return 3;
  date = EncodeDate(y, m, d);
  return 0;
}

// --- Holidays -----------------------------------------------------------------------------------

namespace {

// The nth Monday (n = 2 or 3) of a month, from the weekday of its first day.
int NthMonday(int y, int m, int n) {
  int w = DayOfWeek(EncodeDate(y, m, 1));
  // Moves w into 3 to 9 so that one subtraction serves every weekday: a month starting on Monday
  // has w = 9 and its second Monday on 17 - 9 = 8.
  if (w == 1 || w == 2) w += 7;
  return (n == 2 ? 17 : 24) - w;
}

// The legacy list of 17 holidays (as month x 100 + day) that the calendar applies to every year.
bool IsListedHoliday(int y, int mmdd) {
  // The two computed entries for March and September are the equinoxes: for 2024 the first gives
  // 490.66 - 506 + 35.84 = 20.50, hence 320 (20 March).
  const int list[17] = {
      101,
      102,
      103,
      211,
      429,
      503,
      505,
      1103,
      1123,
      1223,
      y >= 2000 ? 100 + NthMonday(y, 1, 2) : 115,
      y >= 2003 ? 700 + NthMonday(y, 7, 3) : 720,
      y >= 2002 ? 900 + NthMonday(y, 9, 3) : 915,
      y >= 2000 ? 1000 + NthMonday(y, 10, 2) : 1010,
      300 + FloorInt(y * 0.24242L - FloorInt(y / 4.0L) + 35.84L),
      900 + FloorInt(y * 0.24204L - FloorInt(y / 4.0L) + 39.01L),
      504,
  };
  for (int h : list)
    if (h == mmdd) return true;
  return false;
}

}  // namespace

// Gives 1 for a listed holiday, 2 for a substitute holiday (only when check is set), 3 for another
// Sunday and 0 otherwise; the earlier kind wins.
int HolidayKind(bool check, TDate date) {
  TYmd d = DecodeDate(date);
  const int mmdd = d.Month * 100 + d.Day;
  if (IsListedHoliday(d.Year, mmdd)) return 1;
  // 4 January is left out, or a Sunday among the listed 1 to 3 January would make it a substitute
  // holiday.
  if (check && mmdd != 104) {
    // Walks back through the unbroken run of holidays and Sundays. 6 May 2009 passes the 5th and
    // 4th and reaches the 3rd, a listed Sunday, so it is a substitute. Passing false keeps the
    // recursion one level deep.
    for (TDate p = date - 1;; p -= 1) {
      int k = HolidayKind(false, p);
      if (k == 0) break;
      if (k == 1 && DayOfWeek(p) == 1) return 2;
    }
  }
  return DayOfWeek(date) == 1 ? 3 : 0;
}

bool IsNonBusinessDay(TDate date) {
  const int k1 = HolidayKind(false, date - 2);
  const int k2 = HolidayKind(k1 == 1, date - 1);
  if (k2 == 1) {
    if (HolidayKind(true, date) > 0) return true;
    // A day between two listed holidays counts as closed as well.
    return HolidayKind(true, date + 1) == 1;
  }
  // A Saturday is not closed merely for being one; its kind is 0.
  return HolidayKind(false, date) > 0;
}

}  // namespace tessary

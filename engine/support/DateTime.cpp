/*
 * Converts between calendar dates, day numbers, millisecond counts and date-time doubles, and
 * builds formatted date text from them. Calendar questions about a date-time first round it to a
 * time-stamp record, then work in integers on the day number, going through the civil-date
 * conversions where year, month or day matter. Functions that get a value with no time stamp
 * report false or return 0, and today's date falls back to 1899-12-30. The one piece of shared
 * state is the replaceable clock, which EngineNow asks before it uses the OS layer's time.
 * FormatDateTime walks the format string and calls itself for codes that stand for a whole
 * configured format.
 */
#include "engine/support/DateTime.h"

#include <cmath>
#include <ctime>

#include "engine/support/Clock.h"
#include "engine/support/CodePage.h"

namespace peldan {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, for any year.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) noexcept {
  // Years are counted from March here, so the leap day comes last and no later month shifts.
  // 1970-01-01 becomes month 10 of year 1969.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down first to land in the right
  // 400-year block.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // March to July have 153 days, and the pattern repeats every five months, so this formula gives
  // the days before the month. January, at index 10, gives (1530 + 2) / 5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr int64_t kUnixDayNumber = 719163;  // day number of 1970-01-01

int64_t DayNumberOf(int64_t y, int64_t m, int64_t d) noexcept {
  return DaysFromCivil(y, m, d) + kUnixDayNumber;
}

// The remainder for a positive b, in 0..b-1 even when a is negative, so weekdays and times stay
// right before day 1.
int64_t FloorMod(int64_t a, int64_t b) noexcept {
  int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// Day number of a date-time; false when it has none.
bool DayOf(TDateTime dt, int64_t& day) noexcept {
  TTimeStamp ts;
  if (!TryDateTimeToTimeStamp(dt, ts)) return false;
  day = ts.Date;
  return true;
}

int64_t IsoDay(int64_t dayNumber) noexcept {
  // Day 1 (0001-01-01) is a Monday, so it gives 1, and day 7 gives 7.
  return FloorMod(dayNumber - 1, 7) + 1;
}

int64_t IsoWeekStartDay(int64_t year) noexcept {
  int64_t jan1 = DayNumberOf(year, 1, 1);
  // The first Monday on or after 1 January. Week 1 is the week holding 4 January, so a Monday past
  // the 4th means that week began seven days earlier: with 1 January on a Thursday, monday is
  // first the 5th, then 29 December.
  int64_t monday = jan1 + FloorMod(8 - IsoDay(jan1), 7);
  if (monday > jan1 + 3) monday -= 7;
  return monday;
}

std::function<TDateTime()>& ClockSlot() {
  // Built on first use, so a clock can be installed even while other static objects are being
  // initialised.
  static std::function<TDateTime()> clock;
  return clock;
}

// Subtracts day and time parts separately, because before 1899-12-30 the fraction of a date-time
// runs against its sign and the doubles can't simply be subtracted. A value without a time stamp
// gives 0, the same as two equal times.
int64_t ElapsedMSecs(TDateTime first, TDateTime second) noexcept {
  TTimeStamp a, b;
  if (!TryDateTimeToTimeStamp(first, a) || !TryDateTimeToTimeStamp(second, b)) return 0;
  return (static_cast<int64_t>(b.Date) - a.Date) * kMSecsPerDay +
         (static_cast<int64_t>(b.Time) - a.Time);
}

}  // namespace

bool IsLeapYear(int year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month) noexcept {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

bool TryEncodeDate(int year, int month, int day, int32_t& dayNumber) noexcept {
  // DaysInMonth gives 0 for a bad month, so the day test rejects that too. The output is left
  // untouched on failure.
  if (year < 1 || year > 9999 || day < 1 || day > DaysInMonth(year, month)) return false;
  dayNumber = static_cast<int32_t>(DayNumberOf(year, month, day));
  return true;
}

void DecodeDate(int32_t dayNumber, int& year, int& month, int& day) noexcept {
  // Rebases the count to 1 March of year 0, the start of a 400-year block of 146097 days, to undo
  // DaysFromCivil.
  const int64_t z = static_cast<int64_t>(dayNumber) - kUnixDayNumber + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365; without this the last days of a block would
  // run into the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the next civil year, so month must be set before this line.
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

bool TryEncodeTime(int hour, int minute, int second, int msec, int32_t& msecs) noexcept {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
      msec > 999)
    return false;
  msecs = ((hour * 60 + minute) * 60 + second) * 1000 + msec;
  return true;
}

void DecodeTime(int32_t msecs, int& hour, int& minute, int& second, int& msec) noexcept {
  // A negative count wraps into the day before: -1 reads as 23:59:59.999.
  int64_t t = FloorMod(msecs, kMSecsPerDay);
  msec = static_cast<int>(t % 1000);
  t /= 1000;
  second = static_cast<int>(t % 60);
  t /= 60;
  minute = static_cast<int>(t % 60);
  hour = static_cast<int>(t / 60);
}

TDateTime TimeStampToDateTime(TTimeStamp ts) noexcept {
  // Before 1899-12-30 the fraction still counts forward from midnight: -1.25 is
  // 1899-12-29 06:00.
  double days = static_cast<double>(static_cast<int64_t>(ts.Date) - kDateDelta);
  double frac = static_cast<double>(ts.Time) / kMSecsPerDay;
  return days < 0 ? days - frac : days + frac;
}

bool TryDateTimeToTimeStamp(TDateTime dt, TTimeStamp& ts) noexcept {
  if (!std::isfinite(dt)) return false;
  double scaled = std::nearbyint(dt * kMSecsPerDay);
  // Bounds the value before the cast, since converting a double too large for int64_t is
  // undefined. The bound is wider than years 1 to 9999, so callers can receive day numbers outside
  // that span.
  constexpr double kLimit = static_cast<double>(kMaxDayNumber) * kMSecsPerDay * 2;
  if (std::fabs(scaled) > kLimit) return false;
  auto total = static_cast<int64_t>(scaled);
  int64_t days = total / kMSecsPerDay;  // toward zero, as the fraction counts from midnight
  int64_t date = kDateDelta + days;
  if (date < INT32_MIN || date > INT32_MAX) return false;
  ts.Date = static_cast<int32_t>(date);
  // The time is taken from the magnitude: -1.25 is -108000000 ms, giving day -1 and 21600000 ms,
  // or 06:00 on 1899-12-29.
  ts.Time = static_cast<int32_t>((total < 0 ? -total : total) % kMSecsPerDay);
  return true;
}

double TimeStampToMSecs(TTimeStamp ts) noexcept {
  return static_cast<double>(static_cast<int64_t>(ts.Date) * kMSecsPerDay + ts.Time);
}

bool TryMSecsToTimeStamp(double msecs, TTimeStamp& ts) noexcept {
  if (!std::isfinite(msecs)) return false;
  double r = std::nearbyint(msecs);
  constexpr double kMax = (static_cast<double>(kMaxDayNumber) + 1) * kMSecsPerDay;
  // Tested after rounding, so 86399999.6 is accepted as day 1, midnight.
  if (r < kMSecsPerDay || r >= kMax) return false;
  auto total = static_cast<int64_t>(r);
  ts.Date = static_cast<int32_t>(total / kMSecsPerDay);
  ts.Time = static_cast<int32_t>(total % kMSecsPerDay);
  return true;
}

void SetEngineClock(std::function<TDateTime()> now) {
  ClockSlot() = std::move(now);
}

TDateTime EngineNow() {
  if (ClockSlot()) return ClockSlot()();
  // Local time of the OS layer's clock, so that a clock installed there moves "today" too.
  const double utc = CurrentUtcDateTime();
  // 25569 is the date-time of 1970-01-01, that is 719163 - 693594.
  const double unixMs = std::nearbyint((utc - 25569.0) * 86400000.0);
  // Written as a negated test so that NaN also takes the early return, which gives UTC
  // unconverted.
  if (!(std::fabs(unixMs) < 1e17)) return utc;
  const auto total = static_cast<int64_t>(unixMs);
  // Rounds down so that ms stays within 0..999 before 1970: a total of -1 gives second -1 and 999
  // ms.
  const auto seconds = static_cast<time_t>(total >= 0 ? total / 1000 : (total - 999) / 1000);
  const int ms = static_cast<int>(total - static_cast<int64_t>(seconds) * 1000);
  tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return utc;
  int32_t day = 0, time = 0;
  // A leap second reported as 60 is held at 59, which TryEncodeTime would otherwise refuse.
  if (!TryEncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, day) ||
      !TryEncodeTime(local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec, ms, time))
    return utc;
  return TimeStampToDateTime({day, time});
}

int32_t TodayDayNumber() {
  TTimeStamp ts;
  return TryDateTimeToTimeStamp(EngineNow(), ts) ? ts.Date : kDateDelta;
}

int CurrentYear() {
  int y, m, d;
  DecodeDate(TodayDayNumber(), y, m, d);
  return y;
}

int64_t ElapsedSeconds(TDateTime first, TDateTime second) noexcept {
  // Division truncates toward zero, so -1500 ms is -1 second.
  return ElapsedMSecs(first, second) / 1000;
}
int64_t ElapsedHours(TDateTime first, TDateTime second) noexcept {
  return ElapsedMSecs(first, second) / 3600000;
}
int64_t ElapsedDays(TDateTime first, TDateTime second) noexcept {
  // Counts full 24-hour spans, not midnights passed: 23:00 to 01:00 is 0 days.
  return ElapsedMSecs(first, second) / kMSecsPerDay;
}
int64_t ElapsedWeeks(TDateTime first, TDateTime second) noexcept {
  return ElapsedMSecs(first, second) / (int64_t{7} * kMSecsPerDay);
}

int IsoDayOfWeek(TDateTime date) noexcept {
  int64_t day;
  return DayOf(date, day) ? static_cast<int>(IsoDay(day)) : 0;
}

int DayOfWeek(TDateTime date) noexcept {
  int64_t day;
  return DayOf(date, day) ? static_cast<int>(FloorMod(day, 7) + 1) : 0;
}

int DayOfYear(TDateTime date) noexcept {
  int64_t day;
  if (!DayOf(date, day)) return 0;
  int y, m, d;
  DecodeDate(static_cast<int32_t>(day), y, m, d);
  return static_cast<int>(day - DayNumberOf(y, 1, 1) + 1);
}

TDateTime FirstIsoWeekStart(int year) noexcept {
  // The result can fall in the last days of the previous December.
  return static_cast<double>(IsoWeekStartDay(year) - kDateDelta);
}

int IsoWeekOfYear(TDateTime date) noexcept {
  int64_t day;
  if (!DayOf(date, day)) return 0;
  int y, m, d;
  DecodeDate(static_cast<int32_t>(day), y, m, d);
  int64_t start = IsoWeekStartDay(y), next = IsoWeekStartDay(int64_t{y} + 1);
  // Days near New Year may belong to a neighbouring year's weeks: 2024-12-30 is already the start
  // of 2025's week 1, so next is chosen and the result is 1.
  int64_t s = day >= next ? next : day >= start ? start : IsoWeekStartDay(int64_t{y} - 1);
  return static_cast<int>((day - s + 1 + 6) / 7);
}

bool IsNthWeekdayOfMonth(int code, int weekday, TDateTime date) noexcept {
  if (code < 32 || code > 36 || DayOfWeek(date) != weekday) return false;
  int64_t day;
  if (!DayOf(date, day)) return false;
  int y, m, d;
  DecodeDate(static_cast<int32_t>(day), y, m, d);
  // The last occurrence is the one with no same weekday seven days later in the month. A fourth
  // occurrence can therefore match both 35 and 36.
  if (code == 36) return d + 7 > DaysInMonth(y, m);
  // Days 1 to 7 give 0, so the 15th gives 2 and matches code 34.
  return (d - 1) / 7 == code - 32;
}

namespace {
constexpr int64_t kMSecsPerYear = int64_t{365} * kMSecsPerDay;
}

int64_t MSecsToYears(int64_t ms) noexcept {
  return ms / kMSecsPerYear;
}
int64_t MSecsToDays(int64_t ms) noexcept {
  // These splitters each return only their own unit's remainder: 90061001 ms gives 1 day, 1 hour,
  // 1 minute, 1 second and 1 ms. A negative count gives parts that are negative or zero.
  return ms % kMSecsPerYear / kMSecsPerDay;
}
int64_t MSecsToHours(int64_t ms) noexcept {
  return ms % kMSecsPerDay / 3600000;
}
int64_t MSecsToMinutes(int64_t ms) noexcept {
  return ms % 3600000 / 60000;
}
int64_t MSecsToSeconds(int64_t ms) noexcept {
  return ms % 60000 / 1000;
}
int64_t MSecsToMSecs(int64_t ms) noexcept {
  return ms % 1000;
}

namespace {

char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

bool StartsWithNoCase(std::string_view s, size_t at, std::string_view word) {
  // Needs at <= s.size(), or the unsigned subtraction wraps around.
  if (s.size() - at < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (UpperAscii(s[at + k]) != UpperAscii(word[k])) return false;
  return true;
}

// Pads with zeros to width but never cuts; the sign comes on top, so -5 at width 2 is "-05".
std::string Num(int64_t v, int width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return v < 0 ? "-" + s : s;
}

// Appends to out, so nested formats continue the same text. Depth stops a configured format that
// names itself from recursing forever: at depth 2 the codes that expand to other formats print
// nothing.
void AppendFormatted(std::string& out, std::string_view f, TTimeStamp ts, const TFormatSettings& fs,
                     int depth) {
  int year, month, day, hour, minute, second, msec;
  DecodeDate(ts.Date, year, month, day);
  DecodeTime(ts.Time, hour, minute, second, msec);
  const int dow = static_cast<int>(FloorMod(ts.Date, 7));  // 0 = Sunday
  // The whole format is scanned first because the hour usually comes before its am/pm marker. A
  // nested format decides this for itself.
  bool twelve = false;
  for (size_t k = 0; k < f.size(); ++k)
    if (StartsWithNoCase(f, k, "am/pm") || StartsWithNoCase(f, k, "a/p") ||
        StartsWithNoCase(f, k, "ampm"))
      twelve = true;
  // The last letter handled, which tells minutes from months. Separators and quoted text leave it
  // alone, so "hh:mm" prints minutes.
  char last = ' ';
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    // A two-byte character is copied whole, so its second byte is never read as a format letter.
    if (IsLeadByte(c) && i + 1 < f.size()) {
      out.append(f.substr(i, 2));
      i += 2;
      continue;
    }
    char u = UpperAscii(c);
    size_t count = 1;
    // "A" takes one letter at a time: counting its run at every letter would be quadratic.
    if (u >= 'B' && u <= 'Z')
      while (i + count < f.size() && UpperAscii(f[i + count]) == u) ++count;
    switch (u) {
      case 'Y':
        out += count <= 2 ? Num(year % 100, 2) : Num(year, 4);
        break;
      case 'M':
        if (last == 'H' && count <= 2)
          out += Num(minute, static_cast<int>(count));
        else if (count <= 2)
          out += Num(month, static_cast<int>(count));
        else
          out += count == 3 ? fs.ShortMonthNames[static_cast<size_t>(month - 1)]
                            : fs.LongMonthNames[static_cast<size_t>(month - 1)];
        break;
      case 'D':
        if (count <= 2)
          out += Num(day, static_cast<int>(count));
        else if (count == 3)
          out += fs.ShortDayNames[static_cast<size_t>(dow)];
        else if (count == 4)
          out += fs.LongDayNames[static_cast<size_t>(dow)];
        else if (depth < 2)
          AppendFormatted(out, count == 5 ? fs.ShortDateFormat : fs.LongDateFormat, ts, fs,
                          depth + 1);
        break;
      case 'H': {
        // Hours 0 and 12 both print as 12, and 13 prints as 1.
        int h = twelve ? (hour % 12 == 0 ? 12 : hour % 12) : hour;
        out += Num(h, count >= 2 ? 2 : 1);
        break;
      }
      case 'N':
        out += Num(minute, count >= 2 ? 2 : 1);
        break;
      case 'S':
        out += Num(second, count >= 2 ? 2 : 1);
        break;
      case 'Z':
        // One or two letters print the count unpadded: 7 ms is "7" with "z" and "007" with "zzz".
        out += Num(msec, count >= 3 ? 3 : 1);
        break;
      case 'T':
        if (depth < 2)
          AppendFormatted(out, count == 1 ? fs.ShortTimeFormat : fs.LongTimeFormat, ts, fs,
                          depth + 1);
        break;
      case 'C':
        if (depth < 2) {
          AppendFormatted(out, fs.ShortDateFormat, ts, fs, depth + 1);
          // At exact midnight the time is left out and only the date appears.
          if (ts.Time != 0) {
            out.push_back(' ');
            AppendFormatted(out, fs.LongTimeFormat, ts, fs, depth + 1);
          }
        }
        break;
      case 'A':
        if (StartsWithNoCase(f, i, "am/pm")) {
          // The marker is copied from the format itself, keeping its letter case: "AM/pm" at 15:00
          // prints "pm".
          out.append(f.substr(hour < 12 ? i : i + 3, 2));
          count = 5;
        } else if (StartsWithNoCase(f, i, "a/p")) {
          out.push_back(f[hour < 12 ? i : i + 2]);
          count = 3;
        } else if (StartsWithNoCase(f, i, "ampm")) {
          out += hour < 12 ? fs.TimeAMString : fs.TimePMString;
          count = 4;
        } else {
          out.push_back(c);
        }
        break;
      case '/':
        out.push_back(fs.DateSeparator);
        break;
      case ':':
        out.push_back(fs.TimeSeparator);
        break;
      case '"':
      case '\'': {
        size_t end = f.find(c, i + 1);
        // An unclosed quote runs to the end of the format, and the count is then cut back so that
        // i stops at the end.
        if (end == std::string_view::npos) end = f.size();
        out.append(f.substr(i + 1, end - i - 1));
        count = end + 1 - i;
        if (i + count > f.size()) count = f.size() - i;
        break;
      }
      default:
        // Other letters and characters stand for themselves.
        out.append(f.substr(i, count));
        break;
    }
    // Letters without a meaning count as well, so an unquoted "x" between "h" and "mm" turns the
    // minutes back into a month.
    if (u >= 'A' && u <= 'Z') last = u;
    i += count;
  }
}

}  // namespace

std::string FormatDateTime(std::string_view format, TTimeStamp ts, const TFormatSettings& fs) {
  std::string out;
  AppendFormatted(out, format, ts, fs, 0);
  return out;
}

}  // namespace peldan

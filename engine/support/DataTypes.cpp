/*
 * Gives names and byte sizes for the engine's data types, widens stored integers, and turns values
 * into literal text and back. Literal text is written in one form, with dashes, colons and a
 * decimal dot, whatever the engine's format settings are. The Try readers do the parsing and
 * report failure by their result; the raising readers and the literal validity checks are built on
 * them. A timestamp is split into date and time, so it reuses those routines in both directions.
 * The local checks near the end read the engine's own formats instead.
 */
#include "engine/support/DataTypes.h"

#include <cmath>
#include <cstring>

#include "engine/support/CodePage.h"
#include "engine/support/Conversions.h"
#include "engine/support/DateTime.h"
#include "engine/support/Locales.h"
#include "engine/support/Strings.h"
#include "engine/support/TextScan.h"

namespace peldan {

// The views point at string literals, so they stay valid for good. An unknown type gives an empty
// view.
std::string_view DataTypeName(int type) noexcept {
  switch (type) {
    case dtNull:
      return "NULL";
    case dtString:
      return "String";
    case dtDate:
      return "Date";
    case dtBlob:
      return "BLOB";
    case dtBoolean:
      return "Boolean";
    case dtSmallInt:
      return "SmallInt";
    case dtInteger:
      return "Integer";
    case dtFloat:
      return "Float";
    case dtBcd:
      return "BCD";
    case dtBytes:
      return "Bytes";
    case dtTime:
      return "Time";
    case dtTimestamp:
      return "Timestamp";
    case dtWord:
      return "Word";
    case dtVarBytes:
      return "VarBytes";
    case dtLargeInt:
      return "LargeInt";
    default:
      return {};
  }
}

// The subtype matters for strings alone. Types with a fixed size fall through to
// FixedDataTypeSize, so an unknown type gives 0 here too.
int DefaultDataTypeSize(int type, int subType) noexcept {
  switch (type) {
    case dtString:
      return subType == stWideChar ? 256 : subType == stGuid ? 39 : 513;
    case dtBlob:
    case dtBytes:
    case dtVarBytes:
      return 513;
    default:
      return FixedDataTypeSize(type);
  }
}

// Bytes taken by one stored value. 0 means that the type has no fixed size, as with dtString, or
// is unknown.
int FixedDataTypeSize(int type) noexcept {
  switch (type) {
    case dtDate:
    case dtInteger:
    case dtTime:
      return 4;
    case dtBoolean:
    case dtSmallInt:
    case dtWord:
      return 2;
    case dtFloat:
    case dtTimestamp:
    case dtLargeInt:
      return 8;
    case dtBcd:
      return 34;
    default:
      return 0;
  }
}

// Widens a stored integer to 64 bits, keeping its sign: the bytes FF FF give -1 as dtSmallInt but
// 65535 as dtWord. Null and non-integer types give 0, which a caller can't tell from a stored
// zero.
int64_t IntegerFromValue(int type, const void* value) noexcept {
  if (value == nullptr) return 0;
  switch (type) {
    case dtSmallInt: {
      int16_t v;
      // Copied rather than read through a cast pointer, since a value inside a record buffer need
      // not be aligned for its type.
      std::memcpy(&v, value, sizeof v);
      return v;
    }
    case dtInteger: {
      int32_t v;
      std::memcpy(&v, value, sizeof v);
      return v;
    }
    case dtWord: {
      uint16_t v;
      std::memcpy(&v, value, sizeof v);
      return v;
    }
    case dtLargeInt: {
      int64_t v;
      std::memcpy(&v, value, sizeof v);
      return v;
    }
    default:
      return 0;
  }
}

namespace {

using textscan::ParseInt;
using textscan::Raise;
using textscan::ReadOrRaise;
using textscan::Trim;
using textscan::TwelveHourToDay;

std::string TwoDigits(int v) {
  return PadLeft(std::to_string(v), 2, '0');
}

}  // namespace

std::string DateToLiteralText(int32_t date) {
  int y, m, d;
  DecodeDate(date, y, m, d);
  // The sign is put on after padding, so year -5 becomes -0005 and year 33 becomes 0033. Widening
  // before the negation keeps the lowest int from overflowing.
  std::string year = y < 0 ? "-" + PadLeft(std::to_string(-int64_t{y}), 4, '0')
                           : PadLeft(std::to_string(y), 4, '0');
  return year + "-" + TwoDigits(m) + "-" + TwoDigits(d);
}

std::string TimeToLiteralText(int32_t time, bool hours24) {
  int h, n, s, ms;
  DecodeTime(time, h, n, s, ms);
  // On the 12-hour clock hours 0 and 12 both show as 12, and 13 shows as 1; the suffix added at
  // the end tells them apart.
  int shown = hours24 ? h : (h % 12 == 0 ? 12 : h % 12);
  std::string out = TwoDigits(shown) + ":" + TwoDigits(n);
  if (s != 0) {
    out += ":" + TwoDigits(s);
    // The milliseconds are a plain count, not a decimal fraction: 5 ms is written as .5, and
    // TryLiteralTextToTime takes the digits after the dot as a count as well.
    if (ms != 0) out += "." + std::to_string(ms);
  }
  if (!hours24) out += h >= 12 ? " PM" : " AM";
  return out;
}

std::string TimestampToLiteralText(double timestamp, bool hours24) {
  TTimeStamp ts;
  // The parts in ts are used only once the split has succeeded; a number that is no valid
  // timestamp is reported with its own digits.
  if (!TryMSecsToTimeStamp(timestamp, ts)) {
    Raise("date and time", FloatToText(timestamp, '.'));
  }
  return DateToLiteralText(ts.Date) + " " + TimeToLiteralText(ts.Time, hours24);
}

std::string BooleanToLiteralText(bool value) {
  return value ? "True" : "False";
}

std::string FloatToLiteralText(double value) {
  // NaN and the infinities are refused here, so they never end up in literal text.
  if (!std::isfinite(value)) Raise("floating point value", FloatToText(value, '.'));
  return FloatToText(value, '.');
}

std::string CurrencyToLiteralText(TCurrency value) {
  return CurrencyToText(value, '.');
}

// Splits at the first two dashes: 2024-03-05 gives 2024, then 03 and 05. The parts are encoded
// only when all three parse, and TryEncodeDate decides whether they form a date.
bool TryLiteralTextToDate(std::string_view text, int32_t& date) noexcept {
  size_t a = text.find('-');
  if (a == std::string_view::npos) return false;
  std::string_view rest = text.substr(a + 1);
  size_t b = rest.find('-');
  if (b == std::string_view::npos) return false;
  int y, m, d;
  return ParseInt(text.substr(0, a), y) && ParseInt(rest.substr(0, b), m) &&
         ParseInt(rest.substr(b + 1), d) && TryEncodeDate(y, m, d, date);
}

bool TryLiteralTextToTime(std::string_view text, int32_t& time) noexcept {
  // Upper case lets the marker search below match am and pm in any case.
  std::string s = UpperCase(text);
  bool twelve = false, pm = false;
  if (size_t at = s.find("AM"); at != std::string::npos) {
    s.erase(at, 2);
    twelve = true;
  } else if (at = s.find("PM"); at != std::string::npos) {
    s.erase(at, 2);
    twelve = pm = true;
  }
  // Trimming has to follow the removal of the marker: "3:04 pm" has become "3:04 " by now, and the
  // blank would otherwise stay with the minutes.
  std::string_view t = Trim(s);
  size_t c1 = t.find(':');
  if (c1 == std::string_view::npos) return false;
  // Seconds and milliseconds may be missing from the text and then count as 0; hours and minutes
  // are required.
  int h, n, sec = 0, ms = 0;
  if (!ParseInt(t.substr(0, c1), h)) return false;
  std::string_view rest = t.substr(c1 + 1);
  size_t c2 = rest.find(':');
  if (c2 != std::string_view::npos) {
    if (!ParseInt(rest.substr(0, c2), n)) return false;
    std::string_view secs = rest.substr(c2 + 1);
    size_t dot = secs.find('.');
    if (dot != std::string_view::npos) {
      if (!ParseInt(secs.substr(0, dot), sec) || !ParseInt(secs.substr(dot + 1), ms)) return false;
    } else if (!ParseInt(secs, sec)) {
      return false;
    }
  } else if (!ParseInt(rest, n)) {
    return false;
  }
  // Done before encoding, so that TryEncodeTime gets an hour of the 24-hour day, such as 15 for 3
  // PM.
  if (twelve) h = TwelveHourToDay(h, pm);
  return TryEncodeTime(h, n, sec, ms, time);
}

bool TryLiteralTextToTimestamp(std::string_view text, double& timestamp) noexcept {
  // Defaults for the part the text leaves out: a date alone gets time 0, and a time alone gets the
  // date kDateDelta.
  TTimeStamp ts{kDateDelta, 0};
  // Only the first blank separates date from time, so in "2024-03-05 3:04 PM" the marker stays
  // with the time.
  size_t blank = text.find(' ');
  if (blank != std::string_view::npos) {
    if (!TryLiteralTextToDate(text.substr(0, blank), ts.Date) ||
        !TryLiteralTextToTime(text.substr(blank + 1), ts.Time))
      return false;
  } else if (text.find(':') != std::string_view::npos) {
    if (!TryLiteralTextToTime(text, ts.Time)) return false;
  } else if (!TryLiteralTextToDate(text, ts.Date)) {
    return false;
  }
  timestamp = TimeStampToMSecs(ts);
  return true;
}

bool TryLiteralTextToBoolean(std::string_view text, bool& value) noexcept {
  if (SameText(text, "TRUE")) {
    value = true;
    return true;
  }
  if (SameText(text, "FALSE")) {
    value = false;
    return true;
  }
  return false;
}

namespace {

// The number readers take one decimal separator, so the literal's dot is changed to the engine's:
// with a comma set, 1.5 is read as 1,5.
std::string DotsToSeparator(std::string_view text) {
  std::string s(text);
  char sep = EngineFormatSettings()->DecimalSeparator;
  for (char& c : s)
    if (c == '.') c = sep;
  return s;
}

}  // namespace

bool TryLiteralTextToFloat(std::string_view text, double& value) noexcept {
  // Building the changed copy can throw, and an exception leaving a noexcept function would end
  // the program.
  try {
    return TryTextToFloat(DotsToSeparator(text), value, EngineFormatSettings()->DecimalSeparator);
  } catch (...) {
    return false;
  }
}

bool TryLiteralTextToCurrency(std::string_view text, TCurrency& value) noexcept {
  try {
    return TryTextToCurrency(DotsToSeparator(text), value,
                             EngineFormatSettings()->DecimalSeparator);
  } catch (...) {
    return false;
  }
}

// The raising readers hand their Try counterpart to ReadOrRaise, together with the words that name
// the kind of value in the error.
int32_t LiteralTextToDate(std::string_view text) {
  return ReadOrRaise<int32_t>(text, "date", TryLiteralTextToDate);
}

int32_t LiteralTextToTime(std::string_view text) {
  return ReadOrRaise<int32_t>(text, "time", TryLiteralTextToTime);
}

double LiteralTextToTimestamp(std::string_view text) {
  return ReadOrRaise<double>(text, "date and time", TryLiteralTextToTimestamp);
}

bool LiteralTextToBoolean(std::string_view text) {
  return ReadOrRaise<bool>(text, "boolean", TryLiteralTextToBoolean);
}

double LiteralTextToFloat(std::string_view text) {
  return ReadOrRaise<double>(text, "floating point value", TryLiteralTextToFloat);
}

TCurrency LiteralTextToCurrency(std::string_view text) {
  return ReadOrRaise<TCurrency>(text, "floating point value", TryLiteralTextToCurrency);
}

// The literal checks run the real reader and drop the value, so a check can't drift from the
// conversion it stands for.
bool IsValidDateText(std::string_view text) noexcept {
  int32_t v;
  return TryLiteralTextToDate(text, v);
}
bool IsValidTimeText(std::string_view text) noexcept {
  int32_t v;
  return TryLiteralTextToTime(text, v);
}
bool IsValidTimestampText(std::string_view text) noexcept {
  double v;
  return TryLiteralTextToTimestamp(text, v);
}
bool IsValidBooleanText(std::string_view text) noexcept {
  bool v;
  return TryLiteralTextToBoolean(text, v);
}
bool IsValidFloatText(std::string_view text) noexcept {
  double v;
  return TryLiteralTextToFloat(text, v);
}
bool IsValidCurrencyText(std::string_view text) noexcept {
  TCurrency v;
  return TryLiteralTextToCurrency(text, v);
}

namespace {
// Parsing in 64 bits first lets a number too large for the narrow type be compared instead of
// wrapping: 40000 fails for SmallInt but passes for Word.
bool IntegerTextInRange(std::string_view text, int64_t low, int64_t high) {
  int64_t v;
  return TryParseInt64(text, v) && v >= low && v <= high;
}
}  // namespace

bool IsValidIntegerText(std::string_view text) noexcept {
  return IntegerTextInRange(text, INT32_MIN, INT32_MAX);
}
bool IsValidSmallIntText(std::string_view text) noexcept {
  return IntegerTextInRange(text, -32768, 32767);
}
bool IsValidWordText(std::string_view text) noexcept {
  return IntegerTextInRange(text, 0, 65535);
}
bool IsValidLargeIntText(std::string_view text) noexcept {
  int64_t v;
  return TryParseInt64(text, v);
}

bool IsValidLocalDateText(std::string_view text) noexcept {
  int32_t v;
  try {
    return TryTextToDateWithFormat(text, EngineFormatSettings()->ShortDateFormat, v);
  } catch (...) {
    return false;
  }
}

bool IsValidLocalTimeText(std::string_view text) noexcept {
  int32_t v;
  try {
    return TryTextToTimeWithFormat(text, EngineFormatSettings()->LongTimeFormat, v);
  } catch (...) {
    return false;
  }
}

bool IsValidLocalDateTimeText(std::string_view text) noexcept {
  // A date without a time is accepted as well; only when that fails is the text tried as date and
  // time.
  if (IsValidLocalDateText(text)) return true;
  TTimeStamp ts;
  try {
    // Both formats come from one settings object, held in a local while the reader works on views
    // of them.
    const auto snapshot = EngineFormatSettings();
    const TFormatSettings& fs = *snapshot;
    return TryTextToTimestampWithFormats(text, fs.ShortDateFormat, fs.LongTimeFormat, ts);
  } catch (...) {
    return false;
  }
}

std::string IntegerToText(int32_t value) {
  return std::to_string(value);
}

int32_t TextToInteger(std::string_view text) {
  int64_t v;
  // The range is tested before the cast, so 2147483648 raises instead of turning negative.
  if (!TryParseInt64(text, v) || v < INT32_MIN || v > INT32_MAX) Raise("integer value", text);
  return static_cast<int32_t>(v);
}

// Narrowed to double first, so digits beyond double precision are lost. Unlike literal text, the
// result uses the engine's decimal separator.
std::string FormatEngineFloat(long double value) {
  return FloatToText(static_cast<double>(value), EngineFormatSettings()->DecimalSeparator);
}

}  // namespace peldan

/*
 * Converts field values between text and their stored binary forms, and from one field type to
 * another. The readers with a caller's format reduce it to an order of parts and a separator, cut
 * the text accordingly and leave the range checks to the encoders; the variants without Try raise
 * instead of returning false. The in-place functions take the old value out of the buffer before
 * they write the new one over it, and report every failure as false because they must not throw.
 * ConvertFieldValue runs a Converter that chooses by source type, then by target type, and zeroes
 * the target when that fails.
 */
#include "engine/support/Conversions.h"

#include <cmath>
#include <cstring>

#include "engine/support/CodePage.h"
#include "engine/support/Keys.h"
#include "engine/support/TextScan.h"

namespace peldan {

namespace {

char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

using textscan::ParseInt;
using textscan::Raise;
using textscan::Trim;
using textscan::TwelveHourToDay;

std::string ReplaceChar(std::string_view text, char from, char to) {
  std::string s(text);
  for (char& c : s)
    if (c == from) c = to;
  return s;
}

// Cuts the next part off rest: up to the separator when it occurs, else up to a "." when
// allowed and present, else all of rest (which then stays for the next part).
std::string_view NextPart(std::string_view& rest, char sep, bool dotEndsPart) {
  // A sep of zero means the format had no separator. The dot is tried only once the separator no
  // longer occurs: "05.250" at the end of a time gives "05" and then "250".
  size_t at = sep ? rest.find(sep) : std::string_view::npos;
  if (at == std::string_view::npos && dotEndsPart) at = rest.find('.');
  // Since rest is not shortened here, a text with fewer parts than the format repeats its last
  // one.
  if (at == std::string_view::npos) return rest;
  std::string_view part = rest.substr(0, at);
  rest.remove_prefix(at + 1);
  return part;
}

// Zero-terminated text of a buffer, at most limit bytes.
std::string TextOf(const uint8_t* buffer, size_t limit) {
  auto p = reinterpret_cast<const char*>(buffer);
  // The limit bounds the search for the zero, so a buffer filled to its last byte without one is
  // still read within bounds.
  return std::string(p, strnlen(p, limit));
}

bool WriteText(uint8_t* buffer, size_t capacity, std::string_view text) {
  // Text that does not fit with its terminating zero is refused, not cut, and the buffer stays as
  // it was.
  if (text.size() + 1 > capacity) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = 0;
  return true;
}

// Copies bytes, so the buffer need not be aligned for T. One that is too small is not touched,
// here and in Write.
template <class T>
bool Read(const uint8_t* buffer, size_t capacity, T& v) {
  if (capacity < sizeof(T)) return false;
  std::memcpy(&v, buffer, sizeof(T));
  return true;
}

template <class T>
bool Write(uint8_t* buffer, size_t capacity, T v) {
  if (capacity < sizeof(T)) return false;
  std::memcpy(buffer, &v, sizeof(T));
  return true;
}

}  // namespace

// ---- readers in caller formats

bool TryTextToDateWithFormat(std::string_view text, std::string_view format, int32_t& date) {
  // Only the order of the letters and the first separator count: "dd/mm/yyyy" and "d/m/y" both
  // give D, M, Y and "/".
  char order[3] = {};
  int parts = 0;
  char sep = 0, prev = 0;
  for (char c : format) {
    char u = UpperAscii(c);
    if (u == 'D' || u == 'M' || u == 'Y') {
      // A run of one letter is one part; the bound keeps further runs out of the array.
      if (u != prev && parts < 3) order[parts++] = u;
      prev = u;
    } else if (c != ' ' && sep == 0) {
      sep = c;
    }
  }
  int values[3] = {0, 0, 0};  // day, month, year
  size_t yearLength = 0;
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    std::string_view part = NextPart(rest, sep, false);
    // Parts the format does not name are cut off but not read; their values stay 0.
    if (i >= parts) continue;
    int slot = order[i] == 'D' ? 0 : order[i] == 'M' ? 1 : 2;
    if (!ParseInt(part, values[slot])) return false;
    if (slot == 2) yearLength = part.size();
  }
  int year = values[2];
  // The length as written decides, so "0030" is the year 30 and "30" gets a century.
  if (yearLength < 3) {
    const int window = EngineFormatSettings()->TwoDigitYearCenturyWindow;
    // The pivot is the first year of the hundred that two digits can mean. With the current year
    // 2024 and a window of 50 it is 1974: "80" becomes 1980, while "30" becomes 1930, lies before
    // the pivot and moves to 2030. A window of 0 keeps the current century.
    const int pivot = CurrentYear() - window;
    year += pivot / 100 * 100;
    if (window > 0 && year < pivot) year += 100;
  }
  return TryEncodeDate(year, values[1], values[0], date);
}

bool TryTextToTimeWithFormat(std::string_view text, std::string_view format, int32_t& time) {
  char order[4] = {};
  int parts = 0;
  char sep = 0, prev = 0;
  bool twelve = false;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i], u = UpperAscii(c);
    // Tested before the part letters, and both characters are skipped; otherwise the M of the
    // marker in "HH:MM:SS AM" would be taken as a fourth part.
    if ((u == 'A' || u == 'P') && i + 1 < format.size() && UpperAscii(format[i + 1]) == 'M') {
      twelve = true;
      ++i;
    } else if (u == 'H' || u == 'M' || u == 'S' || u == 'Z') {
      if (u != prev && parts < 4) order[parts++] = u;
      prev = u;
    } else if (c != ' ' && sep == 0) {
      sep = c;
    }
  }
  int h = 0, n = 0, s = 0, ms = 0;
  bool pm = false;
  std::string_view rest = text;
  for (int i = 0; i < 4; ++i) {
    std::string part(NextPart(rest, sep, true));
    if (twelve) {
      // UpperCase keeps every byte's position, so an offset found in up is valid in part. The
      // marker is searched before the check against parts, so it counts even in a piece for which
      // the format has no letter.
      std::string up = UpperCase(part);
      if (size_t at = up.find("AM"); at != std::string::npos) {
        part = std::string(Trim(part.erase(at, 2)));
      } else if (at = up.find("PM"); at != std::string::npos) {
        part = std::string(Trim(part.erase(at, 2)));
        pm = true;
      }
    }
    if (i >= parts) continue;
    int* slot = order[i] == 'H' ? &h : order[i] == 'M' ? &n : order[i] == 'S' ? &s : &ms;
    if (!ParseInt(part, *slot)) return false;
  }
  // Done after the loop because the marker usually follows the last part, when the hour has long
  // been read.
  if (twelve) h = TwelveHourToDay(h, pm);
  return TryEncodeTime(h, n, s, ms, time);
}

bool TryTextToTimestampWithFormats(std::string_view text, std::string_view dateFormat,
                                   std::string_view timeFormat, TTimeStamp& ts) {
  // The first blank divides the halves, so the date cannot contain one but the time can, as in
  // "1:05 PM".
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return false;
  std::string_view datePart = text.substr(0, blank), timePart = text.substr(blank + 1);
  if (datePart.empty() || timePart.empty() || dateFormat.empty() || timeFormat.empty())
    return false;
  // The date is already stored when the time half fails, so ts is valid only when the result is
  // true.
  return TryTextToDateWithFormat(datePart, dateFormat, ts.Date) &&
         TryTextToTimeWithFormat(timePart, timeFormat, ts.Time);
}

TDateTime TextToDateWithFormat(std::string_view text, std::string_view format) {
  int32_t date;
  // Raise must not return, as date is unset after a failed read; the other raising readers depend
  // on it too.
  if (!TryTextToDateWithFormat(text, format, date)) Raise("date", text);
  return TimeStampToDateTime({date, 0});
}

TDateTime TextToTimeWithFormat(std::string_view text, std::string_view format) {
  int32_t time;
  if (!TryTextToTimeWithFormat(text, format, time)) Raise("time", text);
  // A time without a date is put on the fixed day kDateDelta, the same day DateTimeValueToText
  // uses to format one.
  return TimeStampToDateTime({kDateDelta, time});
}

TDateTime TextToTimestampWithFormats(std::string_view text, std::string_view dateFormat,
                                     std::string_view timeFormat) {
  size_t blank = text.find(' ');
  if (blank == 0 || blank == std::string_view::npos || blank + 1 == text.size() ||
      dateFormat.empty() || timeFormat.empty())
    Raise("date and time", text);
  // Each half raises its own message, as the date and time readers do.
  TDateTime date = TextToDateWithFormat(text.substr(0, blank), dateFormat);
  TDateTime time = TextToTimeWithFormat(text.substr(blank + 1), timeFormat);
  // The halves are joined as whole days and milliseconds: the day comes from one, the time from
  // the other, and the filler in each is dropped.
  TTimeStamp d, t;
  TryDateTimeToTimeStamp(date, d);
  TryDateTimeToTimeStamp(time, t);
  return TimeStampToDateTime({d.Date, t.Time});
}

// ---- numbers with a caller separator

double TextToFloatWithSeparator(std::string_view text, char separator) {
  const char sep = EngineFormatSettings()->DecimalSeparator;
  double v;
  // The caller's separator is turned into the engine's before parsing. The engine's own is not
  // removed, so with "," from the caller and "." in the engine both "1,5" and "1.5" reach the
  // parser as "1.5".
  if (!TryTextToFloat(ReplaceChar(text, separator, sep), v, sep))
    Raise("floating point value", text);
  return v;
}

TCurrency TextToCurrencyWithSeparator(std::string_view text, char separator) {
  const char sep = EngineFormatSettings()->DecimalSeparator;
  TCurrency v;
  if (!TryTextToCurrency(ReplaceChar(text, separator, sep), v, sep))
    Raise("floating point value", text);
  return v;
}

std::string FloatToTextWithSeparator(double value, char separator) {
  return FloatToText(value, separator);
}

std::string CurrencyToTextWithSeparator(TCurrency value, char separator) {
  return CurrencyToText(value, separator);
}

// ---- in-place conversions of stored values

bool LiteralTextToStoredValue(uint8_t* buffer, size_t capacity, int type) noexcept {
  if (buffer == nullptr) return false;
  try {
    // A copy, because the result is written over the text. On false the buffer still holds the
    // text, as Write checks the capacity first.
    std::string text = TextOf(buffer, capacity);
    switch (type) {
      case dtDate: {
        int32_t v;
        return TryLiteralTextToDate(text, v) && Write(buffer, capacity, v);
      }
      case dtTime: {
        int32_t v;
        return TryLiteralTextToTime(text, v) && Write(buffer, capacity, v);
      }
      case dtTimestamp: {
        double v;
        return TryLiteralTextToTimestamp(text, v) && Write(buffer, capacity, v);
      }
      default:
        // Types without a date or time form are left alone and count as converted.
        return true;
    }
  } catch (...) {
    // Nothing may leave a noexcept function, not even a failed allocation, or the process would
    // end.
    return false;
  }
}

bool TextToDateTimeValue(uint8_t* buffer, size_t capacity, int type, std::string_view dateFormat,
                         std::string_view timeFormat) noexcept {
  if (buffer == nullptr) return false;
  try {
    std::string text = TextOf(buffer, capacity);
    switch (type) {
      case dtDate: {
        int32_t v;
        return TryTextToDateWithFormat(text, dateFormat, v) && Write(buffer, capacity, v);
      }
      case dtTime: {
        int32_t v;
        return TryTextToTimeWithFormat(text, timeFormat, v) && Write(buffer, capacity, v);
      }
      case dtTimestamp: {
        TTimeStamp ts;
        // A stored timestamp is a double counting milliseconds, unlike the day serial that the
        // TDateTime readers return.
        return TryTextToTimestampWithFormats(text, dateFormat, timeFormat, ts) &&
               Write(buffer, capacity, TimeStampToMSecs(ts));
      }
      default:
        return true;
    }
  } catch (...) {
    return false;
  }
}

bool DateTimeValueToText(uint8_t* buffer, size_t capacity, int type, std::string_view dateFormat,
                         std::string_view timeFormat) noexcept {
  if (buffer == nullptr) return false;
  try {
    // Kept in a local because fs refers to what it points to, and so that both halves of a
    // timestamp use the same settings.
    const auto snapshot = EngineFormatSettings();
    const TFormatSettings& fs = *snapshot;
    std::string text;
    switch (type) {
      case dtDate: {
        int32_t v;
        if (!Read(buffer, capacity, v)) return false;
        text = FormatDateTime(dateFormat, {v, 0}, fs);
        break;
      }
      case dtTime: {
        int32_t v;
        if (!Read(buffer, capacity, v)) return false;
        text = FormatDateTime(timeFormat, {kDateDelta, v}, fs);
        break;
      }
      case dtTimestamp: {
        double v;
        TTimeStamp ts;
        if (!Read(buffer, capacity, v) || !TryMSecsToTimeStamp(v, ts)) return false;
        text = FormatDateTime(dateFormat, ts, fs) + " " + FormatDateTime(timeFormat, ts, fs);
        break;
      }
      default:
        return true;
    }
    // Capacity must cover the text, not just the value: a date takes 4 bytes stored but 11 as ten
    // characters and a zero. If it is short, the stored value remains.
    return WriteText(buffer, capacity, text);
  } catch (...) {
    return false;
  }
}

bool TextToNumberValue(uint8_t* buffer, size_t capacity, int type, int decimals,
                       char separator) noexcept {
  if (buffer == nullptr) return false;
  try {
    std::string text = TextOf(buffer, capacity);
    const char sep = EngineFormatSettings()->DecimalSeparator;
    if (type == dtFloat) {
      double v;
      return TryTextToFloat(ReplaceChar(text, separator, sep), v, sep) &&
             Write(buffer, capacity, v);
    }
    if (type == dtBcd) {
      // The number passes through TCurrency, which keeps four decimals, before it is packed with
      // the decimals asked for.
      TCurrency c;
      if (capacity < sizeof(TBcd) || !TryTextToCurrency(ReplaceChar(text, separator, sep), c, sep))
        return false;
      TBcd bcd;
      CurrencyToBcd(decimals, bcd, c);
      return Write(buffer, capacity, bcd);
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool NumberValueToText(uint8_t* buffer, size_t capacity, int type, char separator) noexcept {
  if (buffer == nullptr) return false;
  try {
    if (type == dtFloat) {
      double v;
      return Read(buffer, capacity, v) &&
             WriteText(buffer, capacity, FloatToTextWithSeparator(v, separator));
    }
    if (type == dtBcd) {
      TBcd bcd;
      TCurrency c;
      // A BCD value outside the currency range fails here, before anything is written.
      return Read(buffer, capacity, bcd) && TryBcdToCurrency(bcd, c) &&
             WriteText(buffer, capacity, CurrencyToTextWithSeparator(c, separator));
    }
    return true;
  } catch (...) {
    return false;
  }
}

// ---- ConvertFieldValue

namespace {

// One conversion in one buffer. Run checks that the source value lies within the buffer and
// chooses a From method, which reads the value into a local and then writes the target's form over
// it. False can come at any stage, and the caller then has to call ZeroTarget. The buffer must not
// be null.
class Converter {
 public:
  Converter(int sourceType, uint16_t sourceSize, int sourceScale, int targetType,
            uint16_t targetSize, int targetScale, uint8_t* buffer, size_t capacity)
      : st_(sourceType),
        ss_(sourceSize),
        sscale_(sourceScale),
        tt_(targetType),
        ts_(targetSize),
        tscale_(targetScale),
        buf_(buffer),
        cap_(capacity) {}

  bool Run() {
    if (st_ == dtBytes || st_ == dtVarBytes) {
      if (tt_ == dtBlob) return false;
      // The bytes stay and are taken as the target's; a longer value loses its last byte
      // of the target's size to the terminating zero.
      if (ss_ > ts_ && ts_ >= 1 && static_cast<size_t>(ts_ - 1) < cap_) buf_[ts_ - 1] = 0;
      return true;
    }
    const int need = SourceValueSize();
    if (need < 0) return true;  // BLOBs and the codes without values stay as they are
    // Text has a need of 0 and always passes; its reader limits itself to the capacity.
    if (cap_ < static_cast<size_t>(need)) return false;
    // Any value taken as bytes keeps its own bytes.
    if (tt_ == dtBytes || tt_ == dtVarBytes) return ToBytes();
    switch (st_) {
      case dtString:
        return FromString();
      case dtDate:
        return FromDate();
      case dtTime:
        return FromTime();
      case dtTimestamp:
        return FromTimestamp();
      case dtBoolean:
        return FromBoolean();
      case dtFloat:
        return FromFloat();
      case dtBcd:
        return FromBcd();
      default:  // the integer codes
        // IntegerFromValue is given no capacity, so the check against the source size above has to
        // come first.
        return FromInteger(IntegerFromValue(st_, buf_));
    }
  }

  // Clears no more than the target's declared size; buffer bytes beyond it keep their content.
  void ZeroTarget() { std::memset(buf_, 0, TargetCapacity()); }

 private:
  // Bounds text and byte results by the declared size as well as the real buffer. Fixed-size
  // results are checked against the buffer alone.
  size_t TargetCapacity() const { return ts_ < cap_ ? ts_ : cap_; }

  // Bytes the stored source value takes: 0 for text, read up to its terminating zero; -1 for
  // the codes that have no value to convert.
  int SourceValueSize() const {
    switch (st_) {
      case dtDate:
      case dtTime:
      case dtInteger:
        return 4;
      case dtTimestamp:
      case dtFloat:
      case dtLargeInt:
        return 8;
      case dtBoolean:
      case dtSmallInt:
      case dtWord:
        return 2;
      case dtBcd:
        return sizeof(TBcd);
      case dtString:
        return 0;
      default:
        return -1;
    }
  }

  bool PutText(std::string_view text) {
    // A number that does not fit fails instead of losing digits: "12345" needs a target of 6
    // bytes.
    if (!WriteText(buf_, TargetCapacity(), text)) return false;
    // Clears everything after the text, so that no bytes of the old value remain in the field.
    std::memset(buf_ + text.size(), 0, TargetCapacity() - text.size());
    return true;
  }

  // Keeps the value's bytes; a wider target gets zeros after them.
  bool ToBytes() {
    size_t end = TargetCapacity();
    // Goes by the source size the caller declared: 4 bytes into a target of 10 get 6 zeros. A
    // narrower target needs no work, as its bytes are already in place.
    if (end > ss_) std::memset(buf_ + ss_, 0, end - ss_);
    return true;
  }

  bool PutCurrencyAsBcd(TCurrency c) {
    TBcd bcd;
    CurrencyToBcd(tscale_, bcd, c);
    return Write(buf_, cap_, bcd);
  }

  // Integer results: a value outside the target's range does not convert.
  bool PutInteger(int64_t v) {
    switch (tt_) {
      case dtSmallInt:
        // The range is checked before the cast, which would wrap silently: 40000 fails as
        // dtSmallInt but passes as dtWord.
        return v >= INT16_MIN && v <= INT16_MAX && Write(buf_, cap_, static_cast<int16_t>(v));
      case dtInteger:
        return v >= INT32_MIN && v <= INT32_MAX && Write(buf_, cap_, static_cast<int32_t>(v));
      case dtWord:
        return v >= 0 && v <= UINT16_MAX && Write(buf_, cap_, static_cast<uint16_t>(v));
      case dtLargeInt:
        return Write(buf_, cap_, v);
      default:
        return false;
    }
  }

  bool FromString() {
    // A declared size of 0, or one not below the capacity, lets the text run to the end of the
    // buffer.
    std::string text = TextOf(buf_, ss_ && ss_ < cap_ ? ss_ : cap_);
    switch (tt_) {
      case dtDate: {
        int32_t v;
        return TryLiteralTextToDate(text, v) && Write(buf_, cap_, v);
      }
      case dtTime: {
        int32_t v;
        return TryLiteralTextToTime(text, v) && Write(buf_, cap_, v);
      }
      case dtTimestamp: {
        double v;
        return TryLiteralTextToTimestamp(text, v) && Write(buf_, cap_, v);
      }
      case dtBoolean: {
        bool v;
        // Booleans are stored in two bytes, hence the widening before the write.
        return TryLiteralTextToBoolean(text, v) && Write(buf_, cap_, uint16_t{v});
      }
      case dtSmallInt:
      case dtInteger:
      case dtWord:
      case dtLargeInt: {
        int64_t v;
        return TryParseInt64(text, v) && PutInteger(v);
      }
      case dtFloat: {
        double v;
        return TryLiteralTextToFloat(text, v) && Write(buf_, cap_, v);
      }
      case dtBcd: {
        TCurrency c;
        return TryTextToCurrency(text, c, EngineFormatSettings()->DecimalSeparator) &&
               PutCurrencyAsBcd(c);
      }
      default:
        return false;
    }
  }

  bool FromDate() {
    int32_t d;
    if (!Read(buf_, cap_, d)) return false;
    switch (tt_) {
      case dtString:
        return PutText(DateToLiteralText(d));
      case dtTimestamp:
        // Midnight of that day. The cast comes before the multiplication because the milliseconds
        // of present-day dates far exceed 32 bits.
        return Write(buf_, cap_, static_cast<double>(d) * kMSecsPerDay);
      default:
        return false;
    }
  }

  bool FromTime() {
    int32_t t;
    if (!Read(buf_, cap_, t)) return false;
    switch (tt_) {
      case dtString:
        return PutText(TimeToLiteralText(t, true));
      case dtTimestamp:
        // A time has no date of its own, so it gets today's, and the result depends on the day of
        // the call.
        return Write(buf_, cap_, TimeStampToMSecs({TodayDayNumber(), 0}) + t);
      default:
        return false;
    }
  }

  bool FromTimestamp() {
    double v;
    TTimeStamp ts;
    if (!Read(buf_, cap_, v)) return false;
    // Checked for every target, so a count outside the timestamp range does not become text
    // either.
    if (!TryMSecsToTimeStamp(v, ts)) return false;
    switch (tt_) {
      case dtString:
        return PutText(TimestampToLiteralText(v, true));
      case dtDate:
        return Write(buf_, cap_, ts.Date);
      case dtTime:
        return Write(buf_, cap_, ts.Time);
      default:
        return false;
    }
  }

  bool FromBoolean() {
    uint16_t w;
    if (!Read(buf_, cap_, w)) return false;
    // Any non-zero word is true and converts as 1, whatever its bits were.
    const bool b = w != 0;
    switch (tt_) {
      case dtString:
        return PutText(BooleanToLiteralText(b));
      case dtSmallInt:
      case dtInteger:
      case dtWord:
      case dtLargeInt:
        return PutInteger(b ? 1 : 0);
      case dtFloat:
        return Write(buf_, cap_, b ? 1.0 : 0.0);
      case dtBcd:
        // A currency value is an integer scaled by kCurrencyScale, so the scale itself stands for
        // one.
        return PutCurrencyAsBcd(b ? kCurrencyScale : 0);
      default:
        return false;
    }
  }

  bool FromInteger(int64_t v) {
    switch (tt_) {
      case dtString:
        return PutText(std::to_string(v));
      case dtBoolean:
        return Write(buf_, cap_, uint16_t{v != 0});
      case dtSmallInt:
      case dtInteger:
      case dtWord:
      case dtLargeInt:
        return PutInteger(v);
      case dtFloat:
        return Write(buf_, cap_, static_cast<double>(v));
      case dtBcd: {
        // Tested by division because the product could overflow: with four decimals,
        // 922337203685477 is the largest integer that passes.
        if (v > INT64_MAX / kCurrencyScale || v < INT64_MIN / kCurrencyScale) return false;
        return PutCurrencyAsBcd(v * kCurrencyScale);
      }
      default:
        return false;
    }
  }

  bool FromFloat() {
    double f;
    if (!Read(buf_, cap_, f)) return false;
    switch (tt_) {
      case dtString:
        return PutText(FloatToLiteralText(f));
      case dtBoolean:
        // NaN compares unequal to 0 and would count as true without the second test.
        return Write(buf_, cap_, uint16_t{f != 0 && !std::isnan(f)});
      case dtSmallInt:
      case dtInteger:
      case dtWord:
      case dtLargeInt: {
        // The fraction is dropped toward zero, so -2.7 gives -2.
        double t = std::trunc(f);
        // Written as a negated range so that NaN fails too. The upper bound is exclusive because
        // 2^63 itself does not fit, and a cast from outside the range is undefined.
        if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return false;
        return PutInteger(static_cast<int64_t>(t));
      }
      // For example 0.03125 scales to 312.5, is rounded to 312 and is stored as 0.0312 if the
      // target scale keeps four decimals.
      case dtBcd: {
        // Rounded to four decimals, halves to even.
        long double scaled = std::nearbyint(static_cast<long double>(f) * kCurrencyScale);
        if (!(scaled >= -9223372036854775808.0L && scaled < 9223372036854775808.0L)) return false;
        return PutCurrencyAsBcd(static_cast<TCurrency>(scaled));
      }
      default:
        return false;
    }
  }

  bool FromBcd() {
    TBcd bcd;
    TCurrency c;
    if (!Read(buf_, cap_, bcd)) return false;
    if (!TryBcdToCurrency(bcd, c)) return false;
    switch (tt_) {
      case dtString:
        // The source's scale sets the decimals shown, as a text target has none of its own.
        return PutText(CurrencyToFixedText(c, sscale_, EngineFormatSettings()->DecimalSeparator));
      case dtBoolean:
        return Write(buf_, cap_, uint16_t{c != 0});
      case dtSmallInt:
      case dtInteger:
      case dtWord:
      case dtLargeInt:
        // Integer division cuts toward zero: 2.75 is held as 27500 and gives 2.
        return PutInteger(c / kCurrencyScale);
      case dtFloat:
        // Divided as long double so that, where that type is wider, a large c is rounded once and
        // not twice.
        return Write(buf_, cap_, static_cast<double>(static_cast<long double>(c) / kCurrencyScale));
      default:
        return false;
    }
  }

  // The first letter tells source (s) from target (t), each with type, size and scale. The buffer
  // belongs to the caller.
  int st_;
  size_t ss_;
  int sscale_;
  int tt_;
  size_t ts_;
  int tscale_;
  uint8_t* buf_;
  size_t cap_;
};

}  // namespace

// Converts in place and returns false when the value has no form in the target type; the target's
// bytes are then zero. Equal types, and source codes above dtLargeInt, return true with the buffer
// unchanged, except for text too long for its target.
bool ConvertFieldValue(int sourceType, uint16_t sourceSize, int sourceScale, int targetType,
                       uint16_t targetSize, int targetScale, uint8_t* buffer,
                       size_t bufferSize) noexcept {
  if (buffer == nullptr) return false;
  if (sourceType == targetType) {
    if (sourceType == dtString && targetSize >= 1) {
      size_t limit = targetSize < bufferSize ? targetSize : bufferSize;
      auto text = reinterpret_cast<char*>(buffer);
      size_t len = strnlen(text, limit);
      // The target size includes the terminating zero. Two double-byte characters in a target of 4
      // have length 4; the cut to width 3 keeps 2 bytes, and the rest is zeroed.
      if (len >= targetSize) {
        // Cut to the target without splitting a double-byte character.
        size_t keep = CutToByteWidth({text, len}, targetSize - 1u);
        std::memset(buffer + keep, 0, limit - keep);
      }
    }
    return true;
  }
  if (sourceType > dtLargeInt) return true;
  Converter c(sourceType, sourceSize, sourceScale, targetType, targetSize, targetScale, buffer,
              bufferSize);
  bool ok = false;
  try {
    ok = c.Run();
  } catch (...) {
    ok = false;
  }
  // After a failure the buffer still holds the source's bytes, which would otherwise be read as a
  // value of the target type.
  if (!ok) c.ZeroTarget();
  return ok;
}

}  // namespace peldan

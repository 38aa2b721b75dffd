/*
 * Tests conversions that happen in place: a test puts a source value at the start of a shared byte
 * buffer, the call overwrites it with the target form, and the test reads the same bytes back in
 * the target type. Input and output share memory, so a case needs a fresh value unless it goes on
 * from the previous result. The engine clock is fixed for each test, as some results depend on
 * today's date. The last two tests cover readers and writers that take explicit formats or
 * separators; format settings are replaced only inside scoped blocks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/support/Conversions.h"
#include "engine/support/Keys.h"
#include "engine/support/tests/DateTestSupport.h"

namespace peldan {
namespace {

using testing_dates::Day;
using testing_dates::Ms;

// A value buffer as the callers keep it: large enough for any value of the test.
class ConversionsTest : public ::testing::Test {
 protected:
  // The clock stands at 14 December 2026, 09:00. A Time turned into a Timestamp takes its day from
  // here, so 08:30 must come out as that day at 08:30, whatever day the test runs.
  void SetUp() override {
    SetEngineClock([] { return TimeStampToDateTime({Day(2026, 12, 14), Ms(9, 0)}); });
  }
  void TearDown() override { SetEngineClock(nullptr); }

  // The fill is not zero, so a target that must be zeroed cannot pass by chance. It is set once
  // per test; later cases see the bytes left by earlier ones.
  std::vector<uint8_t> buf = std::vector<uint8_t>(64, 0xEE);

  // The width written is that of the argument's type, not of the field type named later in
  // Convert. Literals therefore need a cast or braces, as in Put(int32_t{7}) for a 4-byte Integer
  // source.
  template <class T>
  void Put(T v) {
    std::memcpy(buf.data(), &v, sizeof v);
  }
  // The terminating zero is copied too, since it ends the source text; older bytes may remain
  // behind it.
  void PutText(const char* s) { std::memcpy(buf.data(), s, std::strlen(s) + 1); }
  // Copying out avoids reading the byte buffer through a pointer of another type.
  template <class T>
  T Get() const {
    T v;
    std::memcpy(&v, buf.data(), sizeof v);
    return v;
  }
  // Reads up to the first zero, so it is meaningful only when the buffer holds a terminated text.
  std::string Text() const { return reinterpret_cast<const char*>(buf.data()); }
  // Expected values are in ten-thousandths: 12.5 is 125000, whatever scale the BCD has.
  TCurrency Bcd() const { return BcdToCurrency(Get<TBcd>()); }
  // Takes type, size and scale of the source, then the same for the target. The whole 64-byte
  // buffer is passed as the room available, so cases about a short buffer call ConvertFieldValue
  // directly.
  bool Convert(int st, int ss, int sscale, int tt, int ts, int tscale) {
    return ConvertFieldValue(st, static_cast<uint16_t>(ss), sscale, tt, static_cast<uint16_t>(ts),
                             tscale, buf.data(), buf.size());
  }
  // Looks at the first n bytes only, so n must be the size of the target.
  bool TargetZero(size_t n) const {
    for (size_t i = 0; i < n; ++i)
      if (buf[i] != 0) return false;
    return true;
  }
};

// An integer that does not fit the target is refused, not cut, and the target becomes zero.
TEST_F(ConversionsTest, IntegerTargets) {
  // In rows with ok false, out is 0 because the failed target is read back as well.
  struct Row {
    int st, ss;
    int64_t in;
    int tt, ts;
    bool ok;
    int64_t out;
  } rows[] = {
      {dtInteger, 4, 1000, dtSmallInt, 2, true, 1000},
      {dtInteger, 4, 70000, dtSmallInt, 2, false, 0},  // would keep the low bytes: 4464
      {dtInteger, 4, -1, dtWord, 2, false, 0},
      {dtInteger, 4, 65535, dtWord, 2, true, 65535},
      {dtWord, 2, 65535, dtSmallInt, 2, false, 0},
      {dtWord, 2, 65535, dtInteger, 4, true, 65535},
      {dtSmallInt, 2, -5, dtLargeInt, 8, true, -5},
      {dtSmallInt, 2, -5, dtWord, 2, false, 0},
      {dtLargeInt, 8, int64_t{1} << 31, dtInteger, 4, false, 0},
      {dtLargeInt, 8, -(int64_t{1} << 31), dtInteger, 4, true, -(int64_t{1} << 31)},
  };
  for (const auto& r : rows) {
    // Without the refill, zeros left by the row before could satisfy the check on a failed
    // conversion.
    std::fill(buf.begin(), buf.end(), 0xEE);
    // The source must be stored in exactly the width its type has, or the conversion would read
    // stray fill bytes.
    switch (r.st) {
      case dtSmallInt:
        Put(static_cast<int16_t>(r.in));
        break;
      case dtWord:
        Put(static_cast<uint16_t>(r.in));
        break;
      case dtInteger:
        Put(static_cast<int32_t>(r.in));
        break;
      default:
        Put(r.in);
    }
    EXPECT_EQ(Convert(r.st, r.ss, 0, r.tt, r.ts, 0), r.ok) << r.in << " to " << r.tt;
    // Reads by target type, so one expectation serves 2, 4 and 8 byte targets and keeps Word
    // unsigned: FF FF is 65535, not -1.
    EXPECT_EQ(IntegerFromValue(r.tt, buf.data()), r.out) << r.in << " to " << r.tt;
    if (!r.ok) {
      EXPECT_TRUE(TargetZero(static_cast<size_t>(r.ts)));
    }
  }
  // The fraction is dropped towards zero; rounding down would give -3.
  Put(-2.7);
  EXPECT_TRUE(Convert(dtFloat, 8, 0, dtInteger, 4, 0));
  EXPECT_EQ(Get<int32_t>(), -2);
  Put(1e30);
  EXPECT_FALSE(Convert(dtFloat, 8, 0, dtLargeInt, 8, 0));
  EXPECT_EQ(Get<int64_t>(), 0);
  Put(std::nan(""));
  EXPECT_FALSE(Convert(dtFloat, 8, 0, dtInteger, 4, 0));
  // The range check applies to a Float source too: 40000 is above 32767.
  Put(40000.9);
  EXPECT_FALSE(Convert(dtFloat, 8, 0, dtSmallInt, 2, 0));
  TBcd bcd;
  // The rounding is done when the BCD is built. Dropping the fraction of -9.9999 directly would
  // give -9.
  CurrencyToBcd(2, bcd, -99999);  // -9.9999 -> -10.00 at two places
  Put(bcd);
  EXPECT_TRUE(Convert(dtBcd, 34, 2, dtInteger, 4, 0));
  EXPECT_EQ(Get<int32_t>(), -10);
}

// Text is parsed by the rules of the target type. Separators matter for BCD but not for Float, and
// a failure zeroes the target.
TEST_F(ConversionsTest, StringSources) {
  {
    // The settings hold only to the end of this block; the cases after it run with the earlier
    // ones.
    TScopedFormatSettings comma([] {
      TFormatSettings fs;
      fs.DecimalSeparator = ',';
      return fs;
    }());
    // BCD follows the decimal separator in force, so the point is refused here and the comma
    // accepted.
    PutText("12.5");
    EXPECT_FALSE(Convert(dtString, 21, 0, dtBcd, 34, 2));
    EXPECT_TRUE(TargetZero(34));
    PutText("12,5");
    EXPECT_TRUE(Convert(dtString, 21, 0, dtBcd, 34, 2));
    // For a positive value this byte equals the target scale, 2.
    EXPECT_EQ(Get<TBcd>().SignSpecialPlaces, 2);
    EXPECT_EQ(Bcd(), 125000);
    PutText("1.5");  // Float reads the literal form, whatever the separator
    EXPECT_TRUE(Convert(dtString, 21, 0, dtFloat, 8, 0));
    EXPECT_EQ(Get<double>(), 1.5);
  }
  PutText("abc");
  EXPECT_FALSE(Convert(dtString, 21, 0, dtInteger, 4, 0));
  EXPECT_EQ(Get<int32_t>(), 0);
  // The text is put again because the failed conversion before has zeroed its first bytes.
  PutText("abc");
  EXPECT_FALSE(Convert(dtString, 21, 0, dtBlob, 8, 0));
  EXPECT_TRUE(TargetZero(8));
  PutText("-32768");
  EXPECT_TRUE(Convert(dtString, 21, 0, dtSmallInt, 2, 0));
  EXPECT_EQ(Get<int16_t>(), -32768);
  // The number is well formed but too large for SmallInt; parsing alone is not enough.
  PutText("70000");
  EXPECT_FALSE(Convert(dtString, 21, 0, dtSmallInt, 2, 0));
  PutText("TrUe");
  EXPECT_TRUE(Convert(dtString, 21, 0, dtBoolean, 2, 0));
  EXPECT_EQ(Get<uint16_t>(), 1);
  PutText("2007-03-09");
  EXPECT_TRUE(Convert(dtString, 21, 0, dtDate, 4, 0));
  EXPECT_EQ(Get<int32_t>(), Day(2007, 3, 9));
  PutText("2007-02-30");
  EXPECT_FALSE(Convert(dtString, 21, 0, dtDate, 4, 0));
  PutText("2007-03-09 13:45");
  EXPECT_TRUE(Convert(dtString, 21, 0, dtTimestamp, 8, 0));
  EXPECT_EQ(Get<double>(), TimeStampToMSecs({Day(2007, 3, 9), Ms(13, 45)}));
  PutText("ab");
  EXPECT_TRUE(Convert(dtString, 3, 0, dtBytes, 6, 0));  // copied, the rest zeroed
  EXPECT_EQ(std::memcmp(buf.data(), "ab\0\0\0\0", 6), 0);

  // String to a shorter String: cut, never inside a double-byte character.
  PutText("abcdef");
  // The target size counts the terminating zero, so 4 leaves room for three characters.
  EXPECT_TRUE(Convert(dtString, 7, 0, dtString, 4, 0));
  EXPECT_EQ(Text(), "abc");
  // Three bytes of room would end between 83 and 5C, so the whole pair is dropped and two bytes
  // remain.
  PutText("ab\x83\x5C");
  EXPECT_TRUE(Convert(dtString, 5, 0, dtString, 4, 0));
  EXPECT_EQ(Text(), "ab");
}

TEST_F(ConversionsTest, DateAndTimeSources) {
  Put(Ms(8, 30));
  EXPECT_TRUE(Convert(dtTime, 4, 0, dtTimestamp, 8, 0));
  EXPECT_EQ(Get<double>(), TimeStampToMSecs({Day(2026, 12, 14), Ms(8, 30)}));  // today
  // Milliseconds are written as a plain number without leading zeros: 5 ms gives ".5", not ".005".
  Put(TimeStampToMSecs({Day(2007, 3, 9), Ms(13, 45, 10, 5)}));
  EXPECT_TRUE(Convert(dtTimestamp, 8, 0, dtString, 25, 0));
  EXPECT_EQ(Text(), "2007-03-09 13:45:10.5");
  // 5.6 ms becomes 6; cutting the fraction would give 5.
  Put(TimeStampToMSecs({Day(2007, 3, 9), Ms(13, 45, 10, 5)}) + 0.6);
  EXPECT_TRUE(Convert(dtTimestamp, 8, 0, dtTime, 4, 0));
  EXPECT_EQ(Get<int32_t>(), Ms(13, 45, 10, 6));  // rounded
  Put(TimeStampToMSecs({Day(2007, 3, 9), Ms(13, 45)}));
  EXPECT_TRUE(Convert(dtTimestamp, 8, 0, dtDate, 4, 0));
  EXPECT_EQ(Get<int32_t>(), Day(2007, 3, 9));
  // A negative stamp is no date and is refused instead of being written.
  Put(-5.0);
  EXPECT_FALSE(Convert(dtTimestamp, 8, 0, dtString, 25, 0));
  Put(Day(2007, 3, 9));
  EXPECT_TRUE(Convert(dtDate, 4, 0, dtTimestamp, 8, 0));
  EXPECT_EQ(Get<double>(), TimeStampToMSecs({Day(2007, 3, 9), 0}));
  Put(Day(2007, 3, 9));
  // Ten characters and the zero need exactly 11 bytes.
  EXPECT_TRUE(Convert(dtDate, 4, 0, dtString, 11, 0));
  EXPECT_EQ(Text(), "2007-03-09");
  Put(Day(2007, 3, 9));
  EXPECT_FALSE(Convert(dtDate, 4, 0, dtString, 6, 0));  // no room: not cut silently
  EXPECT_TRUE(TargetZero(6));
  Put(Day(2007, 3, 9));
  EXPECT_FALSE(Convert(dtDate, 4, 0, dtInteger, 4, 0));  // unsupported pair
  Put(Ms(13, 5));
  EXPECT_TRUE(Convert(dtTime, 4, 0, dtString, 10, 0));
  EXPECT_EQ(Text(), "13:05");
}

TEST_F(ConversionsTest, NumberSources) {
  // Any nonzero word counts as true, not just 1.
  Put(uint16_t{5});
  EXPECT_TRUE(Convert(dtBoolean, 2, 0, dtString, 6, 0));
  EXPECT_EQ(Text(), "True");
  Put(uint16_t{1});
  EXPECT_TRUE(Convert(dtBoolean, 2, 0, dtBcd, 34, 2));
  EXPECT_EQ(Bcd(), 10000);
  Put(int32_t{-42});
  EXPECT_TRUE(Convert(dtInteger, 4, 0, dtString, 10, 0));
  EXPECT_EQ(Text(), "-42");
  Put(int32_t{-42});
  EXPECT_TRUE(Convert(dtInteger, 4, 0, dtBcd, 34, 0));
  EXPECT_EQ(Bcd(), -420000);
  // The currency form multiplies by 10000, which this value cannot take within 64 bits.
  Put(INT64_MAX);
  EXPECT_FALSE(Convert(dtLargeInt, 8, 0, dtBcd, 34, 0));  // beyond the currency range
  Put(int32_t{7});
  EXPECT_TRUE(Convert(dtInteger, 4, 0, dtFloat, 8, 0));
  EXPECT_EQ(Get<double>(), 7.0);
  Put(int32_t{0});
  EXPECT_TRUE(Convert(dtInteger, 4, 0, dtBoolean, 2, 0));
  EXPECT_EQ(Get<uint16_t>(), 0);
  Put(int64_t{1});
  EXPECT_FALSE(Convert(dtLargeInt, 8, 0, dtDate, 4, 0));
  Put(2.00005);
  EXPECT_TRUE(Convert(dtFloat, 8, 0, dtBcd, 34, 4));
  EXPECT_EQ(Bcd(), 20000);  // 2.00005 is held as a little less
  // -12345.6 ten-thousandths round to the nearest, -12346.
  Put(-1.23456);
  EXPECT_TRUE(Convert(dtFloat, 8, 0, dtBcd, 34, 4));
  EXPECT_EQ(Bcd(), -12346);
  // NaN is refused for an integer target but is accepted for Boolean and becomes false.
  Put(std::nan(""));
  EXPECT_TRUE(Convert(dtFloat, 8, 0, dtBoolean, 2, 0));
  EXPECT_EQ(Get<uint16_t>(), 0);
  Put(0.1);
  EXPECT_TRUE(Convert(dtFloat, 8, 0, dtString, 20, 0));
  EXPECT_EQ(Text(), "0.1");
  TBcd bcd;
  // The BCD stays in a local variable, since each conversion below overwrites the buffer and needs
  // it again.
  CurrencyToBcd(2, bcd, 125000);
  Put(bcd);
  {
    TFormatSettings fs;
    fs.DecimalSeparator = ',';
    TScopedFormatSettings comma(fs);
    // The scale of the source decides the places: at scale 2, 12.5 is written with its trailing
    // zero.
    EXPECT_TRUE(Convert(dtBcd, 34, 2, dtString, 10, 0));
    EXPECT_EQ(Text(), "12,50");
  }
  Put(bcd);
  EXPECT_TRUE(Convert(dtBcd, 34, 2, dtFloat, 8, 0));
  EXPECT_EQ(Get<double>(), 12.5);
  Put(bcd);
  EXPECT_TRUE(Convert(dtBcd, 34, 2, dtBcd, 34, 4));  // same type: scale kept
  EXPECT_EQ(Get<TBcd>().SignSpecialPlaces, 2);
}

// Raw bytes are copied without interpretation, and some source types pass through unchanged.
TEST_F(ConversionsTest, BytesAndPassThrough) {
  const uint8_t raw[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::memcpy(buf.data(), raw, 10);
  EXPECT_TRUE(Convert(dtBytes, 10, 0, dtVarBytes, 4, 0));
  EXPECT_EQ(buf[2], 3);
  EXPECT_EQ(buf[3], 0);  // last byte of the shorter target
  std::memcpy(buf.data(), raw, 10);
  // The bytes 01 02 03 04 are taken as a stored little-endian integer, not parsed.
  EXPECT_TRUE(Convert(dtBytes, 4, 0, dtInteger, 4, 0));
  EXPECT_EQ(Get<int32_t>(), 0x04030201);
  EXPECT_FALSE(Convert(dtBytes, 4, 0, dtBlob, 8, 0));
  std::memcpy(buf.data(), raw, 10);
  // A BLOB source succeeds without touching the buffer, and so does source type 20; the comparison
  // after both covers all ten bytes. As a target for Bytes, BLOB is refused just above.
  EXPECT_TRUE(Convert(dtBlob, 8, 0, dtInteger, 4, 0));
  EXPECT_TRUE(Convert(20, 8, 0, dtInteger, 4, 0));
  EXPECT_EQ(std::memcmp(buf.data(), raw, 10), 0);
  Put(Day(2007, 3, 9));
  // The four stored bytes of the date come first and the rest of the target is zeroed.
  EXPECT_TRUE(Convert(dtDate, 4, 0, dtBytes, 8, 0));
  EXPECT_EQ(Get<int32_t>(), Day(2007, 3, 9));
  EXPECT_EQ(buf[5], 0);
  // A buffer too small for the target is never written past.
  uint8_t small[3] = {'1', '2', 0};
  // The text itself fits in three bytes, but the Integer result needs four.
  EXPECT_FALSE(ConvertFieldValue(dtString, 3, 0, dtInteger, 4, 0, small, sizeof small));
  EXPECT_FALSE(ConvertFieldValue(dtString, 3, 0, dtInteger, 4, 0, nullptr, 0));
  // A buffer shorter than the source value fails for a bytes target as well; the target is zeroed.
  for (int type : {dtDate, dtTimestamp, dtLargeInt, dtBcd}) {
    // The sizes passed agree with the two-byte buffer, yet the types need 4, 8, 8 and 34 bytes.
    // The check must go by the type, not by the size given.
    uint8_t shortBuf[2] = {7, 7};
    EXPECT_FALSE(ConvertFieldValue(type, 2, 0, dtBytes, 2, 0, shortBuf, sizeof shortBuf)) << type;
    EXPECT_EQ(shortBuf[0] | shortBuf[1], 0) << type;
  }
}

// The format sets the order of the parts and the separators. The Try forms report failure by their
// result, the others throw with the whole text in the message.
TEST_F(ConversionsTest, FormatReaders) {
  struct DateRow {
    const char* text;
    const char* format;
    // Places two-digit years. With the clock in 2026, a window of 50 begins at 1976: 75 lies
    // before it and becomes 2075, while 77 stays 1977. With 0, 75 is also 2075.
    int window;
    bool ok;
    int y, m, d;
  } dates[] = {
      {"09/03/07", "dd/mm/yy", 50, true, 2007, 3, 9},
      {"09/03/75", "dd/mm/yy", 50, true, 2075, 3, 9},
      {"09/03/77", "dd/mm/yy", 50, true, 1977, 3, 9},
      {"09/03/75", "dd/mm/yy", 0, true, 2075, 3, 9},
      {"3.9.2007", "m.d.yyyy", 50, true, 2007, 3, 9},
      {"2007-03-09", "yyyy-mm-dd", 50, true, 2007, 3, 9},
      {"2007 03 09", "yyyy mm dd", 50, false, 0, 0, 0},  // blanks are no separator
      {"31/02/2007", "dd/mm/yyyy", 50, false, 0, 0, 0},
      {"xx/03/2007", "dd/mm/yyyy", 50, false, 0, 0, 0},
  };
  for (const auto& r : dates) {
    TFormatSettings fs;
    fs.TwoDigitYearCenturyWindow = r.window;
    TScopedFormatSettings scoped(fs);
    int32_t day = 0;
    EXPECT_EQ(TryTextToDateWithFormat(r.text, r.format, day), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(day, Day(r.y, r.m, r.d)) << r.text;
    }
  }
  // This form returns a date-time number, not the day number that the Try form stores, so the
  // expected value is converted.
  EXPECT_DOUBLE_EQ(TextToDateWithFormat("09/03/07", "dd/mm/yy"),
                   TimeStampToDateTime({Day(2007, 3, 9), 0}));

  // In the 12-hour form, 12 AM is hour 0 and 12 PM is hour 12; the marker may be in lower case.
  struct TimeRow {
    const char* text;
    const char* format;
    bool ok;
    int32_t time;
  } times[] = {
      {"12:15 AM", "hh:mm AM/PM", true, Ms(0, 15)},
      {"01:15 pm", "hh:mm AM/PM", true, Ms(13, 15)},
      {"12:15 PM", "hh:mm AM/PM", true, Ms(12, 15)},
      {"10:30", "hh:mm:ss", true, Ms(10, 30, 30)},  // the last part is read again
      {"10:30:15.250", "hh:mm:ss.zzz", true, Ms(10, 30, 15, 250)},
      {"10.30.15", "hh.mm.ss", true, Ms(10, 30, 15)},
      {"25:00", "hh:mm", false, 0},
      {"10:30 PM", "hh:mm", false, 0},  // no 12-hour form in the format
  };
  for (const auto& r : times) {
    int32_t t = 0;
    EXPECT_EQ(TryTextToTimeWithFormat(r.text, r.format, t), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(t, r.time) << r.text;
    }
  }
  try {
    TextToTimeWithFormat("25:00", "hh:mm");
    // Reached only when nothing was thrown; without it a missing exception would pass unnoticed.
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'25:00' is not a valid time");
  }
  try {
    // With both formats given, a date alone is not enough.
    TextToTimestampWithFormats("2007-03-09", "yyyy-mm-dd", "hh:mm");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'2007-03-09' is not a valid date and time");
  }
  // The second blank belongs to the time part, so the text must not be split there.
  EXPECT_DOUBLE_EQ(TextToTimestampWithFormats("2007-03-09 12:15 AM", "yyyy-mm-dd", "hh:mm AM/PM"),
                   TimeStampToDateTime({Day(2007, 3, 9), Ms(0, 15)}));
}

TEST_F(ConversionsTest, TextAndStoredValues) {
  PutText("2007-03-09 13:45");
  EXPECT_TRUE(LiteralTextToStoredValue(buf.data(), buf.size(), dtTimestamp));
  EXPECT_EQ(Get<double>(), TimeStampToMSecs({Day(2007, 3, 9), Ms(13, 45)}));
  PutText("13:45");
  EXPECT_TRUE(LiteralTextToStoredValue(buf.data(), buf.size(), dtTime));
  EXPECT_EQ(Get<int32_t>(), Ms(13, 45));
  PutText("nonsense");
  // Unlike ConvertFieldValue, a failure here keeps the text instead of zeroing it.
  EXPECT_FALSE(LiteralTextToStoredValue(buf.data(), buf.size(), dtDate));
  EXPECT_EQ(Text(), "nonsense");  // unchanged
  EXPECT_TRUE(LiteralTextToStoredValue(buf.data(), buf.size(), dtString));

  PutText("09.03.2007 13:45:10");
  EXPECT_TRUE(TextToDateTimeValue(buf.data(), buf.size(), dtTimestamp, "dd.mm.yyyy", "hh:mm:ss"));
  const double stamp = Get<double>();
  EXPECT_EQ(stamp, TimeStampToMSecs({Day(2007, 3, 9), Ms(13, 45, 10)}));
  // Goes on from the stamp still in the buffer, so the pair of calls is a round trip.
  EXPECT_TRUE(DateTimeValueToText(buf.data(), buf.size(), dtTimestamp, "dd.mm.yyyy", "hh:mm:ss"));
  EXPECT_EQ(Text(), "09.03.2007 13:45:10");
  Put(Day(2007, 3, 9));
  EXPECT_TRUE(DateTimeValueToText(buf.data(), buf.size(), dtDate, "yyyy/mm/dd", ""));
  EXPECT_EQ(Text(), "2007/03/09");
  PutText("2007/03/09");  // what was written reads back with the same format
  EXPECT_TRUE(TextToDateTimeValue(buf.data(), buf.size(), dtDate, "yyyy/mm/dd", ""));
  EXPECT_EQ(Get<int32_t>(), Day(2007, 3, 9));
  Put(Day(2007, 3, 9));
  // Only 8 bytes are declared, too few for ten characters and the zero.
  EXPECT_FALSE(DateTimeValueToText(buf.data(), 8, dtDate, "yyyy/mm/dd", ""));  // no room

  PutText("12,5");
  EXPECT_TRUE(TextToNumberValue(buf.data(), buf.size(), dtBcd, 2, ','));
  EXPECT_EQ(Bcd(), 125000);
  // Trailing zeros are dropped here although the BCD has scale 2, unlike the conversion to String,
  // which gives "12,50".
  EXPECT_TRUE(NumberValueToText(buf.data(), buf.size(), dtBcd, ','));
  EXPECT_EQ(Text(), "12,5");
  PutText("-1,25");
  EXPECT_TRUE(TextToNumberValue(buf.data(), buf.size(), dtFloat, 0, ','));
  EXPECT_EQ(Get<double>(), -1.25);
  // The separator comes from the argument, not the settings, and need not be the one used for
  // reading.
  EXPECT_TRUE(NumberValueToText(buf.data(), buf.size(), dtFloat, ';'));
  EXPECT_EQ(Text(), "-1;25");
  PutText("x");
  EXPECT_FALSE(TextToNumberValue(buf.data(), buf.size(), dtFloat, 0, ','));
  EXPECT_EQ(TextToFloatWithSeparator("2;5", ';'), 2.5);
  EXPECT_EQ(TextToCurrencyWithSeparator("2;5", ';'), 25000);
  // Only the separator passed in counts; a comma is then an invalid character.
  EXPECT_THROW(TextToCurrencyWithSeparator("2,5", ';'), EConvertError);
  EXPECT_EQ(CurrencyToTextWithSeparator(25000, ';'), "2;5");
  EXPECT_EQ(FloatToTextWithSeparator(2.5, ';'), "2;5");
}

}  // namespace
}  // namespace peldan

/*
 * Checks how engine values are written as text and read back, mostly through tables of a text and
 * its expected result. The literal functions keep to one fixed notation, while the local ones
 * follow the format settings, which tests replace only through scoped objects. Each validity check
 * is paired with the reader it must agree with, and failures must raise a conversion error that
 * quotes the offending text. Currency values are whole numbers of ten-thousandths, so 12.5 is
 * 125000.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "engine/support/DataTypes.h"
#include "engine/support/DateTime.h"
#include "engine/support/tests/DateTestSupport.h"

namespace peldan {
namespace {

using testing_dates::Day;
using testing_dates::Ms;

// Under these settings a function that follows them writes 1,5, which tells it apart from one with
// the fixed decimal point.
TFormatSettings CommaSettings() {
  TFormatSettings fs;
  fs.DecimalSeparator = ',';
  fs.ThousandSeparator = '.';
  return fs;
}

// Gives the message of a conversion error; any other exception passes through and fails the test.
// The fallback text matches no expected message, so a missing error shows up as a mismatch.
template <class F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const EConvertError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(DataTypesTest, CodesNamesAndSizes) {
  // For String the size depends on the subtype: 513 for 0, 256 for 32 and 39 for 50. The name goes
  // by the type alone. Codes 13 and 23 get size 0 and an empty name, not an error.
  struct Row {
    int type, sub, size;
    const char* name;
  } rows[] = {
      {0, 0, 0, "NULL"},        {1, 0, 513, "String"},   {1, 32, 256, "String"},
      {1, 50, 39, "String"},    {2, 0, 4, "Date"},       {3, 22, 513, "BLOB"},
      {4, 0, 2, "Boolean"},     {5, 0, 2, "SmallInt"},   {6, 29, 4, "Integer"},
      {7, 21, 8, "Float"},      {8, 0, 34, "BCD"},       {9, 0, 513, "Bytes"},
      {10, 0, 4, "Time"},       {11, 0, 8, "Timestamp"}, {12, 0, 2, "Word"},
      {15, 0, 513, "VarBytes"}, {18, 0, 8, "LargeInt"},  {13, 0, 0, ""},
      {23, 0, 0, ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(DefaultDataTypeSize(r.type, r.sub), r.size) << r.type;
    EXPECT_EQ(DataTypeName(r.type), r.name);
  }
  EXPECT_EQ(NormalizeBooleanWord(7), 1);
  EXPECT_EQ(NormalizeBooleanWord(0), 0);
  // Each variable has the exact width of its type, because IntegerFromValue gets no size and reads
  // as many bytes as the type code says.
  const int16_t small = -2;
  const uint16_t word = 65535;
  const int64_t large = int64_t{1} << 40;
  EXPECT_EQ(IntegerFromValue(dtSmallInt, &small), -2);
  EXPECT_EQ(IntegerFromValue(dtWord, &word), 65535);
  EXPECT_EQ(IntegerFromValue(dtLargeInt, &large), large);
  // Float is not an integer type, so the result is 0 although the bytes are not.
  EXPECT_EQ(IntegerFromValue(dtFloat, &large), 0);
}

TEST(DataTypesTest, WritingLiterals) {
  EXPECT_EQ(DateToLiteralText(Day(2007, 3, 9)), "2007-03-09");
  // Years are padded to four digits.
  EXPECT_EQ(DateToLiteralText(Day(1, 1, 1)), "0001-01-01");
  // Seconds appear only when needed, and milliseconds as a plain count: 5 ms is ".5" and 250 ms is
  // ".250". In the 12-hour form, hours 0 and 12 are both written as 12.
  struct TimeRow {
    int32_t time;
    bool hours24;
    const char* text;
  } times[] = {
      {Ms(10, 5), true, "10:05"},
      {Ms(10, 5, 7), true, "10:05:07"},
      {Ms(10, 5, 7, 250), true, "10:05:07.250"},
      {Ms(10, 5, 7, 5), true, "10:05:07.5"},
      {Ms(10, 5, 0, 250), true, "10:05"},  // milliseconds only after seconds
      {Ms(0, 0), false, "12:00 AM"},
      {Ms(12, 0), false, "12:00 PM"},
      {Ms(13, 30), false, "01:30 PM"},
      {Ms(23, 59, 59, 999), true, "23:59:59.999"},
  };
  for (const auto& r : times) EXPECT_EQ(TimeToLiteralText(r.time, r.hours24), r.text);
  EXPECT_EQ(TimestampToLiteralText(TimeStampToMSecs({Day(2007, 3, 9), Ms(13, 45, 10, 5)}), true),
            "2007-03-09 13:45:10.5");
  EXPECT_EQ(BooleanToLiteralText(true), "True");
  EXPECT_EQ(BooleanToLiteralText(false), "False");
  EXPECT_EQ(CurrencyToLiteralText(125000), "12.5");
}

TEST(DataTypesTest, FloatAndCurrencyText) {
  // The text has as many digits as are needed to read back the same double, hence 17 for 0.1 +
  // 0.2. Plain notation holds up to 15 digits before the point, and 1e15 switches to an exponent;
  // on the small side 0.00001 is plain and 1.5e-7 is not.
  struct Row {
    double value;
    const char* text;
  } rows[] = {
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {100000, "100000"},
      {1e30, "1E30"},
      {1.5e-7, "1.5E-7"},
      {0.00001, "0.00001"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0, "0"},
      {-0.0, "0"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(FloatToLiteralText(r.value), r.text);
    double back = 0;
    if (std::isfinite(r.value)) {
      ASSERT_TRUE(TryTextToFloat(r.text, back, '.')) << r.text;
      // Negative zero passes too, since it compares equal to zero although its sign is not
      // written.
      EXPECT_EQ(back, r.value);  // the text reads back exactly
    }
  }
  // No reader takes a text for these, so the writer refuses them instead of writing one.
  EXPECT_EQ(ErrorOf([] { FloatToLiteralText(std::numeric_limits<double>::quiet_NaN()); }),
            "'NAN' is not a valid floating point value");
  EXPECT_THROW(FloatToLiteralText(-std::numeric_limits<double>::infinity()), EConvertError);
  // Any number of digits the grammar allows reads back, not only texts below 128 characters.
  const std::string longText = "1" + std::string(140, '0');
  EXPECT_TRUE(IsValidFloatText(longText));
  EXPECT_EQ(LiteralTextToFloat(longText), 1e140);
  // 200 zeros after the point put the digit 1 in place 201.
  EXPECT_EQ(LiteralTextToFloat("0." + std::string(200, '0') + "1"), 1e-201);

  // The range is that of a 64-bit integer of ten-thousandths: ...5807 is the largest value and one
  // step more fails, while the negative side reaches ...5808. Length is no limit; long runs of
  // zeros at either end of the number must not count as overflow.
  struct CurRow {
    const char* text;
    bool ok;
    TCurrency value;
  } cur[] = {
      {"12.5", true, 125000},
      {" -3 ", true, -30000},
      {"+0.0001", true, 1},
      {"1e3", true, 10000000},
      {"1.5E-2", true, 150},
      {"0.00005", true, 0},  // halves to even
      {"0.00015", true, 2},
      {"0.000151", true, 2},
      {"922337203685477.5807", true, INT64_MAX},
      {"-922337203685477.5808", true, INT64_MIN},
      {"922337203685477.5808", false, 0},
      {"1e20", false, 0},
      {"abc", false, 0},
      {"1.2.3", false, 0},
      {"", false, 0},
      {".", false, 0},
      {"1e", false, 0},
      {"1,5", false, 0},
      {"000000000000000000000000000000000000012.5", true, 125000},
      {"0.000000000000000000000000000000000000001", true, 0},
  };
  for (const auto& r : cur) {
    TCurrency v = 0;
    EXPECT_EQ(TryTextToCurrency(r.text, v, '.'), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(v, r.value) << r.text;
    }
  }
  EXPECT_EQ(CurrencyToText(-1, '.'), "-0.0001");
  EXPECT_EQ(CurrencyToText(30000, '.'), "3");
  EXPECT_EQ(CurrencyToFixedText(125000, 2, ','), "12,50");
  // 12.5055 lies halfway between two results and goes to the even last digit.
  EXPECT_EQ(CurrencyToFixedText(125055, 3, '.'), "12.506");
  // A value that rounds to zero loses its minus sign.
  EXPECT_EQ(CurrencyToFixedText(-5, 2, '.'), "0.00");
  // Currency holds four places; further ones are filled with zeros.
  EXPECT_EQ(CurrencyToFixedText(125000, 6, '.'), "12.500000");
  // The magnitude of this value does not fit the signed type, so plain negation would overflow.
  // The fraction .5808 rounds it up to 478.
  EXPECT_EQ(CurrencyToFixedText(INT64_MIN, 0, '.'), "-922337203685478");
}

// The literal functions must ignore the settings in both directions, or stored text would change
// meaning with them. FormatEngineFloat is the one here that follows them.
TEST(DataTypesTest, CommaDecimalSeparator) {
  TScopedFormatSettings comma(CommaSettings());
  EXPECT_EQ(FloatToLiteralText(1.5), "1.5");
  EXPECT_EQ(LiteralTextToFloat("1.5"), 1.5);
  EXPECT_EQ(CurrencyToLiteralText(125000), "12.5");
  EXPECT_EQ(LiteralTextToCurrency("12.5"), 125000);
  EXPECT_EQ(FormatEngineFloat(1.5L), "1,5");
}

TEST(DataTypesTest, ReadersSeeWholeSettingsWhileOthersReplaceThem) {
  // Readers convert while another thread puts settings in place and back; a reader holding a
  // view into a format that is reassigned under it is a race (ThreadSanitizer) and may read
  // freed text. Each reading must match one of the two settings whole.
  TFormatSettings dots;
  dots.ShortDateFormat = "dd.mm.yyyy";
  dots.LongTimeFormat = "hh.nn.ss";
  // Both are shared between threads, so plain variables would be a data race of the test's own.
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // The readers capture by reference, so they must be joined before these variables go out of
    // scope.
    readers.emplace_back([&] {
      while (!stop) {
        // The date of dots with the time of the default settings: valid under neither.
        if (IsValidLocalDateTimeText("09.03.2007 10:11:12")) ++wrong;
      }
    });
  }
  // Each pass replaces the settings twice, once on construction and once when the object is
  // destroyed.
  for (int i = 0; i < 2000; ++i) {
    TScopedFormatSettings scoped(dots);
  }
  // Must come before the joins, as the readers loop until they see it.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
}

TEST(DataTypesTest, ReadingDates) {
  // Month and day may have one digit, but the separator must be a hyphen. Year 0 is refused, and a
  // year too long for an integer has to fail rather than wrap round.
  struct Row {
    const char* text;
    bool ok;
    int y, m, d;
  } rows[] = {
      {"2007-03-09", true, 2007, 3, 9},  {"2007-3-9", true, 2007, 3, 9},
      {"2008-02-29", true, 2008, 2, 29}, {"2007-02-30", false, 0, 0, 0},
      {"2007/03/09", false, 0, 0, 0},    {"2007-03", false, 0, 0, 0},
      {"x-03-09", false, 0, 0, 0},       {"", false, 0, 0, 0},
      {"0-01-01", false, 0, 0, 0},       {"99999999999-01-01", false, 0, 0, 0},
  };
  for (const auto& r : rows) {
    // The check and the throwing reader are run on the same text, so they cannot drift apart.
    EXPECT_EQ(IsValidDateText(r.text), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(LiteralTextToDate(r.text), Day(r.y, r.m, r.d));
    } else {
      EXPECT_EQ(ErrorOf([&] { LiteralTextToDate(r.text); }),
                std::string("'") + r.text + "' is not a valid date");
    }
  }
}

TEST(DataTypesTest, ReadingTimes) {
  // Digits after the point count milliseconds and are not a decimal fraction: ".5" is 5 ms, as the
  // writer produces it. A time needs at least hours and minutes with a colon between.
  struct Row {
    const char* text;
    bool ok;
    int32_t time;
  } rows[] = {
      {"12:30 am", true, Ms(0, 30)},
      {"12:30 PM", true, Ms(12, 30)},
      {"1:30 PM", true, Ms(13, 30)},
      {"10:05", true, Ms(10, 5)},
      {"10:05:07", true, Ms(10, 5, 7)},
      {"10:05:07.250", true, Ms(10, 5, 7, 250)},
      {"10:05:07.5", true, Ms(10, 5, 7, 5)},
      {"25:00", false, 0},
      {"1030", false, 0},
      {"10:60", false, 0},
      {"ab:cd", false, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(IsValidTimeText(r.text), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(LiteralTextToTime(r.text), r.time) << r.text;
    } else {
      EXPECT_EQ(ErrorOf([&] { LiteralTextToTime(r.text); }),
                std::string("'") + r.text + "' is not a valid time");
    }
  }
}

TEST(DataTypesTest, ReadingTimestampsAndBooleans) {
  EXPECT_EQ(LiteralTextToTimestamp("2007-03-09 13:45"),
            TimeStampToMSecs({Day(2007, 3, 9), Ms(13, 45)}));
  // A time alone gets the fixed day kDateDelta, not today's date.
  EXPECT_EQ(LiteralTextToTimestamp("13:45"), TimeStampToMSecs({kDateDelta, Ms(13, 45)}));
  // A date alone means midnight.
  EXPECT_EQ(LiteralTextToTimestamp("2007-03-09"), TimeStampToMSecs({Day(2007, 3, 9), 0}));
  // The blank before PM belongs to the time and does not start a new part.
  EXPECT_EQ(LiteralTextToTimestamp("2007-03-09 1:30 PM"),
            TimeStampToMSecs({Day(2007, 3, 9), Ms(13, 30)}));
  EXPECT_EQ(ErrorOf([] { LiteralTextToTimestamp("2007-02-30 10:00"); }),
            "'2007-02-30 10:00' is not a valid date and time");
  EXPECT_FALSE(IsValidTimestampText("2007-03-09 25:00"));
  // A round trip through the writer keeps the value.
  const double stamp = TimeStampToMSecs({Day(2026, 12, 14), Ms(5, 4, 3, 21)});
  // The 21 ms are written as ".21" and must come back as 21, not 210; the second line checks the
  // same through the 12-hour form.
  EXPECT_EQ(LiteralTextToTimestamp(TimestampToLiteralText(stamp, true)), stamp);
  EXPECT_EQ(LiteralTextToTimestamp(TimestampToLiteralText(stamp, false)), stamp);
  // Values that are no timestamp are refused, never written as a date that reads back as
  // another value.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), 0.0, -1.0, 1e300,
                     TimeStampToMSecs({Day(9999, 12, 31), 0}) + 86400000.0}) {
    // The values cover NaN, zero, a negative, a huge number and the day after 31 December 9999,
    // which is one day of 86400000 ms past the last valid date.
    EXPECT_THROW(TimestampToLiteralText(bad, true), EConvertError) << bad;
  }
  EXPECT_EQ(ErrorOf([] { TimestampToLiteralText(0, true); }), "'0' is not a valid date and time");

  // Case does not matter, but only the words True and False are accepted.
  EXPECT_TRUE(LiteralTextToBoolean("tRuE"));
  EXPECT_FALSE(LiteralTextToBoolean("FALSE"));
  EXPECT_EQ(ErrorOf([] { LiteralTextToBoolean("yes"); }), "'yes' is not a valid boolean");
}

TEST(DataTypesTest, ValidityOfNumberTexts) {
  struct Row {
    const char* text;
    // The columns differ by range, not by syntax: 65535 is the top of Word, so 65536 fails there
    // yet passes as Integer. 9223372036854775808 is one too many for LargeInt but still a valid
    // number.
    bool integer, smallInt, word, largeInt, number;
  } rows[] = {
      {"0", true, true, true, true, true},
      {"-32768", true, true, false, true, true},
      {"32768", true, false, true, true, true},
      {"65536", true, false, false, true, true},
      {"-1", true, true, false, true, true},
      {"2147483648", false, false, false, true, true},
      {"9223372036854775807", false, false, false, true, true},
      {"9223372036854775808", false, false, false, false, true},
      {"1.5", false, false, false, false, true},
      {"12a", false, false, false, false, false},
      {"", false, false, false, false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(IsValidIntegerText(r.text), r.integer) << r.text;
    EXPECT_EQ(IsValidSmallIntText(r.text), r.smallInt) << r.text;
    EXPECT_EQ(IsValidWordText(r.text), r.word) << r.text;
    EXPECT_EQ(IsValidLargeIntText(r.text), r.largeInt) << r.text;
    EXPECT_EQ(IsValidFloatText(r.text), r.number) << r.text;
  }
  // A leading blank is skipped, whereas a trailing letter, as in "4x" below, makes the text
  // invalid.
  EXPECT_EQ(TextToInteger(" -42"), -42);
  // The smallest value has no positive counterpart in 32 bits, so its digits cannot be made by
  // negating it.
  EXPECT_EQ(IntegerToText(INT32_MIN), "-2147483648");
  EXPECT_EQ(ErrorOf([] { TextToInteger("4x"); }), "'4x' is not a valid integer value");
  EXPECT_TRUE(IsValidBooleanText("False"));
  EXPECT_TRUE(IsValidCurrencyText("12.5"));
  // Well formed as a number, but beyond what currency can hold.
  EXPECT_FALSE(IsValidCurrencyText("1e30"));
  EXPECT_TRUE(IsValidLocalDateText("2007-03-09"));
  EXPECT_FALSE(IsValidLocalDateText("2007-02-30"));
  EXPECT_TRUE(IsValidLocalTimeText("10:30:00"));
  EXPECT_TRUE(IsValidLocalDateTimeText("2007-03-09 10:30:00"));
  // The time part may be left out of a local date and time.
  EXPECT_TRUE(IsValidLocalDateTimeText("2007-03-09"));
}

}  // namespace
}  // namespace peldan

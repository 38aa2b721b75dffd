#include <gtest/gtest.h>

#include <stdexcept>

#include "workbench/core/Utilities.h"
#include "workbench/core/tests/TestSupport.h"

namespace tessary {
namespace {

using test::D;

// Dates built during static initialisation, before the library's own globals.
const TDate StaticDate = D(2024, 3, 10);

TEST(Utilities, RoundAndTruncYen) {
  struct Case {
    TFixed v;
    int64_t round, trunc;
  } cases[] = {
      {123455000, 12346, 12345},
      {-123455000, -12346, -12345},
      {123454999, 12345, 12345},
      {-123454999, -12345, -12345},
      {0, 0, 0},
      {4999, 0, 0},
      {5000, 1, 0},
      {-5000, -1, 0},
      {INT64_MAX, INT64_MAX / 10000 + 1, INT64_MAX / 10000},
      {INT64_MIN, INT64_MIN / 10000 - 1, INT64_MIN / 10000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoundYen(c.v), c.round) << c.v;
    EXPECT_EQ(TruncYen(c.v), c.trunc) << c.v;
  }
}

TEST(Utilities, FloorIntAndToFixed) {
  EXPECT_EQ(FloorInt(2.5L), 2);
  EXPECT_EQ(FloorInt(-2.5L), -3);
  EXPECT_EQ(FloorInt(-3.0L), -3);
  EXPECT_EQ(FloorInt(1e30L), INT32_MAX);
  EXPECT_EQ(FloorInt(-1e30L), INT32_MIN);
  // Ties to even.
  EXPECT_EQ(ToFixed(2.5L), 2);
  EXPECT_EQ(ToFixed(3.5L), 4);
  EXPECT_EQ(ToFixed(-2.5L), -2);
  EXPECT_EQ(ToFixed(2.5000001L), 3);
}

TEST(Utilities, DateSerials) {
  EXPECT_EQ(D(1899, 12, 30), 0);
  EXPECT_EQ(D(1899, 12, 31), 1);
  EXPECT_EQ(D(2024, 3, 10), 45361);
  EXPECT_EQ(StaticDate, 45361);
  EXPECT_EQ(DayOfWeek(D(2024, 3, 10)), 1);  // Sunday
  EXPECT_EQ(DayOfWeek(D(1899, 12, 30)), 7);
  TYmd y = DecodeDate(45361.75);
  EXPECT_EQ(y.Year, 2024);
  EXPECT_EQ(y.Month, 3);
  EXPECT_EQ(y.Day, 10);
  EXPECT_THROW(EncodeDate(2023, 2, 29), std::out_of_range);
  EXPECT_THROW(DecodeDate(1e12), std::out_of_range);
}

TEST(Utilities, IncDateAndEndOfMonth) {
  EXPECT_EQ(IncDate(0, 1, 0, D(2023, 1, 31)), D(2023, 2, 28));
  EXPECT_EQ(IncDate(1, 0, 0, D(2024, 2, 29)), D(2025, 2, 28));
  EXPECT_EQ(IncDate(0, -2, 0, D(2024, 1, 31)), D(2023, 11, 30));
  EXPECT_EQ(IncDate(0, 1, 1, D(2023, 1, 31)), D(2023, 3, 1));  // months first, then days
  EXPECT_EQ(IncDate(0, 0, -1, D(2024, 3, 1)), D(2024, 2, 29));
  for (int d = 1; d <= 29; ++d) EXPECT_EQ(EndOfMonthDate(D(2024, 2, d)), D(2024, 2, 29));
  EXPECT_EQ(EndOfMonthDate(D(2023, 12, 5)), D(2023, 12, 31));
  EXPECT_THROW(IncDate(0, 1, 0, D(9999, 12, 1)), std::out_of_range);
  EXPECT_THROW(IncDate(INT32_MAX, INT32_MAX, 0, D(2024, 1, 1)), std::out_of_range);
}

TEST(Utilities, NumericTextAndYyyymmdd) {
  for (const char* t : {"", "0", "-12", "+7", "2147483647", "-2147483648"})
    EXPECT_TRUE(IsNumericText(t)) << t;
  for (const char* t :
       {"+", "-", " 1", "1 ", "1.0", "$1F", "0x10", "2147483648", "-2147483649", "１２"})
    EXPECT_FALSE(IsNumericText(t)) << t;

  TDate d = 123;
  EXPECT_EQ(ParseYyyymmdd("20240310", d), 0);
  EXPECT_EQ(d, D(2024, 3, 10));
  d = 123;
  EXPECT_EQ(ParseYyyymmdd("20240230", d), 3);
  EXPECT_EQ(d, 123);
  EXPECT_EQ(ParseYyyymmdd("2024031", d), 1);
  EXPECT_EQ(ParseYyyymmdd("202403100", d), 1);
  EXPECT_EQ(ParseYyyymmdd("", d), 1);
  EXPECT_EQ(ParseYyyymmdd("2024a310", d), 2);
  EXPECT_EQ(ParseYyyymmdd("2024031２", d), 2);  // 8 characters, one of them wide
  EXPECT_EQ(ParseYyyymmdd("00000101", d), 3);
  EXPECT_EQ(ParseYyyymmdd("+2024031", d), 3);
  EXPECT_EQ(d, 123);
}

TEST(Utilities, HolidayList) {
  struct Case {
    TDate date;
    int kind;
  } cases[] = {
      {D(2024, 3, 20), 1},
      {D(2024, 3, 21), 0},
      {D(2024, 9, 22), 1},  // equinoxes (22 Sep is a
                            // Sunday)
      {D(2024, 1, 8), 1},
      {D(1999, 1, 15), 1},
      {D(1999, 1, 11), 0},
      {D(2002, 7, 20), 1},
      {D(2003, 7, 21), 1},
      {D(2003, 7, 20), 3},
      {D(2001, 9, 15), 1},
      {D(2002, 9, 16), 1},
      {D(1999, 10, 10), 1},
      {D(2000, 10, 9), 1},
      {D(2023, 5, 4), 1},
      {D(1990, 5, 4), 1},
      {D(2023, 4, 29), 1},
      {D(2023, 12, 23), 1},
      {D(2024, 2, 23), 0},  // not on the fixed legacy
                            // list
      {D(2024, 3, 9), 0},
      {D(2024, 3, 10), 3},
  };
  for (const auto& c : cases) EXPECT_EQ(HolidayKind(false, c.date), c.kind) << c.date;
}

TEST(Utilities, SubstituteHolidaysAndBusinessDays) {
  // 3 May 2026 is a Sunday: 6 May is a substitute holiday.
  EXPECT_EQ(HolidayKind(true, D(2026, 5, 6)), 2);
  EXPECT_TRUE(IsNonBusinessDay(D(2026, 5, 6)));
  EXPECT_FALSE(IsNonBusinessDay(D(2026, 5, 7)));
  // Monday after a Sunday holiday (11 Feb 2024).
  EXPECT_EQ(HolidayKind(true, D(2024, 2, 12)), 2);
  EXPECT_TRUE(IsNonBusinessDay(D(2024, 2, 12)));
  EXPECT_EQ(HolidayKind(false, D(2024, 2, 12)), 0);
  // 3 January 2021 is a Sunday; 4 January is never a substitute.
  EXPECT_EQ(HolidayKind(true, D(2021, 1, 4)), 0);
  EXPECT_FALSE(IsNonBusinessDay(D(2021, 1, 4)));
  // Saturdays that are not holidays are business days; Sundays never are.
  EXPECT_FALSE(IsNonBusinessDay(D(2024, 3, 9)));
  EXPECT_TRUE(IsNonBusinessDay(D(2024, 3, 10)));
  // A weekday between two holidays: Tuesday 22 Sep 2015, between the third Monday and the
  // autumnal equinox.
  EXPECT_EQ(HolidayKind(false, D(2015, 9, 22)), 0);
  EXPECT_TRUE(IsNonBusinessDay(D(2015, 9, 22)));
  // Holidays themselves, and the Monday after Sunday 4 May 2025 (k2 = 1 via the golden week).
  EXPECT_TRUE(IsNonBusinessDay(D(2024, 4, 29)));
  EXPECT_TRUE(IsNonBusinessDay(D(2025, 5, 6)));
  EXPECT_FALSE(IsNonBusinessDay(D(2024, 4, 30)));
}

}  // namespace
}  // namespace tessary

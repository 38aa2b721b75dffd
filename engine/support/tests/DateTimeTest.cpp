/*
 * Tests the date layer on two forms of one moment: a TDateTime, counted in days from 1899-12-30
 * with the time as a fraction, and a TTimeStamp, a day number counted from 0001-01-01 plus the
 * milliseconds of the day. Most inputs come from Day and At, so an expected value passes through
 * the same encoders that the first test pins down. The last two tests swap process-wide state (the
 * engine clock, the OS clock and TZ) and set it back at their end, since later tests in the
 * process read the same state.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>

#include "engine/support/Clock.h"
#include "engine/support/DateTime.h"
#include "engine/support/tests/DateTestSupport.h"

namespace peldan {
namespace {

using testing_dates::Day;

// Goes through a time stamp instead of adding a fraction, because before 1899-12-30 the fraction
// has to be subtracted from the negative day count.
TDateTime At(int y, int m, int d, int h = 0, int n = 0, int s = 0, int ms = 0) {
  int32_t t = 0;
  EXPECT_TRUE(TryEncodeTime(h, n, s, ms, t));
  return TimeStampToDateTime({Day(y, m, d), t});
}

TEST(DateTimeTest, DayNumbersAndTimeStamps) {
  EXPECT_EQ(Day(1, 1, 1), 1);
  EXPECT_EQ(Day(1899, 12, 30), kDateDelta);
  EXPECT_EQ(Day(9999, 12, 31), kMaxDayNumber);
  int32_t n;
  // 2008 is a leap year; 1900 is not, as a century year must also divide by 400.
  EXPECT_FALSE(TryEncodeDate(2007, 2, 29, n));
  EXPECT_TRUE(TryEncodeDate(2008, 2, 29, n));
  EXPECT_FALSE(TryEncodeDate(1900, 2, 29, n));
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, n));
  EXPECT_FALSE(TryEncodeDate(2007, 13, 1, n));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, n));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, n));

  // The fixed seed repeats the same days on each run, and the + 1 moves the remainder into
  // 1..kMaxDayNumber.
  std::mt19937 rng(7);
  for (int i = 0; i < 1000; ++i) {
    int32_t day = static_cast<int32_t>(rng() % kMaxDayNumber) + 1;
    int y, m, d;
    DecodeDate(day, y, m, d);
    EXPECT_EQ(Day(y, m, d), day);
  }

  // Before 1899-12-30 the fraction still counts forward: -1.25 is 29 December, 06:00.
  TTimeStamp ts;
  ASSERT_TRUE(TryDateTimeToTimeStamp(-1.25, ts));
  EXPECT_EQ(ts.Date, kDateDelta - 1);
  EXPECT_EQ(ts.Time, 6 * 3600000);
  EXPECT_DOUBLE_EQ(TimeStampToDateTime(ts), -1.25);
  // Neither value fits a day number, and converting such a double to an integer is undefined in
  // C++, so the range check has to come first.
  EXPECT_FALSE(TryDateTimeToTimeStamp(std::nan(""), ts));
  EXPECT_FALSE(TryDateTimeToTimeStamp(1e300, ts));
  EXPECT_FALSE(TryMSecsToTimeStamp(0, ts));  // before day 1
  EXPECT_TRUE(TryMSecsToTimeStamp(TimeStampToMSecs({kMaxDayNumber, kMSecsPerDay - 1}), ts));
  EXPECT_FALSE(TryMSecsToTimeStamp(TimeStampToMSecs({kMaxDayNumber, kMSecsPerDay - 1}) + 1, ts));
}

TEST(DateTimeTest, ElapsedUnits) {
  struct Row {
    TDateTime from, to;
    int64_t hours;
  } rows[] = {
      {At(2007, 3, 9, 23, 30), At(2007, 3, 10, 0, 29), 0},
      {At(2007, 3, 9, 23, 30), At(2007, 3, 10, 0, 30), 1},
      {At(2007, 3, 10, 0, 30), At(2007, 3, 9, 23, 30), -1},
  };
  // Whole units count, not boundaries crossed: 23:30 to 00:29 is 59 minutes, hence 0 hours
  // although the date changed.
  for (const auto& r : rows) EXPECT_EQ(ElapsedHours(r.from, r.to), r.hours);
  EXPECT_EQ(ElapsedWeeks(At(2008, 3, 1), At(2008, 3, 14)), 1);
  EXPECT_EQ(ElapsedWeeks(At(2008, 3, 1), At(2008, 3, 15)), 2);
  EXPECT_EQ(ElapsedDays(At(2008, 3, 1, 12), At(2008, 3, 3, 11)), 1);
  EXPECT_EQ(ElapsedSeconds(At(2008, 3, 1, 0, 0, 0, 999), At(2008, 3, 1, 0, 0, 2)), 1);
  // Plain subtraction would give -5 here, because a time of day makes a negative TDateTime
  // smaller.
  EXPECT_EQ(ElapsedSeconds(At(1850, 1, 1), At(1850, 1, 1, 0, 0, 5)), 5);
}

TEST(DateTimeTest, Calendar) {
  EXPECT_EQ(IsoDayOfWeek(At(2008, 3, 30)), 7);  // a Sunday
  EXPECT_EQ(IsoDayOfWeek(At(2008, 3, 31)), 1);
  EXPECT_EQ(DayOfWeek(At(2008, 3, 30)), 1);
  EXPECT_EQ(DayOfYear(At(2008, 12, 31)), 366);
  EXPECT_EQ(DayOfYear(At(2007, 1, 1, 23)), 1);
  // ISO week 1 holds 4 January. In 2009 that is a Sunday, so the week began on Monday 2008-12-29.
  EXPECT_DOUBLE_EQ(FirstIsoWeekStart(2009), At(2008, 12, 29));
  EXPECT_DOUBLE_EQ(FirstIsoWeekStart(2004), At(2003, 12, 29));
  struct WeekRow {
    TDateTime date;
    int week;
  } weeks[] = {{At(2005, 1, 1), 53},   {At(2005, 1, 3), 1},  {At(2008, 12, 29), 1},
               {At(2010, 1, 1), 53},   {At(2010, 1, 4), 1},  {At(2007, 12, 31), 1},
               {At(2004, 12, 31), 53}, {At(2008, 6, 15), 24}};
  for (const auto& w : weeks) EXPECT_EQ(IsoWeekOfYear(w.date), w.week);

  // The Sundays of March 2008 are the 2nd, 9th, 16th, 23rd and 30th; weekdays count from Sunday as
  // 1, so 6 is a Friday.
  struct NthRow {
    int code, weekday;
    TDateTime date;
    bool expected;
  } nth[] = {
      {36, 1, At(2008, 3, 30), true}, {36, 1, At(2008, 3, 23), false},
      {32, 1, At(2008, 3, 2), true},  {33, 1, At(2008, 3, 2), false},
      {33, 1, At(2008, 3, 9), true},  {35, 1, At(2008, 3, 23), true},
      {31, 1, At(2008, 3, 2), false}, {32, 2, At(2008, 3, 2), false},
      {36, 6, At(2008, 2, 29), true},
  };
  for (const auto& r : nth)
    EXPECT_EQ(IsNthWeekdayOfMonth(r.code, r.weekday, r.date), r.expected) << r.code;
}

TEST(DateTimeTest, MillisecondSplit) {
  // This is 1157 days, 9:46:40. Years count as 365 days, so 3 of them take 1095 days and leave 62.
  const int64_t ms = 100000000000;
  EXPECT_EQ(MSecsToYears(ms), 3);
  EXPECT_EQ(MSecsToDays(ms), 62);
  EXPECT_EQ(MSecsToHours(ms), 9);
  EXPECT_EQ(MSecsToMinutes(ms), 46);
  EXPECT_EQ(MSecsToSeconds(ms), 40);
  EXPECT_EQ(MSecsToMSecs(ms), 0);
  EXPECT_EQ(MSecsToYears(-ms), -3);
  EXPECT_EQ(MSecsToDays(-ms), -62);
  EXPECT_EQ(MSecsToMSecs(-1), -1);
  // INT64_MIN has no positive counterpart, so a split that negated its input first would overflow.
  EXPECT_EQ(MSecsToYears(INT64_MIN), INT64_MIN / 31536000000);
}

TEST(DateTimeTest, Formatting) {
  TFormatSettings fs;
  int32_t t;
  ASSERT_TRUE(TryEncodeTime(13, 5, 7, 45, t));
  const TTimeStamp ts{Day(2007, 3, 9), t};
  struct Row {
    const char* format;
    const char* text;
  } rows[] = {
      {"yyyy-mm-dd hh:nn:ss.zzz", "2007-03-09 13:05:07.045"},
      {"d/m/yy", "9/3/07"},
      {"yyyy/mm/dd", "2007/03/09"},
      {"hh:mm", "13:05"},  // m after h is the minute
      {"h:mm AM/PM", "1:05 PM"},
      {"hh:mm am/pm", "01:05 pm"},
      {"h a/p", "1 p"},
      {"ampm", "PM"},
      {"dddd, mmmm d", "Friday, March 9"},
      {"ddd mmm", "Fri Mar"},
      {"\"day\" d 'of' m", "day 9 of 3"},
      {"ddddd", "2007-03-09"},
      {"t", "13:05"},
      {"z", "45"},
      {"c", "2007-03-09 13:05:07"},
  };
  for (const auto& r : rows) EXPECT_EQ(FormatDateTime(r.format, ts, fs), r.text) << r.format;
  EXPECT_EQ(FormatDateTime("hh:nn AM/PM", {Day(2007, 3, 9), 0}, fs), "12:00 AM");
  // At exactly midnight "c" leaves the time out.
  EXPECT_EQ(FormatDateTime("c", {Day(2007, 3, 9), 0}, fs), "2007-03-09");
  fs.DateSeparator = '.';
  EXPECT_EQ(FormatDateTime("dd/mm/yyyy", ts, fs), "09.03.2007");
  // A long run of one letter is read once, not once per letter (a megabyte of "a" took minutes).
  const std::string run(1 << 20, 'a');
  EXPECT_EQ(FormatDateTime(run, ts, fs), run);
  EXPECT_EQ(FormatDateTime(std::string(1 << 20, 'y'), ts, fs), "2007");
}

TEST(DateTimeTest, InjectedClock) {
  SetEngineClock([] { return At(2026, 5, 1, 8); });
  EXPECT_EQ(TodayDayNumber(), Day(2026, 5, 1));
  EXPECT_EQ(CurrentYear(), 2026);
  SetEngineClock(nullptr);
}

class FixedOSClock : public TOSClock {
 public:
  explicit FixedOSClock(double utc) : utc_(utc) {}
  uint32_t TickCount() override { return 0; }
  double UtcDateTime() override { return utc_; }

 private:
  double utc_;
};

TEST(DateTimeTest, TodayIsLocalDateOfTheOSClock) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; nullopt keeps an unset TZ apart
  // from an empty one.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  FixedOSClock clock(At(2026, 12, 14, 23, 30));  // UTC
  TOSClock* previous = SetOSClock(&clock);
  // POSIX offsets are what is added to reach UTC, so JST-9 lies nine hours ahead: 23:30 becomes
  // 08:30 on the 15th, while EST5 gives 18:30 on the 14th.
  struct Row {
    const char* tz;
    int day;
  } rows[] = {{"UTC0", 14}, {"JST-9", 15}, {"EST5", 14}};
  for (const auto& r : rows) {
    setenv("TZ", r.tz, 1);
    tzset();
    EXPECT_EQ(TodayDayNumber(), Day(2026, 12, r.day)) << r.tz;
  }
  setenv("TZ", "JST-9", 1);
  tzset();
  TTimeStamp ts;
  ASSERT_TRUE(TryDateTimeToTimeStamp(EngineNow(), ts));
  EXPECT_EQ(ts.Time, 8 * 3600000 + 30 * 60000);
  SetOSClock(previous);
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace peldan

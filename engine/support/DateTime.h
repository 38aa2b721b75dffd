#pragma once
// Calendar arithmetic of the engine. Two scales meet here: the date-time (days since
// 1899-12-30, time of day as the fraction) and the time-stamp record (day number with
// 0001-01-01 = day 1, milliseconds since midnight), which is what records store.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/support/FormatSettings.h"

namespace peldan {

using TDateTime = double;

struct TTimeStamp {
  int32_t Date = 0;  // 0001-01-01 = 1
  int32_t Time = 0;  // milliseconds since midnight
};

constexpr int32_t kDateDelta = 693594;  // day number of 1899-12-30, date-time 0
constexpr int32_t kMSecsPerDay = 86400000;
constexpr int32_t kMaxDayNumber = 3652059;  // 9999-12-31

bool IsLeapYear(int year) noexcept;
int DaysInMonth(int year, int month) noexcept;  // 0 for a month outside 1..12

// Years 1..9999 with a real month and day.
bool TryEncodeDate(int year, int month, int day, int32_t& dayNumber) noexcept;
// Any day number (the proleptic Gregorian calendar, year 0 and below included).
void DecodeDate(int32_t dayNumber, int& year, int& month, int& day) noexcept;
// Hours 0..23, minutes and seconds 0..59, milliseconds 0..999.
bool TryEncodeTime(int hour, int minute, int second, int msec, int32_t& msecs) noexcept;
// msecs is taken modulo a day first.
void DecodeTime(int32_t msecs, int& hour, int& minute, int& second, int& msec) noexcept;

TDateTime TimeStampToDateTime(TTimeStamp ts) noexcept;
// Rounds to the millisecond; false for a value that is no number or outside the day range.
bool TryDateTimeToTimeStamp(TDateTime dt, TTimeStamp& ts) noexcept;
// The stored Timestamp value: Date * 86,400,000 + Time.
double TimeStampToMSecs(TTimeStamp ts) noexcept;
// Rounds to the millisecond; false for no number, below day 1 or past 9999-12-31.
bool TryMSecsToTimeStamp(double msecs, TTimeStamp& ts) noexcept;

// "Now" in local time, from the OS layer's clock (CurrentUtcDateTime). Tests may install a
// local clock here instead; an empty function goes back to the OS layer's.
void SetEngineClock(std::function<TDateTime()> now);
TDateTime EngineNow();
int32_t TodayDayNumber();
int CurrentYear();

// Whole units from first to second (negative when second is earlier), truncated.
int64_t ElapsedSeconds(TDateTime first, TDateTime second) noexcept;
int64_t ElapsedHours(TDateTime first, TDateTime second) noexcept;
int64_t ElapsedDays(TDateTime first, TDateTime second) noexcept;
int64_t ElapsedWeeks(TDateTime first, TDateTime second) noexcept;

// Monday = 1 .. Sunday = 7.
int IsoDayOfWeek(TDateTime date) noexcept;
// Sunday = 1 .. Saturday = 7.
int DayOfWeek(TDateTime date) noexcept;
int DayOfYear(TDateTime date) noexcept;
TDateTime FirstIsoWeekStart(int year) noexcept;
int IsoWeekOfYear(TDateTime date) noexcept;
// Codes 32..35 first to fourth, 36 last occurrence of weekday (Sunday = 1) in the month.
bool IsNthWeekdayOfMonth(int code, int weekday, TDateTime date) noexcept;

// Splitting a millisecond count into calendar-free units (a year is 365 days).
int64_t MSecsToYears(int64_t msecs) noexcept;
int64_t MSecsToDays(int64_t msecs) noexcept;
int64_t MSecsToHours(int64_t msecs) noexcept;
int64_t MSecsToMinutes(int64_t msecs) noexcept;
int64_t MSecsToSeconds(int64_t msecs) noexcept;
int64_t MSecsToMSecs(int64_t msecs) noexcept;

// Date-time text in a format of d/dd/ddd/dddd, m/mm/mmm/mmmm (minutes after h), yy/yyyy,
// h/hh, n/nn, s/ss, z/zzz, am/pm, a/p, ampm, c, t, tt, ddddd, dddddd, "/" and ":" (the
// settings' separators) and quoted literals.
std::string FormatDateTime(std::string_view format, TTimeStamp ts, const TFormatSettings& fs);

}  // namespace peldan

#pragma once
// Yen rounding, date arithmetic on day serials, "yyyymmdd" parsing and the business-day calendar.
#include <cstdint>
#include <string_view>

#include "workbench/core/Values.h"

namespace tessary {

// Whole yen, half away from zero.
int64_t RoundYen(TFixed Amount);
// Whole yen, toward zero.
int64_t TruncYen(TFixed Amount);
// Largest integer not above Value (saturates at the int32 range).
int32_t FloorInt(long double Value);

// --- Day serials -------------------------------------------------------------------------------
struct TYmd {
  int Year = 0;
  int Month = 0;
  int Day = 0;
};

bool IsLeapYear(int Year);
int DaysInMonth(int Year, int Month);
bool IsValidDate(int Year, int Month, int Day);  // years 1 to 9999
// Serial of a valid date; throws std::out_of_range for an invalid one.
TDate EncodeDate(int Year, int Month, int Day);
// Calendar date of a serial (its whole-day part); throws std::out_of_range outside years 1-9999.
TYmd DecodeDate(TDate Date);
int YearOf(TDate Date);
// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDate Date);

// Moves Date by Years x 12 + Months calendar months (day clipped to the month's end), then Days.
TDate IncDate(int32_t Years, int32_t Months, int32_t Days, TDate Date);
// Last day of Date's month.
TDate EndOfMonthDate(TDate Date);

// True for "" and for a text that is, as a whole, an optional sign and decimal digits within int32.
bool IsNumericText(std::string_view Text);
// Optional sign and decimal digits only, within int32.
bool TryParseInt32(std::string_view Text, int32_t& Value);

// 0 ok (Date set); 1 not 8 characters; 2 not an integer; 3 not a valid date (Date unchanged).
int ParseYyyymmdd(std::string_view Text, TDate& Date);

// 0 ordinary day, 1 holiday, 2 substitute holiday, 3 Sunday.
int HolidayKind(bool CheckSubstitute, TDate Date);
bool IsNonBusinessDay(TDate Date);

}  // namespace tessary

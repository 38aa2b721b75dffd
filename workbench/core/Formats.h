#pragma once
// Texts of dates and numbers as the workbench shows and prints them (UTF-8).
#include <cstdint>
#include <string>

#include "workbench/core/Values.h"

namespace tessary {

struct TEra {
  const char* Name;      // e.g. "令和"
  int Year, Month, Day;  // first day of the era
};

// Our own era table, oldest first.
const TEra* EraTable(int& Count);
// The era of a date and its year within the era (1 for the first year); false before 明治.
bool EraOf(TDate Date, const TEra*& Era, int& EraYear);

// "yy/mm/dd" (Western, two-digit year).
std::string WesternShortDate(TDate Date);
// "gee/mm/dd": first character of the era name and the two-digit era year ("令06/03/10").
std::string EraShortDate(TDate Date);
// The grids' date column: WesternShortDate when UseWesternDates is set, else EraShortDate.
std::string GridDate(TDate Date);
// "yyyy年mm月dd日".
std::string WesternLongDate(TDate Date);
// Era name, two-digit era year, "年", two-digit month, "月", two-digit day, "日"
// ("令和06年03月10日").
std::string EraLongDate(TDate Date);
// "yyyy年m月d日" (month and day without leading zeros).
std::string WesternLongDateNoPad(TDate Date);

// "#,##0" of whole units.
std::string FormatThousands(int64_t Value);
// "#0" of a floating value (rounded half away from zero).
std::string FormatInteger(long double Value);
// "#0.000" of a fixed-point value (e.g. a rate in percent), half away from zero.
std::string FormatFixed3(TFixed Value);

}  // namespace tessary

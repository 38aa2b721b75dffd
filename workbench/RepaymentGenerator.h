#pragma once
// Estimated history of equal monthly repayments: one repayment per month from a first date up to
// a last contract date, each moved off non-business days by a holiday setting. Plain code; the
// dialog that asks for the settings only turns its controls into a plan.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "workbench/core/HistoryRow.h"
#include "workbench/core/Values.h"

namespace tessary {

// Item indexes of the holiday setting and handling lists.
enum class THolidaySetting : int { SatSunHolidays = 0, SunHolidays = 1, NoHolidays = 2 };
enum class THolidayHandling : int { NextBusinessDay = 0, PriorBusinessDay = 1 };

struct TRepaymentPlan {
  TDate FirstDate = 0;        // first repayment, never moved
  TDate LastDate = 0;         // last contract repayment date
  bool MonthEnd = false;      // contract day is the month's end
  int ContractDay = 25;       // contract day of the month (checked only, see CheckRepaymentPlan)
  int32_t MonthlyAmount = 0;  // whole yen
  THolidaySetting Holidays = THolidaySetting::NoHolidays;
  THolidayHandling Handling = THolidayHandling::NextBusinessDay;
  TFixed Rate = 0;        // contract rate of every generated row
  int32_t StartDate = 0;  // calculation start date of the case, 0 for none
};

// Result of the checks, in the order they are made.
enum class TPlanCheck {
  Ok,
  BeforeStartDate,    // the start date lies after the first date
  NoAmount,           // monthly amount 0
  DatesInconsistent,  // last date not later than the first date moved on one month
  FirstNotMonthEnd,   // without holidays: the dates must match the contract day
  FirstNotContractDay,
  LastNotMonthEnd,
  LastNotContractDay,
};

TPlanCheck CheckRepaymentPlan(const TRepaymentPlan& Plan);

// Monday to Friday (setting 0) or Monday to Saturday (setting 1) and not IsNonBusinessDay;
// every day without holidays.
bool IsBusinessDay(TDate Date, THolidaySetting Holidays);
// Steps one day on or back until the date is a business day.
TDate MoveToBusinessDay(TDate Date, THolidaySetting Holidays, THolidayHandling Handling);

// Builds the rows of a checked plan in date order of their contract dates: Date the payment
// date, Borrowed 0, Repaid the monthly amount, Rate the plan's rate, InputOrder 1, 2, ...
// Returns false (Rows then holds MaxRows + 1 rows) when the plan gives more than MaxRows.
bool GenerateRepayments(const TRepaymentPlan& Plan, size_t MaxRows, std::vector<THistoryRow>& Rows);

}  // namespace tessary

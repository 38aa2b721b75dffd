#include "workbench/RepaymentGenerator.h"

#include <cmath>

#include "workbench/core/Utilities.h"

namespace tessary {

TPlanCheck CheckRepaymentPlan(const TRepaymentPlan& Plan) {
  if (Plan.StartDate != 0 && Plan.StartDate > Plan.FirstDate) return TPlanCheck::BeforeStartDate;
  if (Plan.MonthlyAmount == 0) return TPlanCheck::NoAmount;
  if (Plan.LastDate <= IncDate(0, 1, 0, Plan.FirstDate)) return TPlanCheck::DatesInconsistent;
  if (Plan.Holidays == THolidaySetting::NoHolidays) {
    if (Plan.MonthEnd) {
      if (Plan.FirstDate != EndOfMonthDate(Plan.FirstDate)) return TPlanCheck::FirstNotMonthEnd;
    } else if (DecodeDate(Plan.FirstDate).Day != Plan.ContractDay) {
      return TPlanCheck::FirstNotContractDay;
    }
    if (Plan.MonthEnd) {
      if (Plan.LastDate != EndOfMonthDate(Plan.LastDate)) return TPlanCheck::LastNotMonthEnd;
    } else if (DecodeDate(Plan.LastDate).Day != Plan.ContractDay) {
      return TPlanCheck::LastNotContractDay;
    }
  }
  return TPlanCheck::Ok;
}

bool IsBusinessDay(TDate Date, THolidaySetting Holidays) {
  const int weekday = DayOfWeek(Date);  // 1 Sunday ... 7 Saturday
  switch (Holidays) {
    case THolidaySetting::SatSunHolidays:
      return weekday >= 2 && weekday <= 6 && !IsNonBusinessDay(Date);
    case THolidaySetting::SunHolidays:
      return weekday >= 2 && !IsNonBusinessDay(Date);
    case THolidaySetting::NoHolidays:
      break;
  }
  return true;
}

TDate MoveToBusinessDay(TDate Date, THolidaySetting Holidays, THolidayHandling Handling) {
  const int step = Handling == THolidayHandling::PriorBusinessDay ? -1 : 1;
  while (!IsBusinessDay(Date, Holidays)) Date += step;
  return Date;
}

bool GenerateRepayments(const TRepaymentPlan& Plan, size_t MaxRows,
                        std::vector<THistoryRow>& Rows) {
  Rows.clear();
  const TDate first = std::floor(Plan.FirstDate);
  TDate contract = first;
  for (int32_t k = 1; contract <= Plan.LastDate; ++k) {
    if (Rows.size() == MaxRows) {
      // One more than fits tells the caller to refuse; nothing further is built.
      Rows.push_back(THistoryRow{contract, k, 0, Plan.MonthlyAmount, Plan.Rate});
      return false;
    }
    // The first repayment is the date the user gave, whatever the calendar says.
    const TDate payment =
        k == 1 ? contract : MoveToBusinessDay(contract, Plan.Holidays, Plan.Handling);
    Rows.push_back(THistoryRow{payment, k, 0, Plan.MonthlyAmount, Plan.Rate});
    // Counted from the first date each time, so a 31st clipped to the 29th comes back to the 31st.
    contract = IncDate(0, k, 0, first);
    if (Plan.MonthEnd) contract = EndOfMonthDate(contract);
  }
  return true;
}

}  // namespace tessary

/*
 * Checks that a repayment plan turns into the right dated rows, and that a faulty plan is reported
 * with the right cause. MakePlan builds a plan that the tests vary, and Dates runs
 * GenerateRepayments on it and turns the rows into short date texts, so expected schedules can be
 * read as plain lists. CheckRepaymentPlan is tested apart from generation: each case starts from a
 * plan that passes and changes a few fields. The code keeps no state between tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workbench/RepaymentGenerator.h"
#include "workbench/core/Formats.h"
#include "workbench/core/Utilities.h"

using namespace tessary;

namespace {

TDate D(int Y, int M, int Day) {
  return EncodeDate(Y, M, Day);
}

// The contract day is taken from First, so a plan with both dates on the same day of the month
// passes the contract day checks until a test changes it. StartDate keeps the default of the plan
// type.
TRepaymentPlan MakePlan(TDate First, TDate Last, THolidaySetting Holidays,
                        THolidayHandling Handling = THolidayHandling::NextBusinessDay,
                        bool MonthEnd = false) {
  TRepaymentPlan p;
  p.FirstDate = First;
  p.LastDate = Last;
  p.Holidays = Holidays;
  p.Handling = Handling;
  p.MonthEnd = MonthEnd;
  p.ContractDay = DecodeDate(First).Day;
  p.MonthlyAmount = 30000;
  p.Rate = 292000;
  return p;
}

// The limit of 999 is far above the few rows these schedules need, so a refusal here is a failure.
// EXPECT_TRUE is used because the ASSERT macros return without a value, which a function returning
// a vector does not allow.
std::vector<std::string> Dates(const TRepaymentPlan& Plan) {
  std::vector<THistoryRow> rows;
  EXPECT_TRUE(GenerateRepayments(Plan, 999, rows));
  std::vector<std::string> out;
  for (const THistoryRow& r : rows) out.push_back(WesternShortDate(r.Date));
  return out;
}

constexpr auto kSatSun = THolidaySetting::SatSunHolidays;
constexpr auto kSun = THolidaySetting::SunHolidays;
constexpr auto kNone = THolidaySetting::NoHolidays;
constexpr auto kNext = THolidayHandling::NextBusinessDay;
constexpr auto kPrior = THolidayHandling::PriorBusinessDay;

}  // namespace

TEST(RepaymentGenerator, DatesAcrossMonthEndsAndHolidays) {
  struct Case {
    const char* name;
    TRepaymentPlan plan;
    std::vector<std::string> dates;
  };
  // Moving one payment does not shift the later ones: Sunday 25 February 2024 becomes the 26th or,
  // with the prior business day, Friday the 23rd, and March is back on the 25th either way. In the
  // last case 25 May lies within the end date of 26 May, so it is listed although it is paid on
  // the 27th.
  const Case cases[] = {
      {"no holidays: the 25th of each month",
       MakePlan(D(2024, 1, 25), D(2024, 5, 25), kNone),
       {"24/01/25", "24/02/25", "24/03/25", "24/04/25", "24/05/25"}},
      // 25 February 2024 is a Sunday, 25 May a Saturday.
      {"Saturdays off, next business day",
       MakePlan(D(2024, 1, 25), D(2024, 5, 25), kSatSun, kNext),
       {"24/01/25", "24/02/26", "24/03/25", "24/04/25", "24/05/27"}},
      {"Saturdays off, prior business day",
       MakePlan(D(2024, 1, 25), D(2024, 5, 25), kSatSun, kPrior),
       {"24/01/25", "24/02/23", "24/03/25", "24/04/25", "24/05/24"}},
      {"Saturday is a business day under setting 1",
       MakePlan(D(2024, 1, 25), D(2024, 5, 25), kSun, kNext),
       {"24/01/25", "24/02/26", "24/03/25", "24/04/25", "24/05/25"}},
      {"the first repayment is never moved",
       MakePlan(D(2024, 5, 25), D(2024, 7, 25), kSatSun),
       {"24/05/25", "24/06/25", "24/07/25"}},
      {"month end",
       MakePlan(D(2024, 1, 31), D(2024, 4, 30), kNone, kNext, true),
       {"24/01/31", "24/02/29", "24/03/31", "24/04/30"}},
      // Counted from the first date: 31 March (a Sunday) comes back after February's 29th.
      {"31st without month end, setting 1",
       MakePlan(D(2024, 1, 31), D(2024, 4, 30), kSun, kNext),
       {"24/01/31", "24/02/29", "24/04/01", "24/04/30"}},
      // 8 January 2024 is the January Monday holiday.
      {"Monday holiday",
       MakePlan(D(2023, 12, 8), D(2024, 2, 8), kSatSun),
       {"23/12/08", "24/01/09", "24/02/08"}},
      // 3 May 2024 is a Friday holiday, 4 May a holiday, 5 May a Sunday holiday, 6 May its
      // substitute.
      {"golden week, next business day",
       MakePlan(D(2024, 4, 3), D(2024, 5, 3), kSun, kNext),
       {"24/04/03", "24/05/07"}},
      {"golden week, prior business day",
       MakePlan(D(2024, 4, 3), D(2024, 5, 3), kSatSun, kPrior),
       {"24/04/03", "24/05/02"}},
      {"the last contract date bounds the list, not the payment date",
       MakePlan(D(2024, 3, 25), D(2024, 5, 26), kSatSun, kNext),
       {"24/03/25", "24/04/25", "24/05/27"}},
  };
  // A wrong schedule does not stop the loop; the case name tells which ones failed.
  for (const Case& c : cases) EXPECT_EQ(Dates(c.plan), c.dates) << c.name;
}

TEST(RepaymentGenerator, RowFieldsAndLimit) {
  // Gives exactly five contract dates, the 25th of January to May.
  TRepaymentPlan plan = MakePlan(D(2024, 1, 25), D(2024, 5, 25), kNone);
  std::vector<THistoryRow> rows;
  // A limit equal to the number of rows is still accepted.
  ASSERT_TRUE(GenerateRepayments(plan, 5, rows));
  ASSERT_EQ(rows.size(), 5u);
  for (int k = 0; k < 5; ++k) {
    // The input order counts from 1, not from 0.
    EXPECT_EQ(rows[k].InputOrder, k + 1);
    EXPECT_EQ(rows[k].Borrowed, 0);
    EXPECT_EQ(rows[k].Repaid, 30000);
    EXPECT_EQ(rows[k].Rate, 292000);
  }
  // One more than fits is refused without building the rest.
  EXPECT_FALSE(GenerateRepayments(plan, 4, rows));
  // The refused list stops at limit + 1, here 4 + 1 = 5 rows. The vector still held the five rows
  // of the first call, so 5 also shows that new rows are not added to old ones.
  EXPECT_EQ(rows.size(), 5u);
  // January 1950 to December 2049 is 100 years of 12 months, so 1200 dates, well over 999; the
  // list must stop at its 1000th row.
  plan.LastDate = D(2049, 12, 25);
  plan.FirstDate = D(1950, 1, 25);
  EXPECT_FALSE(GenerateRepayments(plan, 999, rows));
  EXPECT_EQ(rows.size(), 1000u);
}

TEST(RepaymentGenerator, ChecksInOrder) {
  // Makes a fresh plan for each case, so that a change made by one case cannot leak into the next.
  auto base = [] { return MakePlan(D(2024, 1, 25), D(2024, 5, 25), kNone); };
  struct Case {
    const char* name;
    std::function<void(TRepaymentPlan&)> change;
    TPlanCheck result;
  };
  const Case cases[] = {
      {"ok", [](TRepaymentPlan&) {}, TPlanCheck::Ok},
      {"start date after the first date",
       [](TRepaymentPlan& p) { p.StartDate = static_cast<int32_t>(D(2024, 1, 26)); },
       TPlanCheck::BeforeStartDate},
      {"start date on the first date",
       [](TRepaymentPlan& p) { p.StartDate = static_cast<int32_t>(D(2024, 1, 25)); },
       TPlanCheck::Ok},
      {"start date checked before the amount",
       [](TRepaymentPlan& p) {
         // Two faults at once: the result names the start date, which shows that it is checked
         // before the amount.
         p.StartDate = static_cast<int32_t>(D(2024, 2, 1));
         p.MonthlyAmount = 0;
       },
       TPlanCheck::BeforeStartDate},
      {"no amount", [](TRepaymentPlan& p) { p.MonthlyAmount = 0; }, TPlanCheck::NoAmount},
      {"last date exactly one month on", [](TRepaymentPlan& p) { p.LastDate = D(2024, 2, 25); },
       TPlanCheck::DatesInconsistent},
      {"last date before the first", [](TRepaymentPlan& p) { p.LastDate = D(2023, 5, 25); },
       TPlanCheck::DatesInconsistent},
      {"one month and a day with holidays",
       [](TRepaymentPlan& p) {
         p.Holidays = kSatSun;
         // One day more than a month is enough, while exactly a month (25 February) is not. The
         // holiday setting is needed to get Ok, since the 26th is not the contract day 25.
         p.LastDate = D(2024, 2, 26);
       },
       TPlanCheck::Ok},
      {"first date off the contract day", [](TRepaymentPlan& p) { p.ContractDay = 24; },
       TPlanCheck::FirstNotContractDay},
      {"last date off the contract day", [](TRepaymentPlan& p) { p.LastDate = D(2024, 5, 24); },
       TPlanCheck::LastNotContractDay},
      {"first date not a month end", [](TRepaymentPlan& p) { p.MonthEnd = true; },
       TPlanCheck::FirstNotMonthEnd},
      {"last date not a month end",
       [](TRepaymentPlan& p) {
         // The first date now is a month end, but the last is still 25 May, so the check gets past
         // the first date and stops at the last.
         p.MonthEnd = true;
         p.FirstDate = D(2024, 1, 31);
       },
       TPlanCheck::LastNotMonthEnd},
      {"contract day ignored with holidays",
       [](TRepaymentPlan& p) {
         p.Holidays = kSun;
         // Neither date is on the 1st or at a month end, yet the plan passes: with a holiday
         // setting both the contract day and the month end flag are left out of the check.
         p.ContractDay = 1;
         p.MonthEnd = true;
       },
       TPlanCheck::Ok},
  };
  for (const Case& c : cases) {
    TRepaymentPlan p = base();
    c.change(p);
    EXPECT_EQ(CheckRepaymentPlan(p), c.result) << c.name;
  }
}
